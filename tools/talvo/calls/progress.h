// The waiting line: while a long call into the library runs, a line on
// standard error tells what is being waited for and how long it has taken
// against its limit.  It is shown only when standard error is a terminal,
// and it is erased when the call returns.
#pragma once

#include <string>

namespace talvo_tool {

class Progress {
 public:
  // Whether waits are shown at all: standard error is a terminal and the
  // user did not turn it off.
  static void Configure(bool allowed);
  static bool Active();

  // Shows `what` with the time passed against limit_ms until the guard ends.
  class Scope {
   public:
    Scope(const std::string& what, unsigned limit_ms);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool on_ = false;
  };
};

}  // namespace talvo_tool
