// The application side of the conformance tests on 32-bit Windows (run
// under Wine by test_e2e_conformance): it loads tlv32225.dll with
// LoadLibraryA, finds the exports by their plain names, and calls them as
// the lines on its standard input say, one call per line, answering each
// with one line on its standard output.  It uses nothing but talvo.h.
//
//   conformance_agent LIBRARY
//
// Request lines: an export's name and its arguments, blank-separated.
// Texts travel in hexadecimal ("-" for a null pointer); buffers that an
// export fills are given their first bytes the same way, so that what the
// export leaves untouched can be seen.
//
//   Login N | Logout | LoggedIn N | AnyLoggedIn | GetLastTalvoError
//   GetErrorString N | SetLanguage HEX P | GetLanguage | GetComSettings
//   SetComSettings HEX P | GetSwitchSettings | SetOutputVoltage N
//   GetSystemStatus N | GetSelfTestStatus HEX | GetTalvoUserID | SetTalvoUserID HEX
//   GetFirstLowImp3 N V | StartDataInput N | GetSystemID
//   SetOutputBitStream BYTE1 WORD1 WORD2 BYTE2 BITS HEX   (HEX: the block)
//   Thread LINE     the request LINE on a new thread, which then ends
//   Unload          FreeLibrary
//   Exit
//
// Answer lines: the result, then the outputs in hexadecimal.  The first
// line, once the library is loaded, is "ready".
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "talvo.h"

namespace {

#define AGENT_EXPORTS(X)                                                                                     \
  X(Login) X(Logout) X(LoggedIn) X(AnyLoggedIn) X(GetLastTalvoError) X(GetErrorString) X(SetLanguage)      \
  X(GetLanguage) X(GetComSettings) X(SetComSettings) X(GetSwitchSettings) X(SetOutputVoltage)              \
  X(GetSystemStatus) X(GetSelfTestStatus) X(GetTalvoUserID) X(SetTalvoUserID) X(GetFirstLowImp3)          \
  X(StartDataInput) X(GetSystemID) X(SetOutputBitStream)

struct Api {
#define AGENT_MEMBER(name) decltype(&::name) name = nullptr;
  AGENT_EXPORTS(AGENT_MEMBER)
#undef AGENT_MEMBER
};

Api api;
HMODULE module = nullptr;

std::string Hex(const void* p, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s.empty() ? "=" : s;  // "=": empty
}
std::string Hex(const char* s) { return Hex(s, std::strlen(s)); }

std::string Unhex(const std::string& h) {
  std::string s;
  if (h == "=") return s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  return s;
}

// The blank-separated words of a line.
struct Words {
  explicit Words(const std::string& line) {
    std::size_t i = 0;
    while (n < 8) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      const std::size_t j = line.find(' ', i);
      w[n++] = line.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (j == std::string::npos) break;
      i = j;
    }
  }
  int Int(int k) const { return static_cast<int>(std::strtol(w[k].c_str(), nullptr, 0)); }
  std::string w[8];
  int n = 0;
};

