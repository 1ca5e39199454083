// Reading the box's replies byte by byte, each byte within the reply
// time-out, and the reading steps the commands chain.  Failures leave their
// reason in Link.PendingCode; storing it in LastError is the caller's job.
#include "driver/driver.h"

namespace tlv {

namespace {

// Waits up to the reply time-out for one byte.  1 with the byte in *b; 0
// with the reason in Link.PendingCode.  *waited: the byte was not there yet
// at the first look.
int AwaitByte(Driver& d, uint8_t* b, bool* waited = nullptr, bool none_queued = false) {
  int r = none_queued ? 0 : d.ReadPort(d.CurrentPort, b, 1);
  if (waited != nullptr) *waited = r <= 0;
  if (r > 0) return 1;  // there at once: no time to count
  // The time-out counts from the first look that found nothing.
  const uint32_t t0 = d.plat.GetTickCount();
  const uint32_t limit = static_cast<uint32_t>(d.ReplyTimeoutMs);
  bool hung_up = false;
  bool wait_failed = false;
  for (bool first = true;; first = false) {
    if (r > 0) return 1;
    // A device that hung up sends nothing more: the read ends at once.  A
    // read of a hung-up port may still succeed with nothing read (Windows
    // reads no bytes from it); then the wait before it is the call that failed.
    if ((r < 0 || wait_failed) && (hung_up = d.PortHungUp())) break;
    const uint32_t e = first ? 0 : d.Elapsed(t0);
    if (e >= limit) break;
    wait_failed = !d.AwaitInput(limit - e, r < 0);
    r = d.ReadPort(d.CurrentPort, b, 1);
  }
  // A hung-up port is not a line error (its status query fails): 202, as
  // for a port that cannot be opened.
  d.Link.PendingCode = hung_up ? static_cast<uint8_t>(TALVO_ERR_PORT_OPEN)
                               : d.MapCommError(d.PortStatus(d.CurrentPort, nullptr), TALVO_ERR_REPLY_LINE_ERROR);
  return 0;
}

// A byte of the reply: logged as received traffic and added to the sum.
void TakeByte(Driver& d, uint8_t b) {
  if (d.LoggingOn()) {
    if (d.LogDirection == 1) {
      d.LogText("\r\n<<");
      d.LogDirection = 0;
    }
    d.LogTrafficByte(b);
  }
  d.RunningSum = static_cast<uint8_t>(d.RunningSum + b);
  d.Link.LastByte = b;
}

}  // namespace

int Driver::ReceiveByte(uint8_t* p) {
  uint8_t b = 0;
  const uint64_t before = LastInputUs;
  bool waited = false;
  if (!AwaitByte(*this, &b, &waited)) return 0;
  // A byte of a reply that came a byte's time after the one before it, not
  // yet there when looked for: the peer sends at the line's pace.
  const uint32_t rate = PortDcb.BaudRate;
  if (waited && rate != 0 && PacedGaps < kPacedGapsForLine) {
    const uint64_t gap = LastInputUs - before, byte_us = 10'000'000u / rate;
    if (gap * 10 >= byte_us * 8 && gap * 10 <= byte_us * 25) ++PacedGaps;
  }
  TakeByte(*this, b);
  *p = b;
  return 1;
}

int Driver::ReceiveReplyStart(uint8_t* p) {
  int ok = 0;
  uint8_t b = 0;
  bool none_queued = NoInputAtSentLook;  // serves the first read only
  NoInputAtSentLook = false;
  while ((ok = AwaitByte(*this, &b, nullptr, none_queued)) != 0) {
    none_queued = false;
    if (PeerFasterThanLine || (LastInputUs >= ReplyNotBeforeUs && !MoreQueuedThanTheLineBrought())) break;
    // Before the frame could have reached the box and its answer come back,
    // on a quiet line: the peer answers faster than a line could.
    if (LineQuietAtFrame && !DroppedThisReply) {
      PeerFasterThanLine = true;
      break;
    }
    // Otherwise a byte the box sent before it had the frame (chatter, or
    // the late rest of an earlier reply), never the answer to it.
    DropStray(&b, 1);
  }
  EndStrayLog();
  if (!ok) return 0;
  TakeByte(*this, b);
  *p = b;
  return 1;
}

bool Driver::MoreQueuedThanTheLineBrought() {
  // Only for a peer known to send at the line's pace (a simulator may send
  // a whole answer at once), and only where a stray can be on its way (not
  // on a quiet line).
  if (PacedGaps < kPacedGapsForLine || (LineQuietAtFrame && !DroppedThisReply)) return false;
  const uint32_t rate = PortDcb.BaudRate;
  if (rate == 0) return false;
  const uint32_t queued = QueuedInput();
  if (queued == 0) return false;
  // The answer's bytes come one every 10 bits at the port's rate (less its
  // tolerance) from its earliest start: more than that queued now means
  // the first of them came before the answer could have begun.  A driver
  // that looks late (a loaded machine) still tells a stray in front.
  const uint64_t since = plat.MicrosecondClock() - ReplyNotBeforeUs;
  return 1u + queued > since * rate / 9'600'000u + 1;
}

void Driver::DropStray(const uint8_t* bytes, int n) {
  DroppedThisReply = true;
  if (!LoggingOn()) return;
  if (!StrayLogOpen) LogText("\r\nExtra chars(\r\n");
  StrayLogOpen = true;
  for (int i = 0; i < n; ++i) LogByte(bytes[i]);
}

void Driver::EndStrayLog() {
  if (StrayLogOpen) LogText(")\r\n");
  StrayLogOpen = false;
}

int Driver::ReceiveWord(uint16_t* p) {
  uint8_t hi = 0, lo = 0;
  if (!ReceiveByte(&hi)) return 0;
  if (!ReceiveByte(&lo)) return 0;
  *p = static_cast<uint16_t>((hi << 8) | lo);
  return 1;
}

int Driver::ReceiveWordInRange(uint16_t* p, uint16_t lo, uint16_t hi) {
  if (!ReceiveWord(p)) return 0;
  if (*p < lo || *p > hi) {
    Link.PendingCode = TALVO_ERR_OUT_OF_RANGE;
    return 0;
  }
  return 1;
}

int Driver::ReceiveBlock(uint8_t* p, int n) {
  const unsigned count = static_cast<unsigned>(n) & 0xFFFFu;
  for (unsigned i = 0; i < count; ++i)
    if (!ReceiveByte(&p[i])) return 0;
  return 1;
}

int Driver::ReceiveText(char* p, int n) {
  const unsigned count = static_cast<unsigned>(n) & 0xFFFFu;
  unsigned stored = 0;
  bool ended = false;
  int ok = 1;
  for (unsigned i = 0; i < count; ++i) {
    uint8_t b = 0;
    if (!ReceiveByte(&b)) {
      ok = 0;
      break;
    }
    if (!ended) {
      p[stored++] = static_cast<char>(b);
      if (b == 0) ended = true;
    }
  }
  p[stored] = 0;
  return ok;
}

int Driver::ReceiveFlagRaw(int* p) {
  uint8_t b = 0;
  if (!ReceiveByte(&b)) return 0;
  if (b > 1) {
    Link.PendingCode = TALVO_ERR_OUT_OF_RANGE;
    return 0;
  }
  *p = b;
  return 1;
}

int Driver::WaitTransmitDone() {
  if (AwaitOutputSent(timing::kTransmitCheckMs)) return 1;
  EndStrayLog();
  Link.PendingCode = TALVO_ERR_TX_STUCK;
  return 0;
}

int Driver::ReadStatus() {
  if (!WaitTransmitDone()) return 0;
  Link.PendingCode = 0;
  RunningSum = 0;
  uint8_t letter = 0;
  if (!ReceiveReplyStart(&letter)) return 0;
  switch (letter) {
    case 'A':
      Link.Status = kStatusAck;
      ReplyOpen = false;  // an acknowledgement is the whole reply
      if (LoggingOn()) DrainExtraChars();
      break;
    case 'B':
      Link.Status = kStatusB;
      break;
    case 'D':
      Link.Status = kStatusData;
      break;
    case 'N':
      Link.Status = kStatusRefused;
      break;
    default:
      Link.PendingCode = TALVO_ERR_BAD_REPLY;
      if (LoggingOn()) DrainExtraChars();
      return 0;
  }
  return 1;
}

int Driver::CheckReplySum() {
  const uint8_t expected = RunningSum;
  uint8_t sum = 0;
  if (!ReceiveByte(&sum)) return 0;
  ReplyOpen = false;  // read to its checksum byte: nothing of this reply is left
  if (sum != expected) {
    Link.PendingCode = TALVO_ERR_CHECKSUM;
    return 0;
  }
  if (LoggingOn()) DrainExtraChars();
  return 1;
}

void Driver::DrainExtraChars() {
  uint32_t t0 = plat.GetTickCount();
  ComStat record{};
  (void)PortStatus(CurrentPort, &record);
  if (record.cbInQue == 0) return;
  LogText("\r\nExtra chars(\r\n");
  const uint32_t start = t0;
  int count = 0;
  while (Elapsed(t0) < timing::kDrainQuietMs) {
    if (Elapsed(start) >= kDrainExtraMaxMs || count >= kDrainExtraMaxBytes) {
      LogText("\r\n... gave up, the line keeps sending\r\n");
      break;
    }
    record.cbInQue = 0;
    const uint32_t status = PortStatus(CurrentPort, &record);
    if (record.cbInQue != 0) {
      uint8_t b = 0;
      const int r = ReadPort(CurrentPort, &b, 1);
      if (r == 1) {
        LogByte(b);
        ++count;
      }
      t0 = plat.GetTickCount();
      if (r != 1) AwaitInput(1, true);  // counted but not readable: do not spin on it
    } else {
      const uint32_t quiet = Elapsed(t0), busy = Elapsed(start);
      if (quiet < timing::kDrainQuietMs && busy < kDrainExtraMaxMs) {
        const uint32_t left = timing::kDrainQuietMs - quiet, cap = kDrainExtraMaxMs - busy;
        AwaitInput(left < cap ? left : cap, status != 0);
      }
    }
  }
  LogText(")\r\n");
}

void Driver::SettleLine() {
  ComStat record{};
  uint32_t status = PortStatus(CurrentPort, &record);
  if (!LineUnsettled && record.cbInQue == 0) return;
  struct EndLog {  // what was dropped ends its section of the log
    Driver& d;
    ~EndLog() { d.EndStrayLog(); }
  } end_log{*this};
  // Quiet is counted from the end of the unsettled command, so a caller
  // that already let time pass does not wait again; bytes found queued
  // restart it, since when they came is not known.
  uint32_t t0 = LineUnsettled ? UnsettledSince : plat.GetTickCount();
  LineUnsettled = false;
  const uint32_t start = plat.GetTickCount();
  int count = 0;
  for (;;) {
    if (record.cbInQue != 0) {
      if (Elapsed(start) >= kDrainExtraMaxMs || count >= kDrainExtraMaxBytes) return;
      uint8_t dropped[64];
      const uint32_t want = record.cbInQue < sizeof dropped ? record.cbInQue : sizeof dropped;
      const int r = ReadPort(CurrentPort, dropped, static_cast<int>(want));
      if (r > 0) {
        count += r;
        DropStray(dropped, r);  // with logging on, written to the log as extra characters
      }
      t0 = plat.GetTickCount();
      if (r <= 0) AwaitInput(1, true);  // counted but not readable: do not spin on it
    } else {
      const uint32_t quiet = Elapsed(t0), busy = Elapsed(start);
      if (quiet >= timing::kDrainQuietMs || busy >= kDrainExtraMaxMs) return;
      if (status != 0 && PortHungUp()) return;  // the frame's write will say so
      const uint32_t left = timing::kDrainQuietMs - quiet, cap = kDrainExtraMaxMs - busy;
      AwaitInput(left < cap ? left : cap, status != 0);
    }
    record.cbInQue = 0;
    status = PortStatus(CurrentPort, &record);
  }
}

int Driver::ReadAtReply() {
  if (!WaitTransmitDone()) return 0;
  Link.PendingCode = 0;
  RunningSum = 0;
  uint8_t b = 0;
  if (!ReceiveReplyStart(&b)) return 0;
  if (b != '@') {
    Link.PendingCode = TALVO_ERR_BAD_REPLY;
    return 0;
  }
  if (!ReceiveByte(&b)) return 0;
  switch (b) {
    case 'A': Link.Status = kStatusAck; break;
    case 'B': Link.Status = kStatusB; break;
    case 'D': Link.Status = kStatusData; break;
    case 'N': Link.Status = kStatusRefused; break;
    default:
      Link.PendingCode = TALVO_ERR_BAD_REPLY;
      return 0;
  }
  const uint8_t want = (Link.Status >= 2) ? '%' : '\r';
  if (!ReceiveByte(&b)) return 0;
  if (b != want) {
    Link.PendingCode = TALVO_ERR_BAD_REPLY;
    return 0;
  }
  return 1;
}

int Driver::ReadAtNumber(int* value, int lo, int hi) {
  if (Link.PendingCode != 0) return 0;
  if (Link.LastByte != '%') {
    Link.PendingCode = TALVO_ERR_REFUSAL_NUMBER;
    return 0;
  }
  *value = 0;
  for (;;) {
    uint8_t b = 0;
    if (!ReceiveByte(&b)) return 0;
    if (b >= '0' && b <= '9') {
      if (*value >= 214748364) {
        Link.PendingCode = TALVO_ERR_OUT_OF_RANGE;
        return 0;
      }
      *value = *value * 10 + (b - '0');
    } else if (b == '\r' || b == '%') {
      break;
    } else {
      Link.PendingCode = TALVO_ERR_REFUSAL_NUMBER;
      return 0;
    }
  }
  if (*value < lo || *value > hi) {
    Link.PendingCode = TALVO_ERR_OUT_OF_RANGE;
    return 0;
  }
  return 1;
}

int Driver::ReadAtNumberByte(uint8_t* value, uint8_t lo, uint8_t hi) {
  int v = 0;
  if (!ReadAtNumber(&v, lo, hi)) return 0;
  *value = static_cast<uint8_t>(v);
  return 1;
}

}  // namespace tlv
