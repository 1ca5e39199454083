// talvo --capture FILE: the library's capture switched on for this run
// through its environment, as for any application.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "verbs.h"

namespace talvo_tool {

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

bool ReplayFailed(const Emulator& emulator, const EmulatorConfig& config) {
  bool replay = false;
  for (const auto& k : config.knobs) replay = replay || k == "--replay";
  if (!replay || emulator.exit_status() == 0) return false;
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