std::string Call(const std::string& line) {
  const Words a(line);
  const std::string& f = a.w[0];
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  char second[64];
  std::memset(second, 'x', sizeof second);
  if (f == "Login") return std::to_string(api.Login(a.Int(1)));
  if (f == "Logout") return std::to_string(api.Logout());
  if (f == "LoggedIn") return std::to_string(api.LoggedIn(a.Int(1)));
  if (f == "AnyLoggedIn") return std::to_string(api.AnyLoggedIn());
  if (f == "GetLastTalvoError") return std::to_string(api.GetLastTalvoError());
  if (f == "GetErrorString") {
    const char* text = api.GetErrorString(a.Int(1));
    return text == nullptr ? std::string("0 -") : "1 " + Hex(text);
  }
  if (f == "SetLanguage") {
    const std::string name = Unhex(a.w[1]);
    return std::to_string(api.SetLanguage(a.w[1] == "-" ? nullptr : name.c_str(), a.Int(2)));
  }
  if (f == "GetLanguage") {
    const int r = api.GetLanguage(buffer);
    return std::to_string(r) + " " + Hex(buffer, 13);
  }
  if (f == "GetComSettings") {
    // The first 16 bytes as they are after the call: the text, its NUL and
    // the 'x' filling beyond what the library wrote.
    const int r = api.GetComSettings(buffer);
    return std::to_string(r) + " " + Hex(buffer, 16);
  }
  if (f == "SetComSettings") {
    const std::string s = Unhex(a.w[1]);
    return std::to_string(api.SetComSettings(a.w[1] == "-" ? nullptr : s.c_str(), a.Int(2)));
  }
  if (f == "GetSwitchSettings") {
    const int r = api.GetSwitchSettings(buffer, second);
    buffer[sizeof buffer - 1] = 0;
    second[sizeof second - 1] = 0;
    return std::to_string(r) + " " + Hex(buffer) + " " + Hex(second);
  }
  if (f == "SetOutputVoltage") return std::to_string(api.SetOutputVoltage(a.Int(1)));
  if (f == "GetSystemStatus") {
    int status = a.Int(1);
    const int r = api.GetSystemStatus(&status);
    return std::to_string(r) + " " + std::to_string(status);
  }
  if (f == "GetSelfTestStatus") {
    const std::string initial = Unhex(a.w[1]);
    std::memcpy(buffer, initial.data(), initial.size() < 3 ? initial.size() : 3);
    const int r = api.GetSelfTestStatus(reinterpret_cast<unsigned char*>(buffer));
    return std::to_string(r) + " " + Hex(buffer, 3);
  }
  if (f == "GetTalvoUserID") {
    std::memset(buffer, 0, sizeof buffer);
    const int r = api.GetTalvoUserID(buffer);
    return std::to_string(r) + " " + Hex(buffer);
  }
  if (f == "SetTalvoUserID") {
    const std::string id = Unhex(a.w[1]);
    return std::to_string(api.SetTalvoUserID(id.c_str()));
  }
  if (f == "GetFirstLowImp3") {
    unsigned char value = static_cast<unsigned char>(a.Int(2));
    const int r = api.GetFirstLowImp3(a.Int(1), &value);
    return std::to_string(r) + " " + std::to_string(value);
  }
  if (f == "StartDataInput") return std::to_string(api.StartDataInput(a.Int(1)));
  if (f == "GetSystemID") {
    // The five buffers at their documented sizes, as they are after the call.
    char s[5][21];
    std::memset(s, 'x', sizeof s);
    const int r = api.GetSystemID(s[0], s[1], s[2], s[3], s[4]);
    const std::size_t size[] = {21, 5, 5, 6, 5};
    std::string answer = std::to_string(r);
    for (int i = 0; i < 5; ++i) answer += " " + Hex(s[i], size[i]);
    return answer;
  }
  if (f == "SetOutputBitStream") {
    std::string block = Unhex(a.w[6]);
    BitstreamRecord record{};
    record.Byte1 = static_cast<unsigned char>(a.Int(1));
    record.Word1 = static_cast<unsigned short>(a.Int(2));
    record.Word2 = static_cast<unsigned short>(a.Int(3));
    record.Byte2 = static_cast<unsigned char>(a.Int(4));
    record.BlockSize = static_cast<unsigned short>(a.Int(5));
    record.Data = reinterpret_cast<unsigned char*>(block.data());
    return std::to_string(api.SetOutputBitStream(&record));
  }
  return "? " + f;
}

struct ThreadWork {
  std::string line;
  std::string answer;
};

DWORD WINAPI RunOnThread(LPVOID p) {
  auto* work = static_cast<ThreadWork*>(p);
  work->answer = Call(work->line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::printf("cannot load %s\n", argv[1]);
    return 1;
  }
#define AGENT_FIND(name)                                                                       \
  api.name = reinterpret_cast<decltype(&::name)>(                                              \
      reinterpret_cast<void*>(GetProcAddress(module, #name)));                                 \
  if (api.name == nullptr) {                                                                   \
    std::printf("no export %s\n", #name);                                                      \
    return 1;                                                                                  \
  }
  AGENT_EXPORTS(AGENT_FIND)
#undef AGENT_FIND
  std::printf("ready\n");
  std::fflush(stdout);
  char line[8192];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::string answer;
    if (l == "Exit") break;
    if (l == "Unload") {
      answer = std::to_string(FreeLibrary(module) ? 1 : 0);
      module = nullptr;
      api = Api{};
    } else if (module == nullptr) {
      answer = "? unloaded";
    } else if (l.rfind("Thread ", 0) == 0) {
      ThreadWork work{l.substr(7), ""};
      HANDLE t = CreateThread(nullptr, 0, RunOnThread, &work, 0, nullptr);
      if (t == nullptr) {
        answer = "? thread";
      } else {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        answer = work.answer;
      }
    } else {
      answer = Call(l);
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
