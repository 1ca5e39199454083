// The diagnostic log: traffic, markers, stray input, retransmissions and
// error codes, written to the log file at once or collected in a ring of
// 32000 bytes that is written out at an error, at logout and at detach.
//
// The log never changes a result: failures to allocate, open or write are
// swallowed here, and nothing in this file stores an error code.
#include <algorithm>
#include <cstring>

#include "config/log.h"
#include "config/safe_format.h"
#include "driver/driver.h"

namespace tlv {

void Driver::LogDirect(const void* data, uint32_t n) {
  if (n == 0) return;
  (void)plat.AppendToFile(LogFileName, data, n);
}

void Driver::LogByte(uint8_t b) {
  if (DelayedLogOn != 0 && LogRing == nullptr) {
    LogRing = static_cast<uint8_t*>(plat.Allocate(kRingSize));
    if (LogRing == nullptr) {
      (void)plat.MessageBox("No memory to log buffer", "Error");
      DelayedLogOn = 0;
    }
    LogRingPos = 0;
    LogRingWrapped = 0;
  }
  if (DelayedLogOn != 0) {
    if (LogRingPos >= kRingSize) {
      LogRingPos = 0;
      LogRingWrapped = 1;
    }
    LogRing[LogRingPos++] = b;
  } else {
    LogDirect(&b, 1);
  }
}

void Driver::LogText(const char* s) {
  if (s == nullptr) return;
  if (DelayedLogOn != 0) {
    for (const char* p = s; *p != 0; ++p) LogByte(static_cast<uint8_t>(*p));
  } else {
    LogDirect(s, static_cast<uint32_t>(std::strlen(s)));
  }
}

void Driver::LogFormat(const char* format, uint32_t value) {
  // At most 91 characters; the format is rendered by the bounded formatter,
  // which reads no argument but value.
  char text[92];
  (void)SafeFormat(text, sizeof text, format, value);
  LogText(text);
}

void Driver::LogTrafficByte(uint8_t b) {
  if (HexLogOn == 0) {
    LogByte(b);
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  const char text[4] = {kHex[b >> 4], kHex[b & 0x0F], ' ', 0};
  LogText(text);
}

void WriteOutRing(Driver& d, const char* file_name) {
  if (d.LogRing == nullptr) return;
  // Turn the ring so that its oldest byte comes first; then the whole
  // write-out is one append.
  uint32_t n = d.LogRingPos;
  if (d.LogRingWrapped != 0) {
    if (d.LogRingPos < kRingSize) std::rotate(d.LogRing, d.LogRing + d.LogRingPos, d.LogRing + kRingSize);
    n = kRingSize;
  }
  if (n > 0 && file_name != nullptr && file_name[0] != 0) (void)d.plat.AppendToFile(file_name, d.LogRing, n);
  d.plat.Free(d.LogRing);
  d.LogRing = nullptr;
  d.LogRingPos = 0;
  d.LogRingWrapped = 0;
}

void Driver::FlushDelayedLog() {
  if (DelayedLogOn == 0 || LogRing == nullptr) return;
  WriteOutRing(*this, LogFileName);
}

}  // namespace tlv
