// talvo --capture FILE: the library's capture switched on for this run
// through its environment, as for any application.
#include <cstdlib>
#include <string>

#include "verbs.h"

namespace talvo_tool {

void SetCaptureEnvironment(const std::string& target, bool append) {
#ifdef _WIN32
  _putenv_s("TALVO_CAPTURE", target.c_str());
  _putenv_s("TALVO_CAPTURE_APPEND", append ? "1" : "0");
#else
  setenv("TALVO_CAPTURE", target.c_str(), 1);
  setenv("TALVO_CAPTURE_APPEND", append ? "1" : "0", 1);
#endif
}

}  // namespace talvo_tool
