// An instrument model in a program of its own: one JSON Lines request per
// event on the model's standard input, one answer line each on its
// standard output (docs/instrument.md, protocol version 1).  The box waits
// for an answer at most the time-out; a late answer is recognised by its
// id and dropped when it comes.  A model that has gone (end of its output,
// a write that fails) is no instrument for the rest of the run.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "box/box.h"
#include "box/instrument.h"

namespace talvo_box {
namespace {

using Json = nlohmann::ordered_json;

// Sent as "v" in the hello and compared with the "v" that comes back. Open's error text spells the
// number out, so the two change together.
constexpr int kProtocol = 1;
constexpr uint32_t kHelloTimeoutMs = 10000;  // a model may take a while to start (an interpreter loading)

// The byte channel to the model: a connected socket (POSIX) or two pipes (Windows).
class Channel {
 public:
  ~Channel() { Close(); }

#if defined(_WIN32)
  bool Start(const std::string& command, std::string* error) {
    // TRUE makes both ends of each pipe inheritable, which the model's ends need. The box's own
    // ends lose that again below: if the model held a copy of to_, closing to_ here would not end
    // its input.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &to_, &sa, 0) || !CreatePipe(&from_, &child_out, &sa, 0)) {
      *error = "cannot make the pipes to the model";
      return false;
    }
    SetHandleInformation(to_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable buffer, hence the copy.
    std::string line = command;
    const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The model has its own copies by now. With child_out still open here, ReadFile in the reader
    // thread would not see the end when the model exits.
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (!ok) {
      *error = "cannot start the model: " + command;
      return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    // An anonymous pipe cannot be waited on with a time-out: a thread reads
    // it and hands the bytes over under a lock, with a condition variable
    // the box's wait blocks on.
    reader_ = CreateThread(nullptr, 0, &Channel::ReaderMain, this, 0, nullptr);
    if (reader_ == nullptr) {
      *error = "cannot start the reader of the model's answers";
      return false;
    }
    return true;
  }
  bool Adopt(int, std::string* error) {
    *error = "--instrument-fd is POSIX-only";
    return false;
  }
  bool Send(const std::string& line) {
    DWORD put = 0;
    return to_ != nullptr && WriteFile(to_, line.data(), static_cast<DWORD>(line.size()), &put, nullptr) &&
           put == line.size();
  }
  // Bytes that came within ms: >0 bytes, 0 none in time, -1 the model has gone.
  int Receive(char* buf, size_t n, uint32_t ms) {
    AcquireSRWLockExclusive(&lock_);
    // A single wait, not a loop: a wake-up with nothing queued returns 0, and Ask then works out
    // the time left and calls again.
    if (q_.empty() && !eof_) SleepConditionVariableSRW(&cv_, &lock_, ms, 0);
    int r = 0;
    if (!q_.empty()) {
      // What does not fit in buf stays queued: 5000 bytes waiting and a buffer of 4096 give 4096
      // now and 904 on the next call. The end is reported only once the queue is empty, so last
      // answers are not lost.
      const size_t k = std::min(n, q_.size());
      std::memcpy(buf, q_.data(), k);
      q_.erase(0, k);
      r = static_cast<int>(k);
    } else if (eof_) {
      r = -1;
    }
    ReleaseSRWLockExclusive(&lock_);
    return r;
  }
  // The order matters: ending the input lets the model finish by itself within 2 s, the reader is
  // joined next, and from_ goes last because ReaderMain still reads from it.
  void Close() {
    if (to_ != nullptr) CloseHandle(to_);  // the model sees the end of its input
    to_ = nullptr;
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 2000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
      CloseHandle(process_);
      process_ = nullptr;
    }
    if (reader_ != nullptr) {  // the pipe's far end has closed with the process
      WaitForSingleObject(reader_, INFINITE);
      CloseHandle(reader_);
      reader_ = nullptr;
    }
    if (from_ != nullptr) CloseHandle(from_);
    from_ = nullptr;
  }

