// Black-box conformance of the shipped library on the real host: the driver
// is loaded at run time by its file name, every export is found by its
// plain name (nothing but talvo.h is used), and a scripted peer on a
// pseudo-terminal plays the box (pty_peer.h).  The checks are on what an
// application and the line see: the bytes on the wire and the line rate
// they went at, results, error codes and texts, waits in real time, the
// settings file and the diagnostic log.
//
// Every test loads its own copy of the library (with the language file
// beside it) from a fresh folder, so each one starts from the state of a
// newly loaded driver, with its own settings folder (XDG_CONFIG_HOME) and
// its own pseudo-terminal as COM1.
//
// The same tests run against the 32-bit Windows DLL ("Wine/..." cases) when
// tests/e2e/wine-conformance.sh starts this program: each load is then a
// Wine process of tlv_conformance_agent.exe (conformance_agent.cpp) calling
// a fresh copy of tlv32225.dll, the settings file is TALVO.INI in the
// prefix's Windows folder, and the peer's terminal is the prefix's COM1.
//
// With TLV_E2E_SER2NET set ("Ser2net/..." cases) the same tests run against
// the shared library with COM1 leading to the network: each test starts
// Debian's ser2net serving its pseudo-terminal by RFC 2217 on loopback, and
// [Ports] names COM1=rfc2217://127.0.0.1:PORT.  The peer still checks the
// terminal, which ser2net now sets from the protocol's commands.
//
// Waits are measured on the real clock; the margins allow for a loaded
// machine (the driver itself busy-polls).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_peer.h"
#include "support/ser2net.h"
#include "talvo.h"

#ifndef TLV_CONF_LIBRARY
#error "TLV_CONF_LIBRARY must name the built libtlv32225.so"
#endif
#ifndef TLV_CONF_LANGUAGE
#error "TLV_CONF_LANGUAGE must name the shipped TALVOWIN.UK"
#endif

namespace conformance {
namespace {

namespace fs = std::filesystem;

// Margin for a wait on a loaded machine.
constexpr long kSlack = 60;
// A wait of n ms on a millisecond counter can end a little under n ms of
// real time after it began (both readings are truncated).
constexpr long kTick = 2;
// The peer stamps a write when its reader thread gets to it, which on a
// loaded machine can be some milliseconds late; a gap between two stamps
// can therefore come out short by that much.
constexpr long kPeerLate = 15;

#define CONF_EXPORTS(X)                                                                                       \
  X(Login) X(Logout) X(LoggedIn) X(AnyLoggedIn) X(GetLastTalvoError) X(GetErrorString) X(SetLanguage)       \
  X(GetLanguage) X(GetComSettings) X(SetComSettings) X(GetSwitchSettings) X(SetOutputVoltage)               \
  X(GetSystemStatus) X(GetSelfTestStatus) X(GetTalvoUserID) X(SetTalvoUserID) X(GetFirstLowImp3)           \
  X(StartDataInput) X(GetSystemID) X(SetOutputBitStream)

struct Api {
#define CONF_MEMBER(name) decltype(&::name) name = nullptr;
  CONF_EXPORTS(CONF_MEMBER)
#undef CONF_MEMBER
};

uint8_t Sum(const Bytes& b) {
  unsigned s = 0;
  for (uint8_t v : b) s += v;
  return static_cast<uint8_t>(s & 0xFFu);
}

// A frame or reply followed by its checksum.
Bytes WithSum(Bytes b) {
  const uint8_t s = Sum(b);
  b.push_back(s);
  return b;
}

const Bytes kPing = {0xA5, 0xA5};
const Bytes kSelfTest = {0xA2, 0xA2};
const std::string kAsciiCommand = "@6550%1\r";
const Bytes kAck = {'A'};

Answer Now(const Bytes& b) { return {{0, b}}; }

bool EndsWith(const Bytes& b, const std::string& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
}

// The box as the driver relies on it: it listens at one rate (frames at
// any other rate are noise to it and get no answer), acknowledges the ping
// and the rate command (moving to the new rate after the acknowledgement
// when it follows such commands), reports its self test, and acknowledges
// everything else.  Answers for particular opcodes can be queued.
class Box {
 public:
  explicit Box(int rate) : rate_(rate) {}

  void FollowRateCommands(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    follow_ = on;
  }
  // Until the ASCII command arrives, frames get no answer.
  void FramesOnlyAfterAscii() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_ok_ = false;
  }
  // The answer to the ASCII command; wakes: whether frames are answered
  // after it.
  void AsciiAnswer(Answer a, bool wakes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ascii_ = std::move(a);
    ascii_wakes_ = wakes;
  }
  void Silent(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = on;
  }
  // The answer to the next frame with this opcode (empty: no answer).
  void Next(uint8_t opcode, Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[opcode].push_back(std::move(a));
  }
  int Rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }
  std::vector<std::string> Faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }

  Answer Handle(const Chunk& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) return {};
    if (rate_ != 0 && c.rate != rate_) return {};
    if (EndsWith(c.bytes, kAsciiCommand)) {
      if (ascii_wakes_) frames_ok_ = true;
      return ascii_;
    }
    if (!frames_ok_) return {};
    if (c.bytes.size() < 2 || Sum(Bytes(c.bytes.begin(), c.bytes.end() - 1)) != c.bytes.back()) {
      faults_.push_back("frame with a wrong checksum: " + Hex(c.bytes));
      return {};
    }
    const uint8_t op = c.bytes[0];
    auto q = queued_.find(op);
    if (q != queued_.end() && !q->second.empty()) {
      Answer a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    }
    if (op == 0xA6 && c.bytes.size() == 3) {
      static const int kRates[] = {19200, 9600, 4800, 2400, 1200};
      if (follow_ && c.bytes[1] <= 4) rate_ = kRates[c.bytes[1]];
      return Now(kAck);
    }
    if (op == 0xA2) return Now(WithSum({'D', 0, 0, 0}));
    return Now(kAck);
  }

 private:
  std::mutex mutex_;
  int rate_;
  bool follow_ = true;
  bool frames_ok_ = true;
  bool silent_ = false;
  Answer ascii_ = Now(Text("@A\r"));
  bool ascii_wakes_ = true;
  std::map<uint8_t, std::deque<Answer>> queued_;
  std::vector<std::string> faults_;
};

// The wire as text: "A5 A5 @19200 | A2 A2 @19200".
std::string Wire(const std::vector<Chunk>& chunks) {
  std::string s;
  for (const Chunk& c : chunks) {
    if (!s.empty()) s += "| ";
    s += Hex(c.bytes) + "@" + std::to_string(c.rate) + " ";
  }
  return s;
}
std::string Wire(const std::vector<std::pair<Bytes, int>>& frames) {
  std::string s;
  for (const auto& f : frames) {
    if (!s.empty()) s += "| ";
    s += Hex(f.first) + "@" + std::to_string(f.second) + " ";
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The lines of a settings-style file, line ends (CR LF or LF) removed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Bytes shown as C-style text, for readable comparisons of log contents.
std::string Show(const std::string& s) {
  std::string out;
  char h[8];
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    else {
      std::snprintf(h, sizeof h, "\\x%02X", c);
      out += h;
    }
  }
  return out;
}

template <class F>
long Timed(F&& f) {
  const Clock::time_point t = Clock::now();
  f();
  return MsBetween(t, Clock::now());
}

// The exports an application calls, on the shared library in this
// process or on the Windows DLL in a Wine process.
class Lib {
 public:
  virtual ~Lib() = default;
  virtual int Login(int id) = 0;
  virtual int Logout() = 0;
  virtual int LoggedIn(int id) = 0;
  virtual int AnyLoggedIn() = 0;
  virtual unsigned char GetLastTalvoError() = 0;
  virtual std::string GetErrorString(int code) = 0;
  virtual int SetLanguage(const char* name, int persist) = 0;
  virtual int GetLanguage(char* name) = 0;  // 13 bytes
  virtual int GetComSettings(char* settings) = 0;  // 16 bytes are given back
  virtual int SetComSettings(const char* settings, int persist) = 0;
  virtual int GetSwitchSettings(char* port, char* mode) = 0;
  virtual int SetOutputVoltage(int value) = 0;
  virtual int GetSystemStatus(int* status) = 0;
  virtual int GetSelfTestStatus(unsigned char* result) = 0;
  virtual int GetTalvoUserID(char* id) = 0;
  virtual int GetFirstLowImp3(int b1, unsigned char* value) = 0;
  virtual int StartDataInput(int w1) = 0;
  virtual int GetSystemID(char* s1, char* s2, char* s3, char* s4, char* version) = 0;  // 21, 5, 5, 6, 5 bytes
  virtual int SetOutputBitStream(const BitstreamRecord* stream) = 0;
  // AnyLoggedIn on a thread that then ends.
  virtual int AnyLoggedInOnAnotherThread() = 0;
  // Unloads the library as it is (no Logout first).
  virtual void Unload() = 0;
};

// libtlv32225.so, loaded with dlopen and used through dlsym.
class SoLib final : public Lib {
 public:
  explicit SoLib(const std::string& path) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      error_ = dlerror();
      return;
    }
#define CONF_FIND(name)                                                   \
  api_.name = reinterpret_cast<decltype(&::name)>(dlsym(module_, #name)); \
  if (api_.name == nullptr) error_ += "no export " #name " ";
    CONF_EXPORTS(CONF_FIND)
#undef CONF_FIND
  }
  ~SoLib() override { Unload(); }
  const std::string& error() const { return error_; }

  int Login(int id) override { return api_.Login(id); }
  int Logout() override { return api_.Logout(); }
  int LoggedIn(int id) override { return api_.LoggedIn(id); }
  int AnyLoggedIn() override { return api_.AnyLoggedIn(); }
  unsigned char GetLastTalvoError() override { return api_.GetLastTalvoError(); }
  std::string GetErrorString(int code) override {
    const char* t = api_.GetErrorString(code);
    return t != nullptr ? t : "(null)";
  }
  int SetLanguage(const char* name, int persist) override { return api_.SetLanguage(name, persist); }
  int GetLanguage(char* name) override { return api_.GetLanguage(name); }
  int GetComSettings(char* settings) override { return api_.GetComSettings(settings); }
  int SetComSettings(const char* settings, int persist) override { return api_.SetComSettings(settings, persist); }
  int GetSwitchSettings(char* port, char* mode) override { return api_.GetSwitchSettings(port, mode); }
  int SetOutputVoltage(int value) override { return api_.SetOutputVoltage(value); }
  int GetSystemStatus(int* status) override { return api_.GetSystemStatus(status); }
  int GetSelfTestStatus(unsigned char* result) override { return api_.GetSelfTestStatus(result); }
  int GetTalvoUserID(char* id) override { return api_.GetTalvoUserID(id); }
  int GetFirstLowImp3(int b1, unsigned char* value) override { return api_.GetFirstLowImp3(b1, value); }
  int StartDataInput(int w1) override { return api_.StartDataInput(w1); }
  int GetSystemID(char* s1, char* s2, char* s3, char* s4, char* version) override {
    return api_.GetSystemID(s1, s2, s3, s4, version);
  }
  int SetOutputBitStream(const BitstreamRecord* stream) override { return api_.SetOutputBitStream(stream); }
  int AnyLoggedInOnAnotherThread() override {
    int r = -1;
    std::thread([&] { r = api_.AnyLoggedIn(); }).join();
    return r;
  }
  void Unload() override {
    if (module_ != nullptr) dlclose(module_);
    module_ = nullptr;
  }

 private:
  void* module_ = nullptr;
  Api api_;
  std::string error_;
};

std::string HexText(const std::string& s) {
  if (s.empty()) return "=";
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X", c);
    h += b;
  }
  return h;
}
std::string UnhexText(const std::string& h) {
  std::string s;
  if (h == "=") return s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  return s;
}

