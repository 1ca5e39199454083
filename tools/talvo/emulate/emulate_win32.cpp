// Windows: the built-in emulator is talvo-box.exe (beside talvo.exe) on a
// TCP port of 127.0.0.1, by RFC 2217.  The driver reads its settings file
// from the Windows folder only, so the emulator is reached through one
// [Ports] key lent to it for the run - COM4 down to COM1, the first without
// a key of its own (else COM4) - and the driver's port is set to that COM
// name in memory only (SetComSettings without persisting); the key gets
// back its old value, or goes, when the run ends.  The diagnostic log of
// --log (and the demo's) is lent the same way: DXLOG, HEXLOG and
// DELAYEDLOG of [Settings] for the run, read by the driver when it first
// reads its settings, which is after Start.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulate.h"
#include "talvo.h"

namespace talvo_tool {

namespace {

Emulator* g_running = nullptr;

BOOL WINAPI OnControl(DWORD) {
  if (g_running != nullptr) g_running->Stop();
  return FALSE;  // and the tool ends as it would have
}

std::string SelfDir() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string s(path, n);
  const size_t cut = s.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : s.substr(0, cut);
}

bool IsFile(const std::string& p) {
  const DWORD a = GetFileAttributesA(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string Quoted(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string q = "\"";
  for (char c : a) q += c == '"' ? std::string("\\\"") : std::string(1, c);
  return q + "\"";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr char kNoKey[] = "\x01";  // a value no key has: the key is missing

}  // namespace

Emulator::~Emulator() { Stop(); }

bool Emulator::Start(const EmulatorConfig& config, std::string* why) {
  const std::string program = config.program.empty() ? FindBoxProgram() : config.program;
  if (program.empty() || !IsFile(program)) {
    *why = "the emulator talvo-box.exe was not found (looked beside talvo.exe; give --emulator PATH)";
    return false;
  }
  char temp[MAX_PATH] = {};
  if (GetTempPathA(MAX_PATH, temp) == 0) {
    *why = "no temporary folder";
    return false;
  }
  char name[64];
  std::snprintf(name, sizeof name, "talvo-%lu-%lu", GetCurrentProcessId(), GetTickCount());
  dir_ = std::string(temp) + name;
  if (!CreateDirectoryA(dir_.c_str(), nullptr)) {
    *why = "cannot make the folder " + dir_;
    return false;
  }
  const std::string out = dir_ + "\\talvo-box.out";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE out_file = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE null_in =
      CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (out_file == INVALID_HANDLE_VALUE) {
    *why = "cannot write " + out;
    return false;
  }
  std::string command = Quoted(program);
  command.append(" --listen 127.0.0.1:0");
  for (const std::string& k : config.knobs) {
    command.push_back(' ');
    command.append(Quoted(k));
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = out_file;
  si.hStdError = config.show_box ? GetStdHandle(STD_ERROR_HANDLE) : out_file;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &si, &pi);
  CloseHandle(out_file);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!started) {
    *why = "cannot start " + program;
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  // The box ends with the tool whatever way the tool ends.
  job_ = CreateJobObjectA(nullptr, nullptr);
  if (job_ != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(job_, process_);
  }
  g_running = this;
  SetConsoleCtrlHandler(OnControl, TRUE);

  const DWORD start = GetTickCount();
  for (;;) {
    const std::string text = ReadAll(out);
    if (talvo_box::ReadyLine ready; talvo_box::FindReadyLine(text, &ready)) {
      device_ = link_ = ready.link;  // the URL it listens at
      break;
    }
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      *why = "the emulator ended before it was ready: " + text;
      Stop();
      return false;
    }
    if (GetTickCount() - start > 10000) {
      *why = "the emulator did not become ready within 10 s: " + text;
      Stop();
      return false;
    }
    Sleep(10);
  }

  ini_ = SettingsFilePath();
  std::string com = "COM4";
  for (int n = 4; n >= 1; --n) {
    char key[8], value[8];
    std::snprintf(key, sizeof key, "COM%d", n);
    GetPrivateProfileStringA("Ports", key, kNoKey, value, sizeof value, ini_.c_str());
    if (std::strcmp(value, kNoKey) == 0) {
      com = key;
      break;
    }
  }
  log_ = config.log_file;
  if (log_.empty() && config.log_in_folder) log_ = dir_ + "\\traffic.log";
  const bool lent =
      Lend("Ports", com, device_) &&
      (log_.empty() || (Lend("Settings", "DXLOG", log_) && Lend("Settings", "HEXLOG", config.hex_log ? "1" : "0") &&
                        Lend("Settings", "DELAYEDLOG", config.delayed_log ? "1" : "0")));
  if (!lent) {
    *why = "cannot write " + ini_;
    Stop();
    return false;
  }
  const std::string settings = com + ",19200";
  if (!SetComSettings(settings.c_str(), 0)) {
    *why = "the driver did not take the port " + settings;
    Stop();
    return false;
  }
  return true;
}

// Writes key of section in the settings file for the run, noting the
// value it had.
bool Emulator::Lend(const char* section, const std::string& key, const std::string& value) {
  char old[512] = {};
  GetPrivateProfileStringA(section, key.c_str(), kNoKey, old, sizeof old, ini_.c_str());
  LentKey k{section, key, old, std::strcmp(old, kNoKey) != 0};
  if (!k.had) k.old.clear();
  if (!WritePrivateProfileStringA(section, key.c_str(), value.c_str(), ini_.c_str())) return false;
  lent_.push_back(k);
  return true;
}

std::string Emulator::OutputSoFar() const { return dir_.empty() ? output_ : ReadAll(dir_ + "\\talvo-box.out"); }

void Emulator::Stop() {
  if (g_running == this) g_running = nullptr;
  for (auto k = lent_.rbegin(); k != lent_.rend(); ++k) {
    WritePrivateProfileStringA(k->section.c_str(), k->key.c_str(), k->had ? k->old.c_str() : nullptr, ini_.c_str());
    // A section that only the lent keys made goes with them.
    char keys[8] = {};
    if (GetPrivateProfileStringA(k->section.c_str(), nullptr, "", keys, sizeof keys, ini_.c_str()) == 0)
      WritePrivateProfileStringA(k->section.c_str(), nullptr, nullptr, ini_.c_str());
  }
  lent_.clear();
  if (process_ != nullptr) {
    TerminateProcess(static_cast<HANDLE>(process_), 0);
    WaitForSingleObject(static_cast<HANDLE>(process_), 3000);
    CloseHandle(static_cast<HANDLE>(process_));
    process_ = nullptr;
  }
  if (job_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(job_));
    job_ = nullptr;
  }
  if (!dir_.empty()) {
    DeleteFileA((dir_ + "\\talvo-box.out").c_str());
    if (log_ == dir_ + "\\traffic.log") DeleteFileA(log_.c_str());
    RemoveDirectoryA(dir_.c_str());
    dir_.clear();
  }
}

std::string FindBoxProgram() {
  char env[MAX_PATH] = {};
  if (GetEnvironmentVariableA("TALVO_BOX", env, MAX_PATH) > 0) return env;
  const std::string beside = SelfDir() + "\\talvo-box.exe";
  return IsFile(beside) ? beside : std::string();
}

std::string SettingsFilePath() {
  char folder[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryA(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "TALVO.INI";
  return std::string(folder) + "\\TALVO.INI";
}

}  // namespace talvo_tool
#endif  // _WIN32
