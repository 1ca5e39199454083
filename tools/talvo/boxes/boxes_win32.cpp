// The runner's boxes on Windows: an item is a COM name, COM1 to COM9 (the
// system keeps which device it is), and every child runs on its port for
// that run only (SetComSettings(..., 0), which does not write the settings
// file); the settings file itself is shared and only read.  Prepare only
// reads what Create made, so the set-up threads call it at once unlocked.
#ifdef _WIN32
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "boxes.h"
#include "talvo.h"

namespace talvo_tool {

bool ResolveBoxTarget(const std::string& item, BoxTarget* target, std::string* why) {
  target->item = item;
  std::string up = item;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool com = up.size() >= 4 && up.compare(0, 3, "COM") == 0 &&
                   up.find_first_not_of("0123456789", 3) == std::string::npos && up[3] != '0';
  if (!com) {
    *why = "\"" + item + "\" is no COM name: on Windows the boxes are given as COM1 to COM9";
    return false;
  }
  if (up.size() != 4) {
    *why = item + " is out of the library's reach: it opens COM1 to COM9 (the Device Manager can renumber a port)";
    return false;
  }
  target->port = up;
  return true;
}

bool MakeOwnFolder(const std::string& path, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!std::filesystem::is_directory(path, ec)) {
    *why = ec ? ec.message() : "it is not a folder";
    return false;
  }
  return true;
}

BoxWorkspace::~BoxWorkspace() {
  if (!script_.empty()) DeleteFileA(script_.c_str());
  if (!folder_.empty()) RemoveDirectoryA(folder_.c_str());
}

bool BoxWorkspace::Create(const std::string& script_text, std::string* why) {
  // The first load writes the defaults of missing keys into the shared
  // settings file; done here once, the children find it complete and only
  // read it.
  char settings[32] = {};
  GetComSettings(settings);
  char tmp[MAX_PATH];
  const DWORD n = GetTempPathA(MAX_PATH, tmp);
  if (n == 0 || n >= MAX_PATH) {
    *why = "no folder for temporary files";
    return false;
  }
  for (unsigned k = GetCurrentProcessId(); k < GetCurrentProcessId() + 100; ++k) {
    char name[MAX_PATH + 32];
    std::snprintf(name, sizeof name, "%stalvo-boxes-%u", tmp, k);
    if (CreateDirectoryA(name, nullptr)) {
      folder_ = name;
      script_ = folder_ + "\\script";
      std::ofstream(script_, std::ios::binary) << script_text;
      return true;
    }
  }
  *why = std::string("could not make a folder in ") + tmp;
  return false;
}

bool BoxWorkspace::Prepare(const BoxTarget& target, int, ChildPlan* plan, std::string*) {
  plan->env.clear();
  plan->run_options = {"--port", target.port};
  plan->script = script_;
  return true;
}

}  // namespace talvo_tool
#endif  // _WIN32