// tlv32225.dll in a Wine process: tlv_conformance_agent.exe calls the
// exports one request line at a time.
class WineLib final : public Lib {
 public:
  WineLib(const std::string& agent, const std::string& dll) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    const char* argv[] = {"wine", agent.c_str(), dll.c_str(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      execvp("wine", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    const std::string first = ReadLine(60000);
    if (first != "ready") error_ = "agent: " + first;
  }
  ~WineLib() override {
    if (to_ >= 0) {
      Send("Exit");
      close(to_);
    }
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& error() const { return error_; }

  int Login(int id) override { return Int("Login " + std::to_string(id)); }
  int Logout() override { return Int("Logout"); }
  int LoggedIn(int id) override { return Int("LoggedIn " + std::to_string(id)); }
  int AnyLoggedIn() override { return Int("AnyLoggedIn"); }
  unsigned char GetLastTalvoError() override { return static_cast<unsigned char>(Int("GetLastTalvoError")); }
  std::string GetErrorString(int code) override {
    const auto w = Words(Call("GetErrorString " + std::to_string(code)));
    return w.size() == 2 ? UnhexText(w[1]) : "(null)";
  }
  int SetLanguage(const char* name, int persist) override {
    return Int("SetLanguage " + (name != nullptr ? HexText(name) : "-") + " " + std::to_string(persist));
  }
  int GetLanguage(char* name) override { return Out("GetLanguage", name, 13); }
  int GetComSettings(char* settings) override { return Out("GetComSettings", settings, 16); }
  int SetComSettings(const char* settings, int persist) override {
    return Int("SetComSettings " + (settings != nullptr ? HexText(settings) : "-") + " " + std::to_string(persist));
  }
  int GetSwitchSettings(char* port, char* mode) override {
    const auto w = Words(Call("GetSwitchSettings"));
    if (w.size() != 3) return -1;
    std::strcpy(port, UnhexText(w[1]).c_str());
    std::strcpy(mode, UnhexText(w[2]).c_str());
    return std::atoi(w[0].c_str());
  }
  int SetOutputVoltage(int value) override { return Int("SetOutputVoltage " + std::to_string(value)); }
  int GetSystemStatus(int* status) override {
    const auto w = Words(Call("GetSystemStatus " + std::to_string(*status)));
    if (w.size() != 2) return -1;
    *status = std::atoi(w[1].c_str());
    return std::atoi(w[0].c_str());
  }
  int GetSelfTestStatus(unsigned char* result) override {
    const auto w = Words(Call("GetSelfTestStatus " + HexText(std::string(reinterpret_cast<char*>(result), 3))));
    if (w.size() != 2) return -1;
    std::memcpy(result, UnhexText(w[1]).data(), 3);
    return std::atoi(w[0].c_str());
  }
  int GetTalvoUserID(char* id) override { return Out("GetTalvoUserID", id, 0); }
  int GetFirstLowImp3(int b1, unsigned char* value) override {
    const auto w = Words(Call("GetFirstLowImp3 " + std::to_string(b1) + " " + std::to_string(*value)));
    if (w.size() != 2) return -1;
    *value = static_cast<unsigned char>(std::atoi(w[1].c_str()));
    return std::atoi(w[0].c_str());
  }
  int StartDataInput(int w1) override { return Int("StartDataInput " + std::to_string(w1)); }
  int GetSystemID(char* s1, char* s2, char* s3, char* s4, char* version) override {
    const auto w = Words(Call("GetSystemID"));
    if (w.size() != 6) return -1;
    char* out[] = {s1, s2, s3, s4, version};
    const std::size_t size[] = {21, 5, 5, 6, 5};
    for (int i = 0; i < 5; ++i) std::memcpy(out[i], UnhexText(w[i + 1]).data(), size[i]);
    return std::atoi(w[0].c_str());
  }
  int SetOutputBitStream(const BitstreamRecord* stream) override {
    const std::size_t n = (stream->BlockSize + 7u) / 8u;
    return Int("SetOutputBitStream " + std::to_string(stream->Byte1) + " " + std::to_string(stream->Word1) + " " +
               std::to_string(stream->Word2) + " " + std::to_string(stream->Byte2) + " " +
               std::to_string(stream->BlockSize) + " " +
               HexText(std::string(reinterpret_cast<const char*>(stream->Data), n)));
  }
  int AnyLoggedInOnAnotherThread() override { return Int("Thread AnyLoggedIn"); }
  void Unload() override { Int("Unload"); }

 private:
  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
  }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(to_, l.data(), l.size());
  }
  std::string ReadLine(int timeout_ms) {
    std::string line;
    for (;;) {
      const std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return "(no answer)";
      char b[4096];
      const ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return "(agent gone)";
      pending_.append(b, static_cast<std::size_t>(n));
    }
  }
  std::string Call(const std::string& line) {
    Send(line);
    const std::string answer = ReadLine(60000);
    if (answer.empty() || answer[0] == '?' || answer[0] == '(') ADD_FAILURE() << line << ": " << answer;
    return answer;
  }
  int Int(const std::string& line) { return std::atoi(Call(line).c_str()); }
  // A call whose text output comes back; n bytes of it when n is not 0.
  int Out(const std::string& line, char* out, std::size_t n) {
    const auto w = Words(Call(line));
    if (w.size() != 2) return -1;
    const std::string text = UnhexText(w[1]);
    if (n != 0) std::memcpy(out, text.data(), std::min(n, text.size()));
    else std::strcpy(out, text.c_str());
    return std::atoi(w[0].c_str());
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::string error_;
};

enum class Backend { kSo, kWine, kSer2net };

// The Windows side: a folder with tlv32225.dll, the switch libraries, the
// language file and the agent (TLV_CONF_WIN32_BIN), the Wine prefix
// (WINEPREFIX), and the path that the prefix's COM1 names
// (TLV_CONF_WINE_COM1).  tests/e2e/wine-conformance.sh sets them.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
std::vector<Backend> WineBackends() {
  if (Env("TLV_CONF_WIN32_BIN").empty() || Env("TLV_CONF_WINE_COM1").empty() || Env("WINEPREFIX").empty())
    return {};
  return {Backend::kWine};
}

std::vector<Backend> Ser2netBackends() {
  if (!tlv::support::Ser2netWanted()) return {};
  return {Backend::kSer2net};
}

const char* BackendLabel(Backend b) { return b == Backend::kWine ? "dll" : b == Backend::kSer2net ? "rfc2217" : "so"; }

class Conformance : public ::testing::TestWithParam<Backend> {
 protected:
  bool Wine() const { return GetParam() == Backend::kWine; }
  bool Network() const { return GetParam() == Backend::kSer2net; }

  void SetUp() override {
    char tmpl[] = "/tmp/tlv-conf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (Wine()) {
      link_ = Env("TLV_CONF_WINE_COM1");
      settings_path_ = Env("WINEPREFIX") + "/drive_c/windows/TALVO.INI";
      std::error_code ec;
      fs::remove(settings_path_, ec);
    } else {
      fs::create_directories(dir_ + "/config/talvo");
      fs::create_directories(dir_ + "/home");
      setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
      setenv("HOME", (dir_ + "/home").c_str(), 1);
      link_ = dir_ + "/com1";
      settings_path_ = dir_ + "/config/talvo/TALVO.INI";
    }
    peer_ = std::make_unique<PtyPeer>(link_);
    ASSERT_TRUE(peer_->ok());
    com1_ = link_;
    if (Network()) {
      ser2net_ = std::make_unique<tlv::support::Ser2net>(link_);
      ASSERT_TRUE(ser2net_->ok()) << "ser2net did not listen: " << ser2net_->Log();
      com1_ = ser2net_->Url();
    }
    initial_rate_ = peer_->CurrentRate();
  }

  void TearDown() override {
    Unload();
    ser2net_.reset();
    peer_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& SettingsPath() const { return settings_path_; }

  // A file name as the library is given it: under Wine through drive Z:.
  std::string Native(const std::string& path) const {
    if (!Wine()) return path;
    std::string n = "Z:" + path;
    std::replace(n.begin(), n.end(), '/', '\\');
    return n;
  }
  // The full name of a file beside the library, as the library forms it.
  std::string BesideLibrary(const std::string& name) const {
    return Native(lib_dir_) + (Wine() ? "\\" : "/") + name;
  }

  // A settings file with COM1 at 19200 behind the pseudo-terminal, plus
  // the given lines of section Settings.
  void Settings(const std::string& lines = "") {
    std::ofstream(SettingsPath(), std::ios::binary)
        << "[Settings]\nCOMPort=COM1\nBaudrate=19200\n" << lines << "[Ports]\nCOM1=" << com1_ << "\n";
  }

  // A fresh copy of the library, with the shipped language file beside it,
  // in a folder of its own: every load starts from a newly loaded driver.
  void Load() {
    Unload();
    lib_dir_ = dir_ + "/lib" + std::to_string(loads_++);
    fs::create_directories(lib_dir_);
    const auto copy = [&](const std::string& from, const std::string& name) {
      fs::copy_file(from, lib_dir_ + "/" + name);
      copied_.push_back(fs::relative(lib_dir_ + "/" + name, dir_).string());
    };
    if (Wine()) {
      const std::string bin = Env("TLV_CONF_WIN32_BIN");
      for (const char* f : {"tlv32225.dll", "relayw32.dll", "dvselw32.dll", "TALVOWIN.UK", "tlv_conformance_agent.exe"})
        copy(bin + "/" + f, f);
      auto w = std::make_unique<WineLib>(lib_dir_ + "/tlv_conformance_agent.exe", BesideLibrary("tlv32225.dll"));
      ASSERT_EQ(w->error(), "");
      lib_ = std::move(w);
    } else {
      copy(TLV_CONF_LIBRARY, "libtlv32225.so");
      copy(TLV_CONF_LANGUAGE, "TALVOWIN.UK");
      auto so = std::make_unique<SoLib>(lib_dir_ + "/libtlv32225.so");
      ASSERT_EQ(so->error(), "");
      lib_ = std::move(so);
    }
  }

  // Logs out (when somebody is logged in) and unloads.
  void Unload() {
    if (lib_ == nullptr) return;
    if (lib_->AnyLoggedIn() != 0) lib_->Logout();
    lib_.reset();
  }

  std::shared_ptr<Box> StartBox(int rate) {
    auto box = std::make_shared<Box>(rate);
    peer_->Start([box](const Chunk& c) { return box->Handle(c); });
    return box;
  }

  // Waits a little for bytes that should not come, then returns what came.
  std::vector<Chunk> Quiet(long ms = 60) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return peer_->Take();
  }

  // The expected series of line rates, after the rate the terminal had
  // before the driver opened it.
  std::vector<int> RateSeries(std::initializer_list<int> rates) const {
    std::vector<int> v{initial_rate_};
    for (int r : rates)
      if (v.back() != r) v.push_back(r);
    return v;
  }

  std::string ComSettings() {
    char s[32] = {};
    EXPECT_EQ(lib_->GetComSettings(s), 1);
    return s;
  }

  // Logs in against a box at 19200 and forgets the login's traffic.
  std::shared_ptr<Box> LoggedInBox() {
    Settings();
    Load();
    auto box = StartBox(19200);
    EXPECT_EQ(lib_->Login(1), 1);
    EXPECT_EQ(lib_->GetLastTalvoError(), 0);
    peer_->WaitChunks(2, 500);
    peer_->Take();
    return box;
  }

  std::unique_ptr<Lib> lib_;
  std::string dir_;
  std::string link_;
  // What [Ports] names for COM1: the terminal itself, or ser2net's URL.
  std::string com1_;
  std::unique_ptr<tlv::support::Ser2net> ser2net_;
  std::string settings_path_;
  std::string lib_dir_;
  std::vector<std::string> copied_;
  std::unique_ptr<PtyPeer> peer_;
  int initial_rate_ = 0;
  int loads_ = 0;
};

// ---- login and logout ------------------------------------------------------

TEST_P(Conformance, LoginLogoutAndTheWire) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  EXPECT_EQ(lib_->AnyLoggedIn(), 0);