 private:
  static DWORD WINAPI ReaderMain(void* self) {
    Channel* c = static_cast<Channel*>(self);
    char b[4096];
    for (;;) {
      DWORD got = 0;
      const BOOL ok = ReadFile(c->from_, b, sizeof b, &got, nullptr);
      // The lock is taken after ReadFile returns, so a reader blocked on a quiet model does not
      // keep Receive from the queue.
      AcquireSRWLockExclusive(&c->lock_);
      if (!ok || got == 0)
        c->eof_ = true;
      else
        c->q_.append(b, got);
      ReleaseSRWLockExclusive(&c->lock_);
      WakeAllConditionVariable(&c->cv_);
      if (!ok || got == 0) return 0;
    }
  }
  // Guards q_ and eof_, which the reader thread and Receive share.
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
  std::string q_;
  bool eof_ = false;
  HANDLE reader_ = nullptr;
  HANDLE to_ = nullptr, from_ = nullptr, process_ = nullptr;
#else
  bool Start(const std::string& command, std::string* error) {
    int sv[2];
    // One socket pair carries both directions. SOCK_CLOEXEC keeps the box's end out of the model
    // across exec, while the copies dup2 makes for standard input and output do not carry the
    // flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      *error = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      *error = std::string("fork: ") + std::strerror(errno);
      close(sv[0]);
      close(sv[1]);
      return false;
    }
    if (pid == 0) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      // _exit leaves the box's stdio buffers and exit handlers, copied by fork, alone. Start has
      // already returned true in the parent, so a command that cannot run shows up as a hello
      // without an answer.
      _exit(127);
    }
    // While the box held this end too, read would not report the end of the stream after the model
    // exits.
    close(sv[1]);
    fd_ = sv[0];
    pid_ = pid;
    return true;
  }
  // Takes over the descriptor: Close will close it. pid_ stays -1, so no process is signalled or
  // waited for. It must be a socket, since Send uses send().
  bool Adopt(int fd, std::string* error) {
    if (fcntl(fd, F_GETFD) < 0) {
      *error = "--instrument-fd " + std::to_string(fd) + " is not open";
      return false;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_ = fd;
    return true;
  }
  bool Send(const std::string& line) {
    size_t put = 0;
    while (put < line.size()) {
      // MSG_NOSIGNAL turns a closed far end into an error return; a SIGPIPE would by default end
      // the box. send may take only part of the line, hence the loop.
      const ssize_t n = send(fd_, line.data() + put, line.size() - put, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += static_cast<size_t>(n);
    }
    return true;
  }
  int Receive(char* buf, size_t n, uint32_t ms) {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(ms));
    // An interrupted wait counts as "nothing yet"; Ask keeps the deadline and calls again.
    if (r == 0 || (r < 0 && errno == EINTR)) return 0;
    if (r < 0) return -1;
    const ssize_t got = read(fd_, buf, n);
    return got > 0 ? static_cast<int>(got) : -1;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      // The model sees the end of its input; one that stays is stopped.
      kill(pid_, SIGTERM);
      int status = 0;
      // Reaps the child so that no zombie stays behind, trying again when a signal interrupts the
      // wait.
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
#endif
};

// Character i is bit i, in index order: four bits 1, 0, 1, 1 become "1011".
std::string BitsText(const TransferEvent& e) {
  std::string s(e.out_bits, '0');
  for (uint32_t i = 0; i < e.out_bits; ++i)
    if (e.Bit(i) != 0) s[i] = '1';
  return s;
}

// Turns each box event into one blocking round trip: Request builds the JSON, Ask sends it and
// waits, and the override copies out the fields it can use. Open has to succeed first. When Ask
// fails, the caller's answer structure is left as it was.
class External final : public Instrument {
 public:
  explicit External(ExternalOptions x) : x_(std::move(x)) {}

  bool Open(std::string* error) {
    // A descriptor of 0 or more takes precedence over the command.
    const bool ok = x_.fd >= 0 ? ch_.Adopt(x_.fd, error) : ch_.Start(x_.command, error);
    if (!ok) return false;
    // Id 0 belongs to the hello alone, as Request counts up from 1.
    Json hello = {{"v", kProtocol}, {"id", 0}, {"event", "hello"}, {"sockets", 2}};
    Json answer;
    if (!Ask(hello, kHelloTimeoutMs, &answer)) {
      *error = "the instrument model did not answer its hello";
      return false;
    }
    if (!answer.contains("v") || answer["v"] != kProtocol) {
      *error = "the instrument model speaks another protocol version (this box speaks 1)";
      return false;
    }
    return true;
  }

  // Nothing in the answer is used, but the box still waits for it, up to the time-out, before it
  // goes on.
  void Power(int socket, uint64_t t_us, bool on) override {
    Json r = Request("power", socket, t_us);
    r["on"] = on;
    Json a;
    Ask(r, x_.timeout_ms, &a);
  }

  void Transfer(const TransferEvent& e, TransferAnswer* a) override {
    Json r = Request("transfer", e.socket, e.t_us);
    r["bit_us"] = e.bit_us;
    r["com_spec"] = e.com_spec;
    // null means the event has no output, which differs from an empty string, an output of zero
    // bits. "awaited" makes the same distinction for input.
    r["sent"] = e.output ? Json(BitsText(e)) : Json(nullptr);
    r["awaited"] = e.input ? Json(e.in_bits) : Json(nullptr);
    r["timeout_us"] = e.timeout_us;
    Json ans;
    if (!Ask(r, x_.timeout_ms, &ans) || !e.input) return;
    const auto bits = ans.find("bits");
    if (bits == ans.end() || !bits->is_string()) return;
    const std::string& s = bits->get_ref<const std::string&>();
    a->answered = true;
    a->delay_us = Number(ans, "delay_us", 0);
    // Surplus characters are ignored, a short string gives fewer bits, and anything but '1' counts
    // as 0. With in_bits 4, "10110" appends 1, 0, 1, 1.
    for (size_t i = 0; i < s.size() && i < e.in_bits; ++i) a->bits->AppendBit(s[i] == '1' ? 1 : 0);
  }

  void Iic(const IicEvent& e, IicAnswer* a) override {
    Json r = Request("iic", e.socket, e.t_us);
    r["stop_us"] = e.stop_us;
    r["device"] = e.device;
    if (e.read) {
      r["op"] = "read";
      r["count"] = e.read_n;
    } else {
      r["op"] = "write";
      // Goes out as an array of numbers: bytes 0x12 and 0xA0 become [18,160].
      r["bytes"] = std::vector<uint8_t>(e.write, e.write + e.write_n);
      r["address_bytes"] = e.address_bytes;
    }
    Json ans;
    if (!Ask(r, x_.timeout_ms, &ans)) return;
    a->acked = Number(ans, "ack", 0);
    a->stretch_us = Number(ans, "stretch_us", 0);
    if (e.read) {
      const auto bytes = ans.find("bytes");
      if (bytes != ans.end() && bytes->is_array()) {
        uint32_t n = 0;
        for (const Json& b : *bytes) {
          // The bound keeps a->data from being overrun, and the first element that is not an
          // unsigned number ends the list. With read_n 2, [16,32,48] stores 16 and 32 and read_got
          // is 2; [16,"x"] gives 1.
          if (n == e.read_n || !b.is_number_unsigned()) break;
          a->data[n++] = static_cast<uint8_t>(b.get<uint32_t>());
        }
        a->read_got = n;
      }
    }
  }

  void Bitstream(const BitstreamEvent& e) override {
    Json r = Request("bitstream", e.socket, e.t_us);
    r["pin"] = BitstreamPinName(e.pin);
    r["timing"] = e.timing;
    r["div1"] = e.div1;
    r["op"] = e.op;
    Json header = Json::array();
    for (uint32_t i = 0; i < e.header_n; ++i) header.push_back(e.header[i]);
    r["header"] = header;
    // The same text form as BitsText: character i is bit i.
    std::string bits(e.bits, '0');
    for (uint32_t i = 0; i < e.bits; ++i)
      if (e.Bit(i) != 0) bits[i] = '1';
    r["bits"] = bits;
    Json a;
    Ask(r, x_.timeout_ms, &a);
  }

  bool Measure(int socket, uint64_t t_us, Quantity q, uint32_t box_value, uint32_t* value) override {
    Json r = Request("measure", socket, t_us);
    r["what"] = QuantityName(q);
    r["box_value"] = box_value;
    Json ans;
    if (!Ask(r, x_.timeout_ms, &ans)) return false;
    const auto v = ans.find("value");
    // A missing, negative, fractional or textual value counts as no measurement, and *value is not
    // touched.
    if (v == ans.end() || !v->is_number_unsigned()) return false;
    *value = v->get<uint32_t>();
    return true;
  }

 private:
  // A missing key and a value such as -5, 2.5 or "7" all give dflt.
  static uint32_t Number(const Json& j, const char* key, uint32_t dflt) {
    const auto v = j.find(key);
    return v != j.end() && v->is_number_unsigned() ? v->get<uint32_t>() : dflt;
  }

  Json Request(const char* event, int socket, uint64_t t_us) {
    return Json{{"id", ++next_id_}, {"event", event}, {"socket", socket}, {"t_us", t_us}};
  }

  void Note(const std::string& s) {
    if (x_.note) x_.note(s);
  }

  // Sends the request and waits for the answer with its id.  False: no
  // answer (the model has gone, was late, or said something unreadable).
  bool Ask(const Json& request, uint32_t timeout_ms, Json* answer) {
    if (dead_) return false;
    // dump() without indentation yields one line and escapes newlines inside strings, so the "\n"
    // added on sending is the only one and marks the end of the request.
    const std::string line = request.dump();
    Note("> " + line);
    if (!ch_.Send(line + "\n")) return Gone("its input is closed");
    const uint64_t id = request["id"].get<uint64_t>();
    // The time-out starts once the request is written, on a clock that changes to the system time
    // do not move.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Buffered text is searched before any wait or deadline check, because one read may bring
      // several lines or only part of one.
      const size_t nl = in_.find('\n');
      if (nl != std::string::npos) {
        const std::string text = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        // Exceptions are off: bad text gives a discarded value, which is noted and skipped while
        // the wait goes on.
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("id") || !j["id"].is_number_unsigned()) {
          Note("! not an answer: " + text);
          continue;
        }
        // If request 7 timed out and its answer comes while 8 is waiting, it is dropped here and 8
        // keeps its own deadline.
        if (j["id"].get<uint64_t>() != id) continue;  // a late answer to an earlier request
        Note("< " + text);
        *answer = std::move(j);
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) {
        Note("! no answer within " + std::to_string(timeout_ms) + " ms: no instrument for this event");
        return false;
      }
      // The cast rounds down, so 1 is added: 0.4 ms left waits 1 ms instead of spinning on a wait
      // of 0, and 12.7 ms waits 13.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
      char buf[4096];
      const int got = ch_.Receive(buf, sizeof buf, static_cast<uint32_t>(left));
      if (got < 0) return Gone("its output has ended");
      in_.append(buf, static_cast<size_t>(got));
    }
  }

  // Returns false so that Ask can return it directly. dead_ is not cleared again, so later calls
  // to Ask fail at once without sending.
  bool Gone(const char* why) {
    dead_ = true;
    Note(std::string("! the instrument model has gone (") + why + "): no instrument from now on");
    return false;
  }

  ExternalOptions x_;
  Channel ch_;
  // Received bytes not yet consumed as whole lines; they are kept from one Ask to the next.
  std::string in_;
  uint64_t next_id_ = 0;
  bool dead_ = false;
};

}  // namespace

// Returns null with *error set when the start or the hello fails; destroying m then closes the
// channel and, for a started model, its process.
std::shared_ptr<Instrument> StartExternal(const ExternalOptions& x, std::string* error) {
  auto m = std::make_shared<External>(x);
  if (!m->Open(error)) return nullptr;
  return m;
}

}  // namespace talvo_box
