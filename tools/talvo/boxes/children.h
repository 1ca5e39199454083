// Child processes of the tool, their standard output and error read line by
// line as they come, for the runner of several boxes (children_posix.cpp,
// children_win32.cpp).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talvo_tool {

struct ChildEvent {
  enum class Kind { kOut, kErr, kEnd } kind = Kind::kOut;
  int child = 0;
  std::string line;   // kOut, kErr: one line without its line end
  int exit_code = 0;  // kEnd: the exit status, or -1 when a signal ended it
  int signal = 0;     // kEnd: that signal
};

class Children {
 public:
  Children();
  ~Children();  // stops every child still running
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Starts `argv` (argv[0] the program) with the environment of this
  // process plus `env`; its index, or -1 with *why.
  int Start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            std::string* why);
  // Blocks up to timeout_ms for output of any child or the end of one and
  // appends what happened, in order, to *events.  A child's kEnd comes
  // after all of its output.
  void Wait(int timeout_ms, std::vector<ChildEvent>* events);
  // Ends a child at once (its kEnd follows from Wait).
  void Kill(int child);
  // The children whose kEnd has not been given yet.
  int Running() const;

  // The path of this program, to start it again.
  static std::string SelfPath();
  // Whether an interrupt (Ctrl-C, SIGTERM, SIGHUP) came while this object
  // lived; it then no longer ends this process, so that the caller can stop
  // the children, report and clean up.
  static bool Interrupted();

  struct Impl;  // the platform's records (its reader threads reach it on Windows)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvo_tool