  ASSERT_EQ(lib_->Login(5), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  std::vector<Chunk> c = peer_->Take();
  EXPECT_EQ(Wire(c), Wire({{kPing, 19200}, {kSelfTest, 19200}}));
  ASSERT_EQ(c.size(), 2u);
  // The stray-input drain after the link stands waits 20 ms of silence.
  const long drain = MsBetween(c[0].at, c[1].at);
  EXPECT_GE(drain, 20 - kPeerLate);
  EXPECT_LE(drain, 20 + kSlack);
  // Line settings: 8 data bits, no parity, one stop bit, no handshake, and
  // bytes passed through unchanged.
  const termios& t = c[0].tio;
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(c[0].input_rate, 19200);

  EXPECT_EQ(lib_->AnyLoggedIn(), 1);
  EXPECT_EQ(lib_->LoggedIn(5), 1);
  EXPECT_EQ(lib_->LoggedIn(7), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 205);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);  // read and cleared
  EXPECT_EQ(Wire(Quiet()), "");

  // A second Login while the port is open re-establishes the link on it:
  // the port confirmed, a ping, the final ping, the self test.
  ASSERT_EQ(lib_->Login(6), 1);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{kPing, 19200}, {kPing, 19200}, {kSelfTest, 19200}}));
  EXPECT_EQ(lib_->LoggedIn(6), 1);
  EXPECT_EQ(lib_->LoggedIn(5), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 205);

  // Logout sends nothing; device commands are refused with 205 and send
  // nothing either.
  EXPECT_EQ(lib_->Logout(), 1);
  EXPECT_EQ(lib_->AnyLoggedIn(), 0);
  EXPECT_EQ(lib_->LoggedIn(6), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 205);
  unsigned char self_test[3] = {9, 9, 9};
  EXPECT_EQ(lib_->SetOutputVoltage(10), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 205);
  EXPECT_EQ(lib_->GetSelfTestStatus(self_test), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 205);
  EXPECT_EQ(self_test[0], 9);
  EXPECT_EQ(Wire(Quiet()), "");
  EXPECT_EQ(lib_->Logout(), 1);  // nobody logged in, no port open

  // The port was closed: the next Login opens it afresh (one ping).
  ASSERT_EQ(lib_->Login(8), 1);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{kPing, 19200}, {kSelfTest, 19200}}));
  EXPECT_EQ(lib_->Logout(), 1);

  // Login(0): the link is established and Login succeeds, but nobody is
  // logged in, so the self test is never asked for.
  EXPECT_EQ(lib_->Login(0), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  EXPECT_EQ(lib_->AnyLoggedIn(), 0);
  EXPECT_EQ(Wire(Quiet()), Wire({{kPing, 19200}}));
  EXPECT_EQ(lib_->SetOutputVoltage(1), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 205);
  EXPECT_EQ(Wire(Quiet()), "");
  EXPECT_TRUE(box->Faults().empty());
}

// A line whose far end holds no slave descriptor: each close of the port
// hangs the terminal up until the next open.
TEST_P(Conformance, LoginLogoutOnALineThatHangsUpWhenClosed) {
  peer_.reset();  // its link goes with it
  peer_ = std::make_unique<PtyPeer>(link_, false);
  ASSERT_TRUE(peer_->ok());
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int login = lib_->Login(1);
    EXPECT_EQ(lib_->GetLastTalvoError(), 0);
    ASSERT_EQ(login, 1);
    EXPECT_EQ(lib_->SetOutputVoltage(4), 1);
    EXPECT_EQ(Wire(peer_->Take()), Wire({{kPing, 19200}, {kSelfTest, 19200}, {WithSum({0x4C, 4}), 19200}}));
    EXPECT_EQ(lib_->Logout(), 1);
    EXPECT_EQ(lib_->SetOutputVoltage(4), 0);
    EXPECT_EQ(lib_->GetLastTalvoError(), 205);
    EXPECT_EQ(Wire(Quiet()), "");
  }
  EXPECT_TRUE(box->Faults().empty());
}

