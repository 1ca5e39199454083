// Building a command frame (opcode, arguments, 8-bit additive checksum) and
// writing it to the port in one write, with one retransmission after a
// failed write.
#include <cstdio>

#include "driver/driver.h"

namespace tlv {

void Driver::AppendByte(uint8_t b) {
  if (LoggingOn()) {
    if (LogDirection == 0) {
      LogText("\r\n>>");
      LogDirection = 1;
    }
    LogTrafficByte(b);
  }
  RunningSum = static_cast<uint8_t>(RunningSum + b);
  if (FrameLength < kFrameStore) FrameBuffer[FrameLength++] = b;
}

int Driver::BeginCommand(int opcode) {
  if (LoggingOn()) DrainExtraChars();
  RunningSum = 0;
  FrameLength = 0;
  AppendByte(static_cast<uint8_t>(opcode));
  return 1;
}

int Driver::SendByte(int value) {
  AppendByte(static_cast<uint8_t>(value));
  return 1;
}

int Driver::SendWord(int value) {
  AppendByte(static_cast<uint8_t>(value >> 8));
  AppendByte(static_cast<uint8_t>(value));
  return 1;
}

int Driver::SendBlock(const uint8_t* p, int n) {
  const unsigned count = static_cast<unsigned>(n) & 0xFFFFu;
  for (unsigned i = 0; i < count; ++i) AppendByte(p[i]);
  return 1;
}

int Driver::SendText(const char* p, int n) {
  const unsigned count = static_cast<unsigned>(n) & 0xFFFFu;
  for (unsigned i = 0; i < count; ++i) {
    const char c = *p;
    AppendByte(static_cast<uint8_t>(c));
    if (c != 0) ++p;  // once at the terminator, it is sent again for every remaining position
  }
  return 1;
}

int Driver::EndCommand() {
  AppendByte(RunningSum);
  if (TransmitFrame()) return 1;
  if (PortHungUp()) return SetErrorCode(TALVO_ERR_PORT_OPEN);
  return SetErrorCode(MapCommError(PortStatus(CurrentPort, nullptr), TALVO_ERR_SEND_FAILED));
}

namespace {

// When the first byte of the answer to a frame of n bytes, whose write
// began at start_us, can have arrived at the earliest: the frame's bytes
// and the answer's first byte on the wire, 10 bits each at the port's rate,
// less 4 % for the rate's tolerance (the two ends' clocks may differ by a
// few per cent, which counts on an 8 KiB frame).
uint64_t ReplyNotBefore(const Driver& d, uint64_t start_us, int n) {
  const uint32_t rate = d.PortDcb.BaudRate;
  if (rate == 0) return 0;
  return start_us + (static_cast<uint64_t>(n) + 1) * 9'600'000u / rate;
}

}  // namespace

int Driver::TransmitFrame() {
  uint64_t start_us = plat.MicrosecondClock();
  // Quiet: no byte for kQuietByteTimes byte times (the first look after the
  // write also finds nothing queued).
  const uint32_t rate = PortDcb.BaudRate != 0 ? PortDcb.BaudRate : 1200;
  const uint64_t quiet_us = static_cast<uint64_t>(kQuietByteTimes) * 10'000'000u / rate;
  LineQuietAtFrame = start_us - LastInputUs >= quiet_us;
  FrameFirstLook = true;
  DroppedThisReply = false;
  int written = WritePort(CurrentPort, FrameBuffer, FrameLength);
  ReplyNotBeforeUs = ReplyNotBefore(*this, start_us, FrameLength);
  if (written == FrameLength) return 1;
  // A device that hung up takes no second write: the frame fails at once.
  if (written < 0 && PortHungUp()) return 0;

  const uint32_t first_error = plat.GetLastError();
  Delay(timing::kRetransmitPauseMs);
  ComStat stat{};
  const uint32_t status = PortStatus(CurrentPort, &stat);
  (void)DiscardInput(CurrentPort);
  (void)ApplyPortSettings();

  if (LoggingOn()) {
    LogFormat("WriteComm failed with error: %ld\r\n", first_error);
    char line[92];  // the counts print as 32-bit signed numbers, as on the 32-bit host
    std::snprintf(line, sizeof line, "CommError: Error=0x%08lX InQue=%ld OutQue=%ld Mode=0x%08lX\r\n",
                  static_cast<unsigned long>(status), static_cast<long>(static_cast<int32_t>(stat.cbInQue)),
                  static_cast<long>(static_cast<int32_t>(stat.cbOutQue)),
                  static_cast<unsigned long>(stat.status_bits));
    LogText(line);
    LogText("Retransmitting: ");
    for (int i = 0; i < FrameLength; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X ", FrameBuffer[i]);
      LogText(hex);
    }
  }

  // A frame that reached the protocol's 499-byte limit is never written twice.
  if (FrameLength < kFrameLimit) {
    start_us = plat.MicrosecondClock();
    written = WritePort(CurrentPort, FrameBuffer, FrameLength);
    ReplyNotBeforeUs = ReplyNotBefore(*this, start_us, FrameLength);
  }
  if (written == FrameLength) {
    if (LoggingOn()) LogText("... succeded\r\n");
    return 1;
  }
  const uint32_t second_error = plat.GetLastError();
  if (LoggingOn()) {
    if (FrameLength >= kFrameLimit)
      LogText("... failed - retry buffer overflow\r\n");
    else
      LogFormat("... failed with error: %ld\r\n", second_error);
  }
  return 0;
}

}  // namespace tlv
