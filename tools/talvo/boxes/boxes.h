// What the runner of several boxes (`talvo run --boxes`, boxes.cpp) needs of
// its platform: which port and device an item of the box list names, and
// how a child process is set up to reach that box alone
// (boxes_posix.cpp: a settings folder of its own; boxes_win32.cpp: the
// port for that run only).
#pragma once

#include <string>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <map>
#include <mutex>  // none in the Windows tool chain, whose Prepare changes nothing shared
#endif

namespace talvo_tool {

struct BoxTarget {
  std::string item;    // as the list gave it: "COM5", "/dev/ttyUSB0", "ttyUSB1"
  std::string port;    // the COM name the child uses ("COM1" to "COM9")
  std::string device;  // the device behind it, "" where the system keeps that (Windows)
};

// An item of the list, or false with *why ("COM10 is out of reach", ...).
bool ResolveBoxTarget(const std::string& item, BoxTarget* target, std::string* why);

struct ChildPlan {
  std::vector<std::string> run_options;                  // options for the child's `run`
  std::vector<std::pair<std::string, std::string>> env;  // its environment on top of ours
  std::string script;                                    // the script file it runs
  std::string err_file;                                  // where its standard error goes ("": read as it comes)
};

// Makes the folder path and those above it that are missing, each for the
// user alone (POSIX: mode 0700 whatever the umask; Windows: the access the
// folder above gives); an existing folder is left as it is.  False with
// *why when path is not a folder at the end.
bool MakeOwnFolder(const std::string& path, std::string* why);

// A folder for the runner's files (removed by the destructor), and the
// set-up of child `index`.
class BoxWorkspace {
 public:
  BoxWorkspace() = default;
  ~BoxWorkspace();
  BoxWorkspace(const BoxWorkspace&) = delete;
  BoxWorkspace& operator=(const BoxWorkspace&) = delete;

  // Makes the folder and stores the script text in it.
  bool Create(const std::string& script_text, std::string* why);
  // May be called for several boxes at once, from threads of their own.
  bool Prepare(const BoxTarget& target, int index, ChildPlan* plan, std::string* why);
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_, script_;
#ifndef _WIN32
  // The settings of a box on each COM name, with its device to put in,
  // made once from the user's settings (under the lock).
  std::mutex lock_;
  std::map<std::string, std::string> settings_of_port_;
#endif
};

}  // namespace talvo_tool
