// Establishing the link: open the port at the configured rate and ping;
// when the box does not answer, search the rates from 1200 baud up, command
// the box to the configured rate, and when that fails step the rate up from
// 1200 baud and settle on the fastest rate that works.
//
// Rate indexes: 0..4 for 19200, 9600, 4800, 2400, 1200 baud.  The same index
// is the argument byte of the box's rate command (166).
#include "driver/driver.h"

namespace tlv {

namespace {
// The ASCII command a box that ignores frames still accepts.
constexpr uint8_t kAtCommand[8] = {'@', '6', '5', '5', '0', '%', '1', '\r'};

// LastError values 1..100 are the box's own refusal codes; 0 and the
// driver's codes (200 and up) mean the box was not reached properly.
constexpr uint8_t kLastBoxCode = 100;  // the box's own codes run from 1 to here
bool NeedsSearch(uint8_t code) { return code == TALVO_OK || code > kLastBoxCode; }
}  // namespace

int Driver::SetPcRate(int index) {
  if (index >= 0 && index <= 4) PortDcb.BaudRate = kRates[index];
  if (ApplyPortState(&PortDcb) < 0) return SetErrorCode(TALVO_ERR_PORT_SETUP);
  return 1;
}

int Driver::SendBaudCommand(int index) {
  if (!(BeginCommand(166) && SendByte(index) && EndCommand() && ExpectAck())) return 0;
  // The box acknowledges at the old rate and listens at the new one within
  // 100 ms; whatever arrives meanwhile is noise.
  Delay(timing::kRateChangeSettleMs);
  (void)DiscardInput(CurrentPort);
  return 1;
}

int Driver::ChangeBaud(int index) { return SendBaudCommand(index) && SetPcRate(index) && CheckLink(); }

int Driver::ProbeBaud(int index) {
  if (!SetPcRate(index)) return 0;
  (void)DrainInput();
  if (CheckLink()) return 1;
  if (LastError != TALVO_ERR_NO_REPLY && CheckLink()) return 1;
  (void)DrainInput();
  if (SendAtCommand() && CheckLink()) return 1;
  return 0;
}

int Driver::SendAtCommand() {
  // Appended behind the ping frame still in the buffer, without a new frame
  // and without a checksum: the box finds the command behind the two bytes.
  SendBlock(kAtCommand, static_cast<int>(sizeof kAtCommand));
  if (!TransmitFrame()) return SetErrorCode(MapCommError(PortStatus(CurrentPort, nullptr), TALVO_ERR_SEND_FAILED));
  return ExpectAtAck();
}

int Driver::ExpectAtAck() {
  if (!ReadAtReply()) return SetErrorCode(Link.PendingCode);
  if (Link.Status == kStatusRefused) {
    uint8_t number = 0;
    int code = ReadAtNumberByte(&number, 0, 255) ? number : Link.PendingCode;
    if (code == 0) code = TALVO_ERR_ASCII_REFUSED;  // a refusal must not read as "no error"
    return SetErrorCode(code);
  }
  if (Link.Status != kStatusAck) return SetErrorCode(TALVO_ERR_WRONG_STATUS);
  return 1;
}

int Driver::AutoBaud() {
  // Find the box at any rate, slowest first.
  bool found = false;
  for (int index = 4; index >= 0 && !found; --index) found = ProbeBaud(index) != 0;
  if (!found) return 0;
  if (ChangeBaud(BaudIndex)) return 1;

  // The box could not take the configured rate.  After a failed change it
  // is back at 1200 baud within 2500 ms: step up from there while it works.
  Delay(timing::kRateFallbackMs);
  if (!ProbeBaud(4)) return 0;
  int n = 4;
  while (n >= 0 && ChangeBaud(n)) --n;
  if (n == -1) {
    BaudIndex = 0;
    if (ChangeBaud(0)) return 1;
  }
  const int best = (n != 4) ? n + 1 : 4;
  Delay(timing::kRateFallbackMs);
  if (!ProbeBaud(4)) return 0;
  BaudIndex = static_cast<uint8_t>(best);
  return ChangeBaud(best);
}

int Driver::ConnectLink() {
  if (CurrentPort >= 0) {
    (void)ReopenPort();
  } else {
    if (!ApplyPortSettings()) return 0;
    if (PingBox()) return 1;
    if (LastError == TALVO_ERR_TX_STUCK) return 0;  // the port does not send at all: no search
    if (LastError != TALVO_ERR_NO_REPLY && PingBox()) return 1;
    if (NeedsSearch(LastError) && !AutoBaud()) return 0;
  }
  if (!CheckLink()) {
    // Start over on a freshly opened port (the old slot is not closed).
    CurrentPort = -3;
    if (!ApplyPortSettings()) return 0;
    if (NeedsSearch(LastError) && !AutoBaud()) return 0;
  }
  return PingBox();
}

}  // namespace tlv
