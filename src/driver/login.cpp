// Login and logout.  A login establishes the link, reads the box's
// self-test result and refuses a box whose self test failed; the login id
// is one process-wide value.  Every device command passes EnsureLoggedIn
// before it sends anything.
#include "driver/driver.h"

namespace tlv {

int Driver::Login(int id) {
  unsigned char self_test[3] = {0, 0, 0};
  void* const kept_cursor = plat.SetCursor(plat.LoadWaitCursor());
  EnsureConfigLoaded();
  LoginId = id;
  ReplyTimeoutMs = timing::kSearchReplyTimeoutMs;
  if (!ConnectLink()) {
    plat.SetCursor(kept_cursor);
    return 0;
  }
  (void)DrainInput();
  ReplyTimeoutMs = timing::kReplyTimeoutMs;
  plat.SetCursor(kept_cursor);

  // A failed exchange leaves the bytes as far as they arrived; its code is
  // replaced by the verdict below.
  (void)GetSelfTestStatus(self_test);
  if (self_test[0] == 0x08 && self_test[1] == 0x24 && self_test[2] == 0x80) return SetErrorCode(TALVO_ERR_SELF_TEST_SUPPLY);
  if (self_test[0] != 0 || self_test[1] != 0 || self_test[2] != 0) return SetErrorCode(TALVO_ERR_SELF_TEST);
  LastError = 0;
  return 1;
}

int Driver::Logout() {
  EnsureConfigLoaded();
  LoginId = 0;
  FlushDelayedLog();
  if (CurrentPort < 0) return 1;
  if (ClosePort(CurrentPort) != 0) {
    SetErrorCode(TALVO_ERR_PORT_CLOSE);
    CurrentPort = -3;  // the slot is free in any case
    return 0;
  }
  CurrentPort = -3;
  return 1;
}

int Driver::LoggedIn(int id) {
  EnsureConfigLoaded();
  if (id == LoginId && LoginId != 0) return ReopenPort();
  return SetErrorCode(TALVO_ERR_NOT_LOGGED_IN);
}

int Driver::AnyLoggedIn() { return LoginId != 0 ? 1 : 0; }

int Driver::EnsureLoggedIn() {
  if (LoginId != 0) return ReopenPort();
  return SetErrorCode(TALVO_ERR_NOT_LOGGED_IN);
}

}  // namespace tlv
