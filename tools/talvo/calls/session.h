// Calls into the library on behalf of the subcommands: by the export table,
// with the waiting line for long calls, and with every failure reported as
// the export, its code and the code's text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exports.h"
#include "json.h"

namespace talvo_tool {

struct Failure {
  std::string name;
  int code = 0;
  std::string text;
  std::string reason;  // why the port cannot be used (codes 202, 203), "" otherwise
  // What made the call fail when it was not the box (a replayed capture
  // that the calls stopped following); said before the code, and it is the
  // reason.
  std::string cause;
};

// The text of a code from the language file in use, with the library's
// CR LF line breaks as plain newlines.
std::string ErrorText(int code);

class Session {
 public:
  // Calls one export.  Success: true, with its outputs in *out.  Failure:
  // false, the export, code and text printed on standard error (unless
  // `quiet`) and kept in `failure`.
  bool Call(const ExportDef& e, const std::vector<Arg>& args, std::vector<Output>* out, long long* result = nullptr);
  // The same by name, with the arguments as words; a usage error is
  // printed and counts as a failure with code -1.
  bool Call(std::string_view name, const std::vector<std::string>& words = {}, std::vector<Output>* out = nullptr,
            long long* result = nullptr);

  // Logs in with `id` unless somebody is logged in already.
  bool EnsureLogin(int id);
  // Logs out when logged in; quietly when `quiet`.
  void LogoutIfNeeded();

  bool quiet = false;
  // Asked after a failed call for its cause outside the library ("" for
  // none): a replaying emulator's first difference.
  std::function<std::string()> cause_of_failure;
  Failure failure;
  bool failed = false;
  // What the library's initial time-out is, as far as the calls made here
  // have set it (it lengthens some waits).
  unsigned initial_timeout_ms = 0;
};

// What SetComSettings accepts, said with its refusal (217).
inline constexpr char kComSettingsAccepted[] =
    "the settings are COMn,RATE: a port COM1 to COM9 (exactly four characters) and a rate of 19200, 9600, 4800, "
    "2400 or 1200, e.g. COM3,9600";

// Prints a failure on standard error in the tool's form.
void PrintFailure(const Failure& f);
Json FailureJson(const Failure& f);
Json OutputsJson(const std::vector<Output>& out);

}  // namespace talvo_tool
