// Opening the configured port through a switch library, the line settings
// of the open port, confirming the port before every device command, the
// ping, and the two port-locking exports.
//
// The driver never opens a serial port itself: the relay library opens it
// when no switch is configured, the switch selector library when the
// settings name an internal or external switch.  Both hand back a plain
// port handle, or -1 with a last-error value; a few of those values carry
// a meaning of their own (port already in place, or a reason that maps to
// one of the driver's error codes).
#include <cstring>

#include "driver/driver.h"

namespace tlv {

namespace {

// Whether the switch mode is "NONE", in any case: the four letters at
// once (clearing bit 5 makes a lower-case letter upper-case, and only 'n',
// 'o', 'e' and their capitals give these letters), then the terminator.
// Asked before every command.
bool NoSwitch(const char (&mode)[5]) {
  uint32_t word = 0, none = 0;
  std::memcpy(&word, mode, 4);
  std::memcpy(&none, "NONE", 4);
  return (word & 0xDFDFDFDFu) == none && mode[4] == 0;
}

// The slot of the configured port: "COM1" is slot 0, "COM9" slot 8.
int SlotOf(const char* port_name) { return port_name[3] - kFirstPortDigit; }

}  // namespace

Handle Driver::OpenConfiguredPort(int final_flag, uint32_t* open_code) {
  Handle h;
  if (NoSwitch(SwitchMode)) {
    h = OnRoute([&](auto& r) {
      return r.SwitchCreateFile(PortName, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, SwitchOutput, final_flag);
    });
  } else {
    h = route->DvSwitchCreateFile(PortName, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, SwitchOutput,
                                 SwitchMode, final_flag);
  }
  // The reason of a failed open is read at once, before anything else can
  // overwrite the thread's last error.
  if (open_code != nullptr) *open_code = (h == kInvalidHandle) ? plat.GetLastError() : 0;
  return h;
}

int Driver::ApplyPortSettings() {
  LastError = 0;
  if (CurrentPort < 0) {
    uint32_t code = 0;
    const Handle h = OpenConfiguredPort(1, &code);
    if (h == kInvalidHandle) {
      switch (code) {
        case kOpenBadSettings: return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);
        case kOpenNoAnswer: return SetErrorCode(TALVO_ERR_NO_REPLY);
        case kOpenSendFailed: return SetErrorCode(MapCommError(route->DvGetCommError(), TALVO_ERR_SEND_FAILED));
        case kOpenSetupFailed: return SetErrorCode(TALVO_ERR_PORT_SETUP);
        case kOpenDefinitionFailed: return SetErrorCode(TALVO_ERR_PORT_DEFINITION);
        case kOpenLineError: return SetErrorCode(MapCommError(route->DvGetCommError(), TALVO_ERR_REPLY_LINE_ERROR));
        default: return SetErrorCode(TALVO_ERR_PORT_OPEN);  // "port in place" included: nothing is open here
      }
    }
    CurrentPort = SlotOf(PortName);
    SetPortSlot(CurrentPort, h);

    CommTimeouts timeouts = kNoWaitTimeouts;  // the port is handed a copy
    if (!route->SetCommTimeouts(h, &timeouts)) return SetErrorCode(TALVO_ERR_PORT_SETUP);

    // "COMn:9600,n,8,1"; the rate is replaced below.
    char definition[24];
    size_t n = 0;
    while (n < sizeof PortName - 1 && PortName[n] != 0) ++n;
    std::memcpy(definition, PortName, n);
    std::memcpy(definition + n, ":9600,n,8,1", sizeof ":9600,n,8,1");
    std::memset(&PortDcb, 0, sizeof PortDcb);
    if (!route->BuildCommDCB(definition, &PortDcb)) return SetErrorCode(TALVO_ERR_PORT_DEFINITION);
    dcb::SetRtsControl(PortDcb, dcb::kRtsControlDisable);
    dcb::SetDtrControl(PortDcb, dcb::kDtrControlEnable);
  }
  if (BaudIndex <= 4) PortDcb.BaudRate = kRates[BaudIndex];
  if (ApplyPortState(&PortDcb) < 0) return SetErrorCode(TALVO_ERR_PORT_SETUP);
  return 1;
}

int Driver::ReopenPort() {
  uint32_t code = 0;
  const Handle h = OpenConfiguredPort(0, &code);
  if (h == kInvalidHandle) {
    if (code == kOpenPortInPlace) return 1;  // the open port stays in use, untouched
    CurrentPort = -3;
    if (code >= kOpenCodeFirst && code <= kOpenCodeLast) return ApplyPortSettings();
    return SetErrorCode(TALVO_ERR_PORT_OPEN);
  }
  // A new handle for the configured port: it replaces the one in the slot,
  // with the line settings the port had.
  CurrentPort = SlotOf(PortName);
  SetPortSlot(CurrentPort, h);
  CommTimeouts timeouts = kNoWaitTimeouts;
  if (!route->SetCommTimeouts(h, &timeouts)) return SetErrorCode(TALVO_ERR_PORT_SETUP);
  if (ApplyPortState(&PortDcb) < 0) return SetErrorCode(TALVO_ERR_PORT_SETUP);
  (void)CheckLink();  // a failure only leaves its code in LastError
  return 1;
}

int Driver::PingBox() { return BeginCommand(165) && EndCommand() && ExpectAck(); }

int Driver::CheckLink() {
  if (PingBox()) return 1;
  // A box that refuses the ping with its code 52 is there and listening.
  return LastError == TALVO_BOX_BUSY ? 1 : 0;
}

int Driver::LockComPort() {
  if (IsWin32s()) return 1;
  EnsureConfigLoaded();
  return plat.EnterStream(PortName);
}

int Driver::UnLockComPort() {
  if (IsWin32s()) return 1;
  return plat.ExitStream(PortName);
}

}  // namespace tlv