// The line hangs up during a command (the box's adapter pulled out): the
// command ends with 202 as soon as the hang-up shows, whatever wait, reply
// time-out or second write it had left.  The peer ends the line at a set
// time after a frame came: in the long wait of the command for the box, in
// its reply time-out, in the middle of its reply, and before the write of a
// long frame (stray bytes after the previous command keep the line from
// settling until then, so that the frame's write is the first call to meet
// the hang-up, and it never reaches the wire).
TEST_P(Conformance, AHangUpDuringACommandEndsItAtOnceWith202) {
  if (Network()) {
    GTEST_SKIP() << "a hang-up of the terminal behind ser2net is the server's to report";
  }
  // Between the hang-up and the export's return: the library's reaction
  // and, under Wine, the agent's answer line (measured: see the report of
  // the change that brought this test).
  constexpr long kReactionMs = 150;
  Bytes block(488);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  const BitstreamRecord stream{1, 0x0203, 0x0405, 6, static_cast<unsigned short>(block.size() * 8), block.data()};
  Bytes stream_frame = {98, 1, 0x02, 0x03, 0x04, 0x05, 6, static_cast<uint8_t>(block.size() * 8 >> 8),
                        static_cast<uint8_t>(block.size() * 8)};
  stream_frame.insert(stream_frame.end(), block.begin(), block.end());
  stream_frame = WithSum(stream_frame);
  ASSERT_EQ(stream_frame.size(), 498u);  // the longest frame that is ever written twice
  Answer chatter = {{0, B({'A', 'x'})}};
  for (long t = 20; t < 300; t += 20) chatter.push_back({t, B({'x'})});
  chatter.push_back({300, {}, true});
  const Bytes id_start = {'D', 'T', 'A', 'L', 'V', 'O', ' ', 'b', 'o', 'x', ' '};

  const struct {
    const char* what;
    uint8_t opcode;  // the frame whose answer ends the line
    Answer answer;
    std::function<int(Lib&)> before;  // a call before the one measured
    std::function<int(Lib&)> call;
    std::vector<std::pair<Bytes, int>> wire;  // everything written after the login
  } cases[] = {
      {"in the long wait for the box", 0x84, {{1000, {}, true}}, nullptr,
       [](Lib& l) { return l.StartDataInput(0x0102); }, {{WithSum({0x84, 0x01, 0x02}), 19200}}},
      {"in the reply time-out", 0x4C, {{100, {}, true}}, nullptr, [](Lib& l) { return l.SetOutputVoltage(7); },
       {{WithSum({0x4C, 7}), 19200}}},
      {"in the middle of the reply", 0xA0, {{0, id_start}, {100, {}, true}}, nullptr,
       [](Lib& l) {
         char s1[21], s2[5], s3[5], s4[6], version[5];
         return l.GetSystemID(s1, s2, s3, s4, version);
       },
       {{WithSum({0xA0}), 19200}}},
      {"before a long frame's write", 0x4C, chatter, [](Lib& l) { return l.SetOutputVoltage(8); },
       [&stream](Lib& l) { return l.SetOutputBitStream(&stream); }, {{WithSum({0x4C, 8}), 19200}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Unload();
    peer_.reset();  // its link goes with it
    peer_ = std::make_unique<PtyPeer>(link_);
    ASSERT_TRUE(peer_->ok());
    Settings();
    ASSERT_NO_FATAL_FAILURE(Load());
    auto box = StartBox(19200);
    ASSERT_EQ(lib_->Login(1), 1);
    ASSERT_TRUE(peer_->WaitChunks(2, 500));
    peer_->Take();
    box->Next(k.opcode, k.answer);
    if (k.before) {
      EXPECT_EQ(k.before(*lib_), 1);
    }
    int result = -1;
    const Clock::time_point start = Clock::now();
    result = k.call(*lib_);
    const Clock::time_point end = Clock::now();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lib_->GetLastTalvoError(), TALVO_ERR_PORT_OPEN);
    Clock::time_point hung_up;
    ASSERT_TRUE(peer_->HungUpAt(&hung_up)) << "the line never hung up";
    EXPECT_LT(start, hung_up) << "the line hung up before the call began";
    const long after = MsBetween(hung_up, end);
    std::printf("[ hang-up  ] %s: %s, %ld ms after the hang-up (%ld ms in all)\n", BackendLabel(GetParam()), k.what,
                after, MsBetween(start, end));
    EXPECT_LT(after, kReactionMs);
    EXPECT_EQ(Wire(peer_->Take()), Wire(k.wire));
    EXPECT_TRUE(box->Faults().empty());
  }
}

// Bytes that keep coming after the ping's acknowledgement: the login's
// input drain gives up after a little more than one second and the self
// test is asked for; its reply read meets the stray bytes (an invalid
// letter), so the self-test bytes stay 0 and the login passes.
TEST_P(Conformance, LoginDrainGivesUpOnEndlessInput) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  Answer chatter = Now(kAck);
  for (long t = 10; t <= 1300; t += 10) chatter.push_back({t, B({'x'})});
  box->Next(0xA5, chatter);
  ASSERT_EQ(lib_->Login(1), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  const std::vector<Chunk> c = peer_->Take();
  EXPECT_EQ(Wire(c), Wire({{kPing, 19200}, {kSelfTest, 19200}}));
  ASSERT_EQ(c.size(), 2u);
  const long drain = MsBetween(c[0].at, c[1].at);
  EXPECT_GE(drain, 1000 - kPeerLate);
  EXPECT_LE(drain, 1020 + kSlack);
}

TEST_P(Conformance, SelfTestVerdicts) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  const struct {
    const char* what;
    Answer answer;
    int result;
    int error;
    long min_ms;  // the login's least duration
  } cases[] = {
      {"passed", Now(WithSum({'D', 0, 0, 0})), 1, 0, 0},
      {"08 24 80", Now(WithSum({'D', 0x08, 0x24, 0x80})), 0, 218, 0},
      {"08 24 00", Now(WithSum({'D', 0x08, 0x24, 0x00})), 0, 219, 0},
      {"08 24 80, wrong checksum", Now(B({'D', 0x08, 0x24, 0x80, 0x11})), 0, 218, 0},
      {"00 00 00, wrong checksum", Now(B({'D', 0, 0, 0, 0x11})), 1, 0, 0},
      {"refused", Now(WithSum({'N', 0x34})), 1, 0, 0},
      {"one byte, then silence", Now(B({'D', 0x05})), 0, 219, 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    box->Next(0xA2, k.answer);
    int r = -1;
    const long ms = Timed([&] { r = lib_->Login(3); });
    EXPECT_EQ(r, k.result);
    EXPECT_EQ(lib_->GetLastTalvoError(), k.error);
    EXPECT_GE(ms, k.min_ms - kTick);
    EXPECT_EQ(lib_->AnyLoggedIn(), 1);  // a refused login stays until Logout
    EXPECT_EQ(Wire(peer_->Take()), Wire({{kPing, 19200}, {kSelfTest, 19200}}));
    EXPECT_EQ(lib_->Logout(), 1);
  }
}

// ---- reply time-outs -----------------------------------------------------------

TEST_P(Conformance, ReplyTimeoutAfterLoginIs400PerByte) {
  auto box = LoggedInBox();
  const Bytes set10 = WithSum({0x4C, 10});

  // Silence: 200 after one reply time-out.
  box->Next(0x4C, {});
  int r = -1;
  long ms = Timed([&] { r = lib_->SetOutputVoltage(10); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_GE(ms, 400 - kTick);
  EXPECT_LE(ms, 400 + kSlack);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{set10, 19200}}));
  EXPECT_EQ(lib_->SetOutputVoltage(10), 1);  // the box answers again
  peer_->Take();

  // An acknowledgement within the time-out is taken.
  box->Next(0x4C, {{330, kAck}});
  ms = Timed([&] { r = lib_->SetOutputVoltage(10); });
  EXPECT_EQ(r, 1);
  EXPECT_GE(ms, 330 - kTick);
  EXPECT_LE(ms, 330 + kSlack);

  // Each byte has its own time-out: three bytes 300 ms apart.
  box->Next(0xA1, {{300, B({'D'})}, {600, B({0x00})}, {900, B({0x44})}});
  int status = -1;
  ms = Timed([&] { r = lib_->GetSystemStatus(&status); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(status, 1);
  EXPECT_GE(ms, 900 - kTick);
  EXPECT_LE(ms, 900 + kSlack);

  // A refusal without its code and checksum waits for both: two time-outs.
  box->Next(0x4C, Now(B({'N'})));
  ms = Timed([&] { r = lib_->SetOutputVoltage(10); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_GE(ms, 800 - kTick);
  EXPECT_LE(ms, 800 + kSlack);
  std::this_thread::sleep_for(std::chrono::milliseconds(210));  // the line settles

  // Data that stop short: 200 once the missing byte's time-out has run.
  unsigned char st[3] = {9, 9, 9};
  box->Next(0xA2, Now(B({'D', 1, 2})));
  ms = Timed([&] { r = lib_->GetSelfTestStatus(st); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_EQ(st[0], 1);
  EXPECT_EQ(st[1], 2);
  EXPECT_EQ(st[2], 9);
  EXPECT_GE(ms, 400 - kTick);
  EXPECT_LE(ms, 400 + kSlack);
  std::this_thread::sleep_for(std::chrono::milliseconds(210));  // the line settles

  // An acknowledgement that comes too late is not the reply of the next
  // command: that command's frame waits for 200 ms of quiet after it (the
  // late bytes found queued are dropped) and takes its own reply.
  peer_->Take();
  box->Next(0x4C, {{480, kAck}});
  ms = Timed([&] { r = lib_->SetOutputVoltage(10); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  box->Next(0x4C, {});
  ms = Timed([&] { r = lib_->SetOutputVoltage(11); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_GE(ms, 200 + 400 - kTick);
  EXPECT_LE(ms, 200 + 400 + kSlack);
  peer_->WaitChunks(2, 500);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{set10, 19200}, {WithSum({0x4C, 11}), 19200}}));
  EXPECT_TRUE(box->Faults().empty());
}

// ---- judging replies -------------------------------------------------------

TEST_P(Conformance, RepliesAndTheirErrorCodes) {
  auto box = LoggedInBox();
  int status = -1;
  unsigned char st[3] = {};
  const auto set_voltage = [&] { return lib_->SetOutputVoltage(10); };
  const auto system_status = [&] { return lib_->GetSystemStatus(&status); };
  const auto self_test = [&] { return lib_->GetSelfTestStatus(st); };
  const struct {
    const char* what;
    int which;  // 0 SetOutputVoltage, 1 GetSystemStatus, 2 GetSelfTestStatus
    Answer answer;
    int result;
    int error;
  } cases[] = {
      {"ack", 0, Now(kAck), 1, 0},
      {"refusal 52", 0, Now(B({'N', 0x34, 0x82})), 0, 52},
      {"refusal with a wrong checksum", 0, Now(B({'N', 0x34, 0x00})), 0, 52},
      {"refusal with code 0", 0, Now(B({'N', 0x00, 0x4E})), 0, 0},
      {"data where an ack is due", 0, Now(B({'D'})), 0, 214},
      {"B where an ack is due", 0, Now(B({'B'})), 0, 214},
      {"unknown letter", 0, Now(B({'X'})), 0, 208},
      {"ack where data are due", 1, Now(kAck), 0, 214},
      {"B where data are due", 1, Now(B({'B'})), 0, 214},
      {"status 0", 1, Now(WithSum({'D', 0x00})), 1, 0},
      {"status 1", 1, Now(WithSum({'D', 0x01})), 1, 0},
      {"status with a wrong checksum", 1, Now(B({'D', 0x00, 0x45})), 0, 215},
      {"flag above 1 (its checksum is not read)", 1, Now(B({'D', 0x02})), 0, 210},
      {"refusal 7 of a data command", 1, Now(WithSum({'N', 0x07})), 0, 7},
      {"self test 01 02 03", 2, Now(WithSum({'D', 1, 2, 3})), 1, 0},
      {"self test, wrong checksum", 2, Now(B({'D', 1, 2, 3, 0})), 0, 215},
  };
  const Bytes frames[] = {WithSum({0x4C, 10}), B({0xA1, 0xA1}), kSelfTest};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    status = -1;
    st[0] = st[1] = st[2] = 0;
    box->Next(frames[k.which][0], k.answer);
    int r = -1;
    const long ms = Timed([&] { r = k.which == 0 ? set_voltage() : k.which == 1 ? system_status() : self_test(); });
    EXPECT_EQ(r, k.result);
    EXPECT_EQ(lib_->GetLastTalvoError(), k.error);
    EXPECT_EQ(lib_->GetLastTalvoError(), 0);
    EXPECT_LE(ms, kSlack);  // every byte of the reply was there
    EXPECT_EQ(Wire(peer_->Take()), Wire({{frames[k.which], 19200}}));
    // A reply not read to its end makes the next frame wait for 200 ms of
    // quiet; let them pass outside the measured calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
  }
  // The outputs as the replies left them.
  box->Next(0xA1, Now(WithSum({'D', 0x00})));
  EXPECT_EQ(lib_->GetSystemStatus(&status), 1);
  EXPECT_EQ(status, 1);
  box->Next(0xA1, Now(WithSum({'D', 0x01})));
  EXPECT_EQ(lib_->GetSystemStatus(&status), 1);
  EXPECT_EQ(status, 0);
  status = 5;
  box->Next(0xA1, Now(B({'D', 0x00, 0x00})));
  EXPECT_EQ(lib_->GetSystemStatus(&status), 0);
  EXPECT_EQ(status, 1);  // stored before the checksum failed
  status = 5;
  box->Next(0xA1, Now(B({'D', 0x02})));
  EXPECT_EQ(lib_->GetSystemStatus(&status), 0);
  EXPECT_EQ(status, 5);
  box->Next(0xA2, Now(WithSum({'D', 1, 2, 3})));
  EXPECT_EQ(lib_->GetSelfTestStatus(st), 1);
  EXPECT_EQ(Bytes(st, st + 3), B({1, 2, 3}));
  lib_->GetLastTalvoError();
  EXPECT_TRUE(box->Faults().empty());
}

// A command with a wait before its reply: the wait ends as soon as the
// first reply byte is there; a silent box costs the whole wait and then
// the status letter's time-out.
TEST_P(Conformance, CommandWaitEndsAtTheFirstReplyByte) {
  auto box = LoggedInBox();
  const Bytes frame = WithSum({0xC0, 0x07});
  const struct {
    const char* what;
    Answer answer;
    int result;
    int error;
    int value;
    long ms;
  } cases[] = {
      {"answer after 700 ms", {{700, WithSum({'D', 0x42})}}, 1, 0, 0x42, 700},
      {"answer at once", Now(WithSum({'D', 0x43})), 1, 0, 0x43, 0},
      {"answer after 1300 ms: within wait and time-out", {{1300, WithSum({'D', 0x44})}}, 1, 0, 0x44, 1300},
      {"silent", {}, 0, 200, 9, 1400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    box->Next(0xC0, k.answer);
    unsigned char v = 9;
    int r = -1;
    const long ms = Timed([&] { r = lib_->GetFirstLowImp3(0x107, &v); });
    EXPECT_EQ(r, k.result);
    EXPECT_EQ(lib_->GetLastTalvoError(), k.error);
    EXPECT_EQ(v, k.value);
    EXPECT_GE(ms, k.ms - kTick);
    EXPECT_LE(ms, k.ms + kSlack);
    EXPECT_EQ(Wire(peer_->Take()), Wire({{frame, 19200}}));
  }
}

// ---- error texts -----------------------------------------------------------

TEST_P(Conformance, ErrorTextsFromTheShippedLanguageFile) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {52, "The TALVO box refused the command with its error code 52."},
      {200, "The TALVO box did not answer in time.\r\nCheck the cable, the serial port and the power supply of the box."},
      {205, "Nobody is logged in to the TALVO box.\r\nLog in first."},
      {208, "The TALVO box sent an invalid reply."},
      {213, "A reply byte from the TALVO box did not arrive.\r\nLine error flags: 00000000"},
      {0x1D5, "A reply byte from the TALVO box did not arrive.\r\nLine error flags: 00000000"},
      {214, "The TALVO box gave an unexpected answer."},
      {215, "Checksum error in a reply of the TALVO box."},
      {218, "The TALVO box failed its self test (08 24 80).\r\nThe box needs service."},
      {206, "Unknown error 206"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Show(lib_->GetErrorString(k.code)), Show(k.text)) << "code " << k.code;
  }
  char name[13];
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(lib_->GetLanguage(name), 1);
  EXPECT_EQ(std::string(name, 13), std::string("TALVOWIN.UK\0\0", 13));
}

TEST_P(Conformance, ErrorTextsFromAnotherLanguageFile) {
  const std::string lang = dir_ + "/test.lng";
  std::ofstream(lang, std::ios::binary) << "[ERRORS]\r\n"
                                           "Error007=seven\r\n"
                                           "Error205=Nobody\"\"here\r\n"
                                           "Error210=Out %08lX of range\r\n"
                                           "Error213=Flags %08lX!\r\n"
                                           "Error214=a\"\"\"\"b\r\n"
                                           "Error255=Fallback\r\n";
  const std::string bare = dir_ + "/bare.lng";
  std::ofstream(bare, std::ios::binary) << "[ERRORS]\r\nError001=one\r\n";
  Settings("LanguageWIN=" + Native(lang) + "\n");
  ASSERT_NO_FATAL_FAILURE(Load());
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {7, "seven"},
      {205, "Nobody\r\nhere"},
      {210, "Out %08lX of range"},  // only 201 and 213 are formatted
      {213, "Flags 00000000!"},
      {214, "a\r\n\r\nb"},
      {206, "Fallback 206"},
  };
  for (const auto& k : cases) EXPECT_EQ(Show(lib_->GetErrorString(k.code)), Show(k.text)) << "code " << k.code;

  // Without an Error255 entry the fallback is the library's own text.
  EXPECT_EQ(lib_->SetLanguage(Native(bare).c_str(), 0), 1);
  EXPECT_EQ(Show(lib_->GetErrorString(205)), "Unknown error 205");
  EXPECT_EQ(Show(lib_->GetErrorString(1)), "one");

  // A language file that does not exist: 253, named once, then the default.
  const std::string missing = Native(dir_ + "/missing.lng");
  EXPECT_EQ(lib_->SetLanguage(missing.c_str(), 1), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 253);
  EXPECT_EQ(Show(lib_->GetErrorString(253)), Show("Could not load Language file " + missing + "\r\nError 253"));
  EXPECT_EQ(Show(lib_->GetErrorString(205)), Show("Nobody is logged in to the TALVO box.\r\nLog in first."));
  EXPECT_EQ(ReadAll(SettingsPath()).find("missing.lng"), std::string::npos);  // not persisted

  // No language file at all, not even the default beside the library.
  fs::remove(lib_dir_ + "/TALVOWIN.UK");
  EXPECT_EQ(Show(lib_->GetErrorString(205)),
            Show("Could not load Language file " + BesideLibrary("TALVOWIN.UK") + "\r\nError 205"));
}

// ---- link establishment ----------------------------------------------------

// Nobody answers: one ping at the configured rate, then at each rate from
// 1200 up a ping and the ASCII command behind the ping's bytes, every
// reply waited for 200 ms.
TEST_P(Conformance, LoginWithoutAnswerSearchesEveryRate) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  box->Silent(true);
  int r = -1;
  const long ms = Timed([&] { r = lib_->Login(4); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_EQ(lib_->AnyLoggedIn(), 1);

  const std::vector<Chunk> c = peer_->Take();
  Bytes ascii = kPing;
  ascii.insert(ascii.end(), kAsciiCommand.begin(), kAsciiCommand.end());
  std::vector<std::pair<Bytes, int>> expected = {{kPing, 19200}};
  for (int rate : {1200, 2400, 4800, 9600, 19200}) {
    expected.push_back({kPing, rate});
    expected.push_back({ascii, rate});
  }
  EXPECT_EQ(Wire(c), Wire(expected));
  EXPECT_EQ(Hex(ascii), "A5 A5 40 36 35 35 30 25 31 0D ");
  ASSERT_EQ(c.size(), expected.size());
  // Each gap: a 200 ms reply time-out and the 20 ms quiet wait of the input
  // drain before the next try.
  for (std::size_t i = 1; i < c.size(); ++i) {
    const long gap = MsBetween(c[i - 1].at, c[i].at);
    EXPECT_GE(gap, 220 - kPeerLate) << "before chunk " << i;
    EXPECT_LE(gap, 220 + kSlack) << "before chunk " << i;
  }
  // Over all gaps together only the first and the last stamp can be late.
  EXPECT_GE(MsBetween(c.front().at, c.back().at), static_cast<long>(c.size() - 1) * 220 - kPeerLate);
  const long total = MsBetween(c.front().at, c.back().at) + 200;
  EXPECT_GE(ms, total - kTick);
  EXPECT_LE(ms, total + kSlack);
  EXPECT_EQ(peer_->Rates(), RateSeries({19200, 1200, 2400, 4800, 9600, 19200}));

  // A failed login leaves the link-establishment time-out of 200 ms.
  box->Silent(false);
  box->Next(0x4C, {});
  const long silent = Timed([&] { r = lib_->SetOutputVoltage(10); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_GE(silent, 200 - kTick);
  EXPECT_LE(silent, 200 + kSlack);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{WithSum({0x4C, 10}), 19200}}));
  EXPECT_EQ(lib_->Logout(), 1);
  EXPECT_EQ(lib_->AnyLoggedIn(), 0);
}

// A box listening at 1200 that follows the rate command.
TEST_P(Conformance, RateSearchFindsTheBoxAt1200AndCommands19200) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(1200);
  ASSERT_EQ(lib_->Login(2), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  const std::vector<Chunk> c = peer_->Take();
  const Bytes rate0 = B({0xA6, 0x00, 0xA6});
  EXPECT_EQ(Wire(c), Wire({{kPing, 19200},
                           {kPing, 1200},
                           {rate0, 1200},
                           {kPing, 19200},
                           {kPing, 19200},
                           {kPing, 19200},
                           {kSelfTest, 19200}}));
  ASSERT_EQ(c.size(), 7u);
  // First ping: 200 ms time-out and the 20 ms drain.
  EXPECT_GE(MsBetween(c[0].at, c[1].at), 220 - kPeerLate);
  EXPECT_LE(MsBetween(c[0].at, c[1].at), 220 + kSlack);
  // After the rate command's acknowledgement: 100 ms before the next frame.
  EXPECT_GE(MsBetween(c[2].at, c[3].at), 100 - kPeerLate);
  EXPECT_LE(MsBetween(c[2].at, c[3].at), 100 + kSlack);
  EXPECT_EQ(peer_->Rates(), RateSeries({19200, 1200, 19200}));
  EXPECT_EQ(ComSettings(), "COM1,19200");
  EXPECT_EQ(lib_->SetOutputVoltage(3), 1);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{WithSum({0x4C, 3}), 19200}}));
  EXPECT_TRUE(box->Faults().empty());
}

// How the answers to the first pings steer the link establishment.
TEST_P(Conformance, PingAnswersSteerTheLinkEstablishment) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  const Answer refuse52 = Now(B({'N', 0x34, 0x82}));
  const Answer garbage = Now(B({'X'}));

  // Another failure than a time-out: the ping is tried once more.
  box->Next(0xA5, garbage);
  EXPECT_EQ(lib_->Login(1), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{kPing, 19200}, {kPing, 19200}, {kSelfTest, 19200}}));
  EXPECT_EQ(lib_->Logout(), 1);

  // A box that refuses every ping with its code 52: the link counts as
  // live, but the final ping fails, and so does the login, with 52.
  for (int i = 0; i < 4; ++i) box->Next(0xA5, refuse52);
  EXPECT_EQ(lib_->Login(1), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 52);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{kPing, 19200}, {kPing, 19200}, {kPing, 19200}, {kPing, 19200}}));
  EXPECT_EQ(lib_->Logout(), 1);
  EXPECT_EQ(Wire(Quiet()), "");

  // At the rate found by the search, a ping that fails otherwise than by
  // time-out is tried again before the ASCII command.
  Unload();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto slow = StartBox(1200);
  slow->Next(0xA5, garbage);
  EXPECT_EQ(lib_->Login(1), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{kPing, 19200},
                                       {kPing, 1200},
                                       {kPing, 1200},
                                       {B({0xA6, 0x00, 0xA6}), 1200},
                                       {kPing, 19200},
                                       {kPing, 19200},
                                       {kPing, 19200},
                                       {kSelfTest, 19200}}));

  // Refused with a code of the box other than 52: tried once more, the
  // link is checked, and then the port is set up afresh while the slot
  // still holds it; the switch library hands back the handle this process
  // holds, and the rate search finds the box again.  The port is not lost:
  // a Logout and a new Login work.
  ASSERT_EQ(lib_->Logout(), 1);
  peer_->Take();
  for (int i = 0; i < 3; ++i) slow->Next(0xA5, Now(WithSum({'N', 7})));
  EXPECT_EQ(lib_->Login(1), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  const std::vector<Chunk> refused = peer_->Take();
  ASSERT_GE(refused.size(), 4u);
  EXPECT_EQ(Wire(std::vector<Chunk>(refused.begin(), refused.begin() + 3)),
            Wire({{kPing, 19200}, {kPing, 19200}, {kPing, 19200}}));
  ASSERT_EQ(lib_->Logout(), 1);
  EXPECT_EQ(lib_->Login(1), 1);
  EXPECT_TRUE(box->Faults().empty());
  EXPECT_TRUE(slow->Faults().empty());
}

