// Child processes of the tool, their standard output and error read line by
// line as they come, for the runner of several boxes (children_posix.cpp,
// children_win32.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talvo_tool {

// Runs `work` once on each of `threads` threads, this one among them, and
// returns when all have returned.  The work is meant to take its items
// from a shared counter: where the system gives fewer threads, those do it
// all the same.  std::thread on POSIX, CreateThread on Windows (whose tool
// chain has no std::thread).
void RunOnThreads(std::size_t threads, const std::function<void()>& work);
// The processors this process may run on (at least 1).
unsigned Processors();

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
  // process plus `env`; its index, or -1 with *why.  With err_file, its
  // standard error goes to that file (made new), whose lines come as kErr
  // events just before its kEnd: one descriptor a child fewer while it runs
  // (POSIX; on Windows it is read through a pipe as it comes all the same).
  // Start may be called from several threads at once (not while Wait runs).
  int Start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            std::string* why, const std::string& err_file = "");
  // Blocks up to timeout_ms for output of any child or the end of one and
  // appends what happened, in order, to *events.  A child's kEnd comes
  // after all of its output.
  void Wait(int timeout_ms, std::vector<ChildEvent>* events);
  // Ends a child at once (its kEnd follows from Wait).
  void Kill(int child);
  // The children whose kEnd has not been given yet.
  int Running() const;

  // Raises the soft limit of open files to the hard one (each child's
  // output is a descriptor while it runs); the soft limit in force after,
  // -1 where the system sets none (Windows).
  static long long RaiseOpenFileLimit();
  // For a call that failed with `error` (an errno value): what to add to its
  // message when it ran out of open files (the limit by its number, how to
  // raise it); "" for any other error, and on Windows.
  static std::string OpenFileLimitNote(int error);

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
