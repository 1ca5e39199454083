// Windows: no pseudo-terminals, so no built-in emulator; the tool talks to
// a box on a COM port.  The settings file is the driver's, in the Windows
// folder.
#ifdef _WIN32
#include <windows.h>

#include "emulate.h"

namespace talvo_tool {

Emulator::~Emulator() { Stop(); }

bool Emulator::Start(const EmulatorConfig&, std::string* why) {
  *why = "--emulate needs a pseudo-terminal for the emulator and is not available on Windows; "
         "connect a box and set its port with talvo settings --port COMn --persist";
  return false;
}

void Emulator::Stop() {}

std::string FindBoxProgram() { return {}; }

std::string SettingsFilePath() {
  char folder[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryA(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "TALVO.INI";
  return std::string(folder) + "\\TALVO.INI";
}

}  // namespace talvo_tool
#endif  // _WIN32