// A box at 1200 that ignores frames until it gets the ASCII command.
// With the hexadecimal log on (which changes nothing on the wire here).
TEST_P(Conformance, RateSearchWakesTheBoxWithTheAsciiCommand) {
  const std::string log = dir_ + "/wake.log";
  Settings("DXLOG=" + Native(log) + "\nHEXLOG=1\n");
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(1200);
  box->FramesOnlyAfterAscii();
  ASSERT_EQ(lib_->Login(2), 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  Bytes ascii = kPing;
  ascii.insert(ascii.end(), kAsciiCommand.begin(), kAsciiCommand.end());
  const std::vector<Chunk> c = peer_->Take();
  EXPECT_EQ(Wire(c), Wire({{kPing, 19200},
                           {kPing, 1200},
                           {ascii, 1200},
                           {kPing, 1200},
                           {B({0xA6, 0x00, 0xA6}), 1200},
                           {kPing, 19200},
                           {kPing, 19200},
                           {kPing, 19200},
                           {kSelfTest, 19200}}));
  ASSERT_EQ(c.size(), 9u);
  EXPECT_GE(MsBetween(c[1].at, c[2].at), 220 - kPeerLate);  // ping time-out, drain
  EXPECT_LE(MsBetween(c[1].at, c[2].at), 220 + kSlack);
  EXPECT_GE(MsBetween(c[4].at, c[5].at), 100 - kPeerLate);
  EXPECT_LE(MsBetween(c[4].at, c[5].at), 100 + kSlack);
  EXPECT_EQ(peer_->Rates(), RateSeries({19200, 1200, 19200}));
  // The ASCII command is logged like any byte sent, behind the ping that
  // was logged already.
  EXPECT_EQ(Show(ReadAll(log)), Show("\r\nDebug Log to TALVO driver 2.25"
                                     "\r\n>>A5 A5 Error=200\r\n"
                                     "A5 A5 Error=200\r\n"
                                     "40 36 35 35 30 25 31 0D \r\n<<40 41 0D "
                                     "\r\n>>A5 A5 \r\n<<41 "
                                     "\r\n>>A6 00 A6 \r\n<<41 "
                                     "\r\n>>A5 A5 \r\n<<41 "
                                     "\r\n>>A5 A5 \r\n<<41 "
                                     "\r\n>>A5 A5 \r\n<<41 "
                                     "\r\n>>A2 A2 \r\n<<44 00 00 00 44 "));
  EXPECT_TRUE(box->Faults().empty());
}

// A box that works only at 1200: it acknowledges every rate command but
// stays where it is.  The driver falls back after 2500 ms, steps the rate
// up from 1200, fails at 2400, waits 2500 ms again and settles on 1200.
TEST_P(Conformance, RateSearchFallsBackToTheFastestWorkingRate) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(1200);
  box->FollowRateCommands(false);
  int r = -1;
  const long ms = Timed([&] { r = lib_->Login(2); });
  ASSERT_EQ(r, 1);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  const Bytes rate0 = B({0xA6, 0x00, 0xA6}), rate3 = B({0xA6, 0x03, 0xA9}), rate4 = B({0xA6, 0x04, 0xAA});
  const std::vector<Chunk> c = peer_->Take();
  EXPECT_EQ(Wire(c), Wire({{kPing, 19200},
                           {kPing, 1200},  // found at 1200
                           {rate0, 1200},
                           {kPing, 19200},  // not there: fall back
                           {kPing, 1200},  // after 2500 ms
                           {rate4, 1200},
                           {kPing, 1200},
                           {rate3, 1200},
                           {kPing, 2400},  // not there: 1200 is the best
                           {kPing, 1200},  // after 2500 ms
                           {rate4, 1200},
                           {kPing, 1200},
                           {kPing, 1200},
                           {kPing, 1200},
                           {kSelfTest, 1200}}));
  ASSERT_EQ(c.size(), 15u);
  for (std::size_t i : {3u, 8u}) {
    const long gap = MsBetween(c[i].at, c[i + 1].at);  // time-out, 2500 ms, drain
    EXPECT_GE(gap, 2720 - kPeerLate) << "after chunk " << i;
    EXPECT_LE(gap, 2720 + kSlack) << "after chunk " << i;
  }
  for (std::size_t i : {2u, 5u, 7u, 10u}) {
    const long gap = MsBetween(c[i].at, c[i + 1].at);  // rate command: 100 ms
    EXPECT_GE(gap, 100 - kPeerLate) << "after chunk " << i;
    EXPECT_LE(gap, 100 + kSlack) << "after chunk " << i;
  }
  // The box answers each frame at 1200 only once it and the answer's first
  // byte have crossed the line.
  long line_ms = 0;
  for (const Chunk& k : c)
    if (k.rate == 1200) line_ms += static_cast<long>((k.bytes.size() + 1) * 10000 / 1200);
  EXPECT_LE(ms, 6080 + line_ms + 5 * kSlack);
  EXPECT_EQ(peer_->Rates(), RateSeries({19200, 1200, 19200, 1200, 2400, 1200}));
  EXPECT_EQ(ComSettings(), "COM1,1200");
  // The rate found is not written into the settings file by Login.
  EXPECT_NE(ReadAll(SettingsPath()).find("Baudrate=19200"), std::string::npos);
  EXPECT_TRUE(box->Faults().empty());
}

