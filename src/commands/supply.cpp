// Supply, voltage and line configuration: the one export of the family that
// does more than run its command row (src/driver/exports.list gives the rows;
// every value passes through unscaled, as the byte or word the box takes or
// gives).
#include "command_rows.h"

namespace tlv {

namespace {

constexpr char kNonSecureText[] = "TALVO enters non secure mode. Only insert HIs designed for this module.";
constexpr char kNonSecureCaption[] = "WARNING";

}  // namespace

int Driver::DisableAllTimeouts(int disable) {
  // The warning comes before the login check, so it is shown also when
  // nobody is logged in; it is shown at most once per process.
  if (NonSecureWarningPending != 0 && disable != 0) {
    NonSecureWarningPending = 0;
    (void)plat.MessageBox(kNonSecureText, kNonSecureCaption);
  }
  const intptr_t args[] = {disable};
  return RunCommand(rows::DisableAllTimeouts, args);
}

}  // namespace tlv
