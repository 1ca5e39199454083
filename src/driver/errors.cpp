// The last-error byte, and how the port's line error flags become codes.
#include "driver/driver.h"

namespace tlv {

int Driver::SetErrorCode(int code) {
  LastError = static_cast<uint8_t>(code & 0xFF);
  if (LastError != 0 && LoggingOn()) {
    char text[16] = "Error=";
    int pos = 6;
    char digits[4];
    int n = 0;
    unsigned v = LastError;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) text[pos++] = digits[--n];
    text[pos++] = '\r';
    text[pos++] = '\n';
    text[pos] = 0;
    LogText(text);
    FlushDelayedLog();
  }
  return 0;
}

uint8_t Driver::MapCommError(uint32_t status, int fallback) {
  CommErrorFlags = status;
  const uint8_t fb = static_cast<uint8_t>(fallback & 0xFF);
  if (status == 0 && fb == TALVO_ERR_REPLY_LINE_ERROR) return TALVO_ERR_NO_REPLY;
  static constexpr struct {
    uint32_t flag;
    uint8_t code;
  } kTable[] = {{kCeMode, TALVO_ERR_NO_PORT},    {kCeRxOver, TALVO_ERR_RX_OVERFLOW},
                {kCeOverrun, TALVO_ERR_OVERRUN}, {kCeRxParity, TALVO_ERR_PARITY},
                {kCeFrame, TALVO_ERR_FRAMING},   {kCeBreak, TALVO_ERR_BREAK},
                {kCeTxFull, TALVO_ERR_TX_FULL}};
  for (const auto& e : kTable)
    if (status & e.flag) return e.code;
  return fb;
}

uint8_t Driver::GetLastTalvoError() {
  const uint8_t e = LastError;
  LastError = 0;
  return e;
}

int Driver::StorePendingDirect() {
  LastError = Link.PendingCode;
  return 0;
}

}  // namespace tlv