// A box that ignores frames and refuses the ASCII command at every rate:
// the login fails with the refusal's number.
TEST_P(Conformance, AsciiCommandRefusals) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(0);
  const struct {
    const char* reply;
    int error;
  } cases[] = {
      {"@N%37\r", 37},
      {"@N%037%", 37},
      {"@N%0\r", 99},
      {"@N%300\r", 210},
      {"@B\r", 214},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Show(k.reply));
    box->FramesOnlyAfterAscii();
    box->AsciiAnswer(Now(Text(k.reply)), false);
    int r = -1;
    const long ms = Timed([&] { r = lib_->Login(2); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(lib_->GetLastTalvoError(), k.error);
    const std::vector<Chunk> c = peer_->Take();
    // The box answers the ASCII command once it and the answer's first byte
    // have crossed the line (the longest such chunk bounds it).
    long line_ms = 0;
    for (const Chunk& x : c)
      if (x.bytes.size() > kPing.size() && x.rate > 0)
        line_ms = std::max(line_ms, static_cast<long>((x.bytes.size() + 1) * 10000 / static_cast<size_t>(x.rate)));
    EXPECT_LE(ms, 5 * 240 + 200 + line_ms + 5 * kSlack);
    EXPECT_EQ(c.size(), 11u);
    lib_->Logout();
    peer_->Take();
  }
}

