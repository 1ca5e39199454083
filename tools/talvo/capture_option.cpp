// talvo --capture FILE: the library's capture switched on for this run
// through its environment, as for any application.
#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "verbs.h"

namespace talvo_tool {

std::string CaptureRefusal(const std::string& target, bool append) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(target);
  const fs::file_status st = fs::symlink_status(path, ec);
  const std::string named = "cannot capture into " + target + ": ";
  if (fs::is_symlink(st)) return named + "it is a symbolic link (a capture is never written through one)";
  if (fs::is_directory(st)) return "";  // one file per process; the library says if it cannot make one
  if (fs::exists(st)) {
    if (!append) return named + "the file exists (--capture-append adds to it)";
    if (!fs::is_regular_file(st)) return named + "it is not a regular file";
    return "";
  }
  // Made and removed again as the library will make it: what the system
  // says to that is what the library would meet.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
#ifdef _WIN32
  const HANDLE h = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return "";
  }
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return named + "the file exists (--capture-append adds to it)";
  if (e == ERROR_PATH_NOT_FOUND) return named + "its folder " + folder.string() + " does not exist";
  if (e == ERROR_ACCESS_DENIED) return named + "its folder " + folder.string() + " cannot be written";
  return named + "it cannot be made (error " + std::to_string(e) + ")";
#else
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    unlink(target.c_str());
    return "";
  }
  const int e = errno;
  if (e == EEXIST) return named + "the file exists (--capture-append adds to it)";
  if (e == ENOENT || e == ENOTDIR) return named + "its folder " + folder.string() + " does not exist";
  if (e == EACCES || e == EPERM || e == EROFS) return named + "its folder " + folder.string() + " cannot be written";
  return named + std::strerror(e);
#endif
}

void SetCaptureEnvironment(const std::string& target, bool append) {
#ifdef _WIN32
  // The DLL reads the system's copy of the environment.
  SetEnvironmentVariableA("TALVO_CAPTURE", target.c_str());
  SetEnvironmentVariableA("TALVO_CAPTURE_APPEND", append ? "1" : "0");
#else
  setenv("TALVO_CAPTURE", target.c_str(), 1);
  setenv("TALVO_CAPTURE_APPEND", append ? "1" : "0", 1);
#endif
}

bool Replaying(const EmulatorConfig& config) {
  bool replay = false;
  for (const auto& k : config.knobs) replay = replay || k == "--replay";
  return replay;
}

std::string ReplayDifference(const std::string& box_output) {
  // The replay's report of its first difference is one line:
  // "talvo-box: replay: frame N ...: expected HEX, came HEX".
  constexpr char kHead[] = "talvo-box: replay: frame ";
  size_t p = 0;
  while (p < box_output.size()) {
    size_t e = box_output.find('\n', p);
    if (e == std::string::npos) e = box_output.size();
    const std::string line = box_output.substr(p, e - p);
    if (line.rfind(kHead, 0) == 0 && line.find(": expected ") != std::string::npos)
      return "the calls left the replayed capture: " + line.substr(sizeof "talvo-box: replay: " - 1);
    p = e + 1;
  }
  return "";
}

bool ReplayFailed(const Emulator& emulator, const EmulatorConfig& config, bool said_already) {
  if (!Replaying(config) || emulator.exit_status() == 0) return false;
  if (said_already) return true;
  // The replay's own lines of what the box wrote.
  const std::string& out = emulator.output();
  size_t p = 0;
  bool said = false;
  while (p < out.size()) {
    size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    const std::string line = out.substr(p, e - p);
    if (line.rfind("talvo-box: ", 0) == 0) {
      std::fprintf(stderr, "talvo: the emulator's %s\n", line.substr(11).c_str());
      said = true;
    }
    p = e + 1;
  }
  if (!said) std::fprintf(stderr, "talvo: the replaying emulator ended with status %d\n", emulator.exit_status());
  return true;
}

}  // namespace talvo_tool
