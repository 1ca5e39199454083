// `talvo doctor`: one line per check of the setting-up, the port and the
// box, each passed (✔), a warning (!) or a failure (✘), with what to do for
// each warning and failure.  The checks are one table (doctor.cpp); the
// port's checks differ by host (doctor_posix.cpp, doctor_win32.cpp).  The
// box is asked with reading commands only: nothing that changes a supply,
// a line or the user id.
#pragma once

#include <string>
#include <vector>

#include "tool.h"

namespace talvo_tool {

enum class Mark { kPass, kWarn, kFail, kSkip };

struct CheckResult {
  Mark mark = Mark::kPass;
  std::string text;  // what was found
  std::string fix;   // what to do, for a warning or a failure
};

inline CheckResult Pass(std::string text) { return {Mark::kPass, std::move(text), ""}; }
inline CheckResult Warn(std::string text, std::string fix) { return {Mark::kWarn, std::move(text), std::move(fix)}; }
inline CheckResult Fail(std::string text, std::string fix) { return {Mark::kFail, std::move(text), std::move(fix)}; }
inline CheckResult Skip(std::string text) { return {Mark::kSkip, std::move(text), ""}; }

// What the checks learn and share while they run, in the table's order.
struct DoctorRun {
  Context* ctx = nullptr;
  std::string settings;  // the settings file
  bool settings_existed = true;  // before the doctor's first call (which makes one)
  std::string port;      // the COM name checked ("COM1")
  bool port_given = false;  // --port
  bool port_unusable = false;  // a port check failed: the box is not tried
  bool network = false;    // the port leads to the network
  bool capture_ours = false;  // the doctor captures the session itself
  std::string capture;     // the capture file, "" when none
  bool logged_in = false;
  int rate = 0;            // the rate in use after the login
  long long login_ms = -1;
  std::vector<long long> reply_us;  // of the timed commands
  int line_error = 0;     // a line error code a call failed with
};

// One row of the checks: its section, its name in the listing and in the
// JSON, and the function that makes it.
struct DoctorCheck {
  const char* section;
  const char* name;
  CheckResult (*run)(DoctorRun& run);
};

// The port's rows of this host (doctor_posix.cpp, doctor_win32.cpp).
const std::vector<DoctorCheck>& PortCheckTable();

}  // namespace talvo_tool