// A new rate: the port is closed and opened again at 9600; the box, still
// at 19200, is found by the search and commanded to 9600; the rate and
// port are written into the settings file.
TEST_P(Conformance, SetComSettingsMovesTheLinkToTheNewRate) {
  Settings();
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  ASSERT_EQ(lib_->Login(1), 1);
  peer_->Take();
  for (const char* bad : {"COM1;9600", "COM1, 9600", "COMA,9600", "LPT1,9600", "COM1,9601", "COM1"}) {
    EXPECT_EQ(lib_->SetComSettings(bad, 1), 0) << bad;
    EXPECT_EQ(lib_->GetLastTalvoError(), 217) << bad;
  }
  EXPECT_EQ(lib_->SetComSettings(nullptr, 1), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 217);
  EXPECT_EQ(Wire(Quiet()), "");
  EXPECT_EQ(ComSettings(), "COM1,19200");

  peer_->ClearRates();
  ASSERT_EQ(lib_->SetComSettings("COM1,9600", 1), 1);
  Bytes ascii = kPing;
  ascii.insert(ascii.end(), kAsciiCommand.begin(), kAsciiCommand.end());
  std::vector<std::pair<Bytes, int>> expected = {{kPing, 9600}};
  for (int rate : {1200, 2400, 4800, 9600}) {
    expected.push_back({kPing, rate});
    expected.push_back({ascii, rate});
  }
  expected.push_back({kPing, 19200});
  expected.push_back({B({0xA6, 0x01, 0xA7}), 19200});
  for (int i = 0; i < 3; ++i) expected.push_back({kPing, 9600});
  EXPECT_EQ(Wire(peer_->Take()), Wire(expected));
  EXPECT_EQ(box->Rate(), 9600);
  EXPECT_EQ(ComSettings(), "COM1,9600");
  const std::vector<std::string> lines = Lines(ReadAll(SettingsPath()));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Baudrate=9600"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "COMPort=COM1"), lines.end());
  // The login goes on at the new rate, with the 400 ms time-out.
  EXPECT_EQ(lib_->LoggedIn(1), 1);
  EXPECT_EQ(lib_->SetOutputVoltage(2), 1);
  EXPECT_EQ(Wire(peer_->Take()), Wire({{WithSum({0x4C, 2}), 9600}}));
  box->Next(0x4C, {});
  int r = -1;
  const long ms = Timed([&] { r = lib_->SetOutputVoltage(2); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_GE(ms, 400 - kTick);
  EXPECT_LE(ms, 400 + kSlack);
  EXPECT_TRUE(box->Faults().empty());
}

// A port that cannot be opened fails the login at once with 202; the login
// still counts until Logout, and device commands fail the same way.
TEST_P(Conformance, PortThatCannotBeOpened) {
  std::ofstream(SettingsPath(), std::ios::binary)
      << "[Settings]\nCOMPort=COM3\nBaudrate=19200\n[Ports]\nCOM3=" << dir_ << "/nothing\n";
  ASSERT_NO_FATAL_FAILURE(Load());
  int r = -1;
  long ms = Timed([&] { r = lib_->Login(1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 202);
  EXPECT_LE(ms, kSlack);
  EXPECT_EQ(lib_->AnyLoggedIn(), 1);
  ms = Timed([&] { r = lib_->SetOutputVoltage(1); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 202);
  EXPECT_LE(ms, kSlack);
  EXPECT_EQ(lib_->LoggedIn(1), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 202);
  EXPECT_EQ(lib_->Logout(), 1);
  EXPECT_EQ(lib_->AnyLoggedIn(), 0);
}

// ---- settings file ---------------------------------------------------------

TEST_P(Conformance, MissingSettingsFileIsCreatedWithDefaults) {
  // Loading and unloading reads no settings; neither do AnyLoggedIn and
  // GetLastTalvoError.
  ASSERT_NO_FATAL_FAILURE(Load());
  Unload();
  ASSERT_NO_FATAL_FAILURE(Load());
  EXPECT_EQ(lib_->AnyLoggedIn(), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  ASSERT_FALSE(fs::exists(SettingsPath()));
  EXPECT_EQ(ComSettings(), "COM1,19200");
  EXPECT_EQ(Lines(ReadAll(SettingsPath())),
            (std::vector<std::string>{"[Settings]", "LanguageWIN=TALVOWIN.UK", "COMPort=COM1", "SwPort=NONE",
                                      "DorvaneSwitch=NONE", "Baudrate=19200"}));
  char port[8] = {}, mode[8] = {};
  EXPECT_EQ(lib_->GetSwitchSettings(port, mode), 1);
  EXPECT_STREQ(port, "NONE");
  EXPECT_STREQ(mode, "NONE");
  // Loaded once: the file is not written again.
  const std::string before = ReadAll(SettingsPath());
  fs::remove(SettingsPath());
  EXPECT_EQ(ComSettings(), "COM1,19200");
  EXPECT_FALSE(fs::exists(SettingsPath()));
  // No log is started: nothing but the settings file and the library's own
  // files were created.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir_).string());
  std::sort(names.begin(), names.end());
  std::sort(copied_.begin(), copied_.end());
  EXPECT_EQ(names, copied_);
  EXPECT_EQ(Lines(before).size(), 6u);
}

TEST_P(Conformance, SettingsValuesAreCheckedAndDefaultsWrittenBack) {
  const struct {
    const char* file;
    const char* com_settings;
    const char* port;
    const char* mode;
    std::vector<std::string> after;
  } cases[] = {
      {"[Settings]\nLanguageWIN=\nCOMPort=COM0\nSwPort=OUT7\nDorvaneSwitch=ext\nBaudrate=115200\n",
       "COM1,19200",
       "NONE",
       "EXT",
       {"[Settings]", "LanguageWIN=TALVOWIN.UK", "COMPort=COM1", "SwPort=NONE", "DorvaneSwitch=ext",
        "Baudrate=19200"}},
      {"[Settings]\nLanguageWIN=nothere.xx\nCOMPort=com3\nSwPort=out2\nDorvaneSwitch=Int\nBaudrate=2400\n",
       "com3,2400",
       "OUT2",
       "INT",
       {"[Settings]", "LanguageWIN=nothere.xx", "COMPort=com3", "SwPort=out2", "DorvaneSwitch=Int",
        "Baudrate=2400"}},
      {"[Settings]\nCOMPort=COM10\nSwPort=none\nBaudrate=9600\n",
       "COM1,9600",
       "NONE",
       "NONE",
       {"[Settings]", "COMPort=COM10", "SwPort=none", "Baudrate=9600", "LanguageWIN=TALVOWIN.UK",
        "DorvaneSwitch=NONE"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    std::ofstream(SettingsPath(), std::ios::binary) << k.file;
    ASSERT_NO_FATAL_FAILURE(Load());
    EXPECT_EQ(ComSettings(), k.com_settings);
    char port[8] = {}, mode[8] = {};
    EXPECT_EQ(lib_->GetSwitchSettings(port, mode), 1);
    EXPECT_STREQ(port, k.port);
    EXPECT_STREQ(mode, k.mode);
    EXPECT_EQ(Lines(ReadAll(SettingsPath())), k.after);
    Unload();
  }
}

// ---- diagnostic log --------------------------------------------------------

TEST_P(Conformance, HexLogHoldsEveryByteMarkersAndErrors) {
  const std::string log = dir_ + "/talvo.log";
  Settings("DXLOG=" + Native(log) + "\nHEXLOG=1\n");
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_EQ(lib_->Login(1), 1);
  std::string expected =
      "\r\nDebug Log to TALVO driver 2.25"
      "\r\n>>A5 A5 \r\n<<41 "
      "\r\n>>A2 A2 \r\n<<44 00 00 00 44 ";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));

  box->Next(0x4C, Now(B({'N', 0x34, 0x82})));
  EXPECT_EQ(lib_->SetOutputVoltage(10), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 52);
  expected += "\r\n>>4C 0A 56 \r\n<<4E 34 82 Error=52\r\n";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));

  box->Next(0x4C, {});
  EXPECT_EQ(lib_->SetOutputVoltage(11), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  expected += "\r\n>>4C 0B 57 Error=200\r\n";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));

  // A stray byte behind the acknowledgement is read and logged raw; the
  // drain ends after 200 ms without a byte.  The frame itself waits for
  // 200 ms of quiet first, as with logging off, after the time-out above.
  box->Next(0x4C, Now(B({'A', 'Z', 0x01})));
  int r = -1;
  const long ms = Timed([&] { r = lib_->SetOutputVoltage(12); });
  EXPECT_EQ(r, 1);
  EXPECT_GE(ms, 400 - kTick);
  EXPECT_LE(ms, 400 + kSlack);
  // The frame after a time-out gets no marker: the last byte logged was sent.
  expected += "4C 0C 58 \r\n<<41 \r\nExtra chars(\r\nZ\x01)\r\n";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));

  // After a letter that is none of the four, the rest is drained before the
  // error is stored; a refusal with code 0 stores nothing and logs no error.
  box->Next(0x4C, Now(B({'X', 'Y'})));
  EXPECT_EQ(lib_->SetOutputVoltage(15), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 208);
  expected += "\r\n>>4C 0F 5B \r\n<<58 \r\nExtra chars(\r\nY)\r\nError=208\r\n";
  box->Next(0x4C, Now(B({'N', 0x00, 0x4E})));
  EXPECT_EQ(lib_->SetOutputVoltage(16), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 0);
  expected += "\r\n>>4C 10 5C \r\n<<4E 00 4E ";
  // After a good checksum too.
  box->Next(0xA1, Now(B({'D', 0x01, 0x45, 'Q'})));
  int status = -1;
  EXPECT_EQ(lib_->GetSystemStatus(&status), 1);
  EXPECT_EQ(status, 0);
  expected += "\r\n>>A1 A1 \r\n<<44 01 45 \r\nExtra chars(\r\nQ)\r\n";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));

  // A late acknowledgement is drained and logged by the next frame's start.
  box->Next(0x4C, {{450, kAck}});
  EXPECT_EQ(lib_->SetOutputVoltage(13), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(lib_->SetOutputVoltage(14), 1);
  expected += "\r\n>>4C 0D 59 Error=200\r\n\r\nExtra chars(\r\nA)\r\n4C 0E 5A \r\n<<41 ";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));

  // A text that times out stores its code directly: no error line.
  box->Next(0xC2, Now(B({'D', 'A', 'B'})));
  char id[8] = {};
  EXPECT_EQ(lib_->GetTalvoUserID(id), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 200);
  EXPECT_STREQ(id, "AB");
  expected += "\r\n>>C2 C2 \r\n<<44 41 42 ";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));

  EXPECT_EQ(lib_->Logout(), 1);
  EXPECT_EQ(lib_->SetOutputVoltage(1), 0);
  expected += "Error=205\r\n";
  EXPECT_EQ(Show(ReadAll(log)), Show(expected));
}

TEST_P(Conformance, RawLogAndDelayedLog) {
  const std::string log = dir_ + "/raw.log";
  Settings("DXLOG=" + Native(log) + "\n");
  ASSERT_NO_FATAL_FAILURE(Load());
  auto box = StartBox(19200);
  ASSERT_EQ(lib_->Login(1), 1);
  EXPECT_EQ(Show(ReadAll(log)), Show("\r\nDebug Log to TALVO driver 2.25\r\n>>\xA5\xA5\r\n<<A\r\n>>\xA2\xA2\r\n<<D" +
                                     std::string(3, '\0') + "D"));
  EXPECT_EQ(lib_->Logout(), 1);
  Unload();

  // Delayed: nothing but the banner reaches the file until an error is
  // stored; then the ring's content, the error last.
  const std::string delayed = dir_ + "/delayed.log";
  Settings("DXLOG=" + Native(delayed) + "\nHEXLOG=1\nDELAYEDLOG=1\n");
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_EQ(lib_->Login(1), 1);
  const std::string banner = "\r\nDebug Log to TALVO driver 2.25";
  EXPECT_EQ(Show(ReadAll(delayed)), Show(banner));
  box->Next(0x4C, Now(B({'N', 0x05, 0x53})));
  EXPECT_EQ(lib_->SetOutputVoltage(10), 0);
  EXPECT_EQ(lib_->GetLastTalvoError(), 5);
  std::string expected = banner + "\r\n>>A5 A5 \r\n<<41 \r\n>>A2 A2 \r\n<<44 00 00 00 44 \r\n>>4C 0A 56 \r\n<<4E 05 53 Error=5\r\n";
  EXPECT_EQ(Show(ReadAll(delayed)), Show(expected));
  EXPECT_EQ(lib_->SetOutputVoltage(11), 1);
  EXPECT_EQ(Show(ReadAll(delayed)), Show(expected));
  EXPECT_EQ(lib_->Logout(), 1);  // writes the ring out
  expected += "\r\n>>4C 0B 57 \r\n<<41 ";
  EXPECT_EQ(Show(ReadAll(delayed)), Show(expected));

  // The end of a thread that called into the library writes the ring out,
  // and so does unloading (which neither logs out nor sends anything).
  ASSERT_EQ(lib_->Login(1), 1);
  EXPECT_EQ(Show(ReadAll(delayed)), Show(expected));
  expected += "\r\n>>A5 A5 \r\n<<41 \r\n>>A2 A2 \r\n<<44 00 00 00 44 ";
  EXPECT_EQ(lib_->AnyLoggedInOnAnotherThread(), 1);
  EXPECT_EQ(Show(ReadAll(delayed)), Show(expected));
  EXPECT_EQ(lib_->SetOutputVoltage(12), 1);
  peer_->Take();
  lib_->Unload();
  lib_.reset();
  expected += "\r\n>>4C 0C 58 \r\n<<41 ";
  EXPECT_EQ(Show(ReadAll(delayed)), Show(expected));
  EXPECT_EQ(Wire(Quiet()), "");
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return BackendLabel(info.param); }
// The ports COM1 to COM9 from the settings file, as the library reports
// them: GetComSettings writes the text and its NUL, at most 11 bytes, and
// nothing after them; COM10 is read as COM1, COMA replaced by COM1.
TEST_P(Conformance, GetComSettingsFitsElevenBytesForEveryPortName) {
  const struct {
    const char* stored;
    const char* reported;
  } cases[] = {{"COM1", "COM1,19200"}, {"COM5", "COM5,19200"}, {"com7", "com7,19200"},
               {"COM9", "COM9,19200"}, {"COM10", "COM1,19200"}, {"COMA", "COM1,19200"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::ofstream(SettingsPath(), std::ios::binary) << "[Settings]\nCOMPort=" << c.stored << "\nBaudrate=19200\n";
    ASSERT_NO_FATAL_FAILURE(Load());
    char s[32];
    std::memset(s, 'x', sizeof s);
    EXPECT_EQ(lib_->GetComSettings(s), 1);
    EXPECT_STREQ(s, c.reported);
    const std::size_t used = std::strlen(c.reported) + 1;
    EXPECT_LE(used, 11u);
    for (std::size_t i = used; i < 16; ++i) EXPECT_EQ(s[i], 'x') << "byte " << i << " was written";
  }
}

INSTANTIATE_TEST_SUITE_P(So, Conformance, ::testing::Values(Backend::kSo), BackendName);
INSTANTIATE_TEST_SUITE_P(Wine, Conformance, ::testing::ValuesIn(WineBackends()), BackendName);
INSTANTIATE_TEST_SUITE_P(Ser2net, Conformance, ::testing::ValuesIn(Ser2netBackends()), BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Conformance);

}  // namespace
}  // namespace conformance
