// The table of the nine port slots (COM1..COM9) and the primitives that
// everything above performs on the handle in a slot.  The primitives report
// by value (-1, or CE_MODE for the status) and store no error code.
#include "driver/driver.h"

namespace tlv {

namespace {
bool ValidSlot(int slot) { return slot >= 0 && slot < kPortSlots; }
}  // namespace

uint32_t Driver::PortStatus(int slot, ComStat* stat) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return kCeMode;
  uint32_t flags = 0;
  if (OnRoute([&](auto& r) { return r.ClearCommError(PortHandles[slot], &flags, stat); })) {
    flags |= HeldLineFlags;
    HeldLineFlags = 0;
    return flags;
  }
  return plat.GetLastError();
}

uint32_t Driver::QueuedInput() {
  if (!ValidSlot(CurrentPort) || !IsOpenHandle(PortHandles[CurrentPort])) return 0;
  ComStat record{};
  uint32_t flags = 0;
  if (!OnRoute([&](auto& r) { return r.ClearCommError(PortHandles[CurrentPort], &flags, &record); })) return 0;
  HeldLineFlags |= flags;  // this look only counts: the next status query reports them
  return record.cbInQue;
}

int Driver::DiscardInput(int slot) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  CommTimeouts t = kNoWaitTimeouts;
  if (!route->SetCommTimeouts(PortHandles[slot], &t)) return -1;
  for (;;) {
    uint8_t b = 0;
    uint32_t got = 0;
    if (!route->ReadFile(PortHandles[slot], &b, 1, &got)) return -1;
    if (got == 0) return 0;
  }
}

void Driver::SetPortSlot(int slot, Handle handle) {
  ActiveSlot = slot;
  if (ValidSlot(slot)) PortHandles[slot] = handle;  // only the slots of COM1..COM9 ever come here
}

int Driver::ClosePort(int slot) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  const Handle h = PortHandles[slot];
  PortHandles[slot] = kInvalidHandle;
  return route->CloseHandle(h) ? 0 : -1;
}

int Driver::ReadPort(int slot, uint8_t* buffer, int n) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  uint32_t got = 0;
  if (!OnRoute([&](auto& r) { return r.ReadFile(PortHandles[slot], buffer, static_cast<uint32_t>(n), &got); }))
    return -1;
  if (got > 0) LastInputUs = plat.MicrosecondClock();
  return static_cast<int>(got);
}

int Driver::WritePort(int slot, const uint8_t* buffer, int n) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  uint32_t put = 0;
  if (!OnRoute([&](auto& r) { return r.WriteFile(PortHandles[slot], buffer, static_cast<uint32_t>(n), &put); }))
    return -1;
  return static_cast<int>(put);
}

int Driver::ApplyPortState(Dcb* dcb) {
  if (!ValidSlot(ActiveSlot) || !IsOpenHandle(PortHandles[ActiveSlot])) return -1;
  return route->SetCommState(PortHandles[ActiveSlot], dcb) ? 0 : -1;
}

bool Driver::PortHungUp() {
  if (Win32sMode || !ValidSlot(CurrentPort) || !IsOpenHandle(PortHandles[CurrentPort])) return false;
  return plat.PortHungUp(PortHandles[CurrentPort]);
}

int Driver::DrainInput() {
  const uint32_t t0 = plat.GetTickCount();
  for (;;) {
    (void)DiscardInput(CurrentPort);
    if (Elapsed(t0) > timing::kPingDrainMaxMs) return 0;
    // Up to 20 ms for another byte.
    const uint32_t w0 = plat.GetTickCount();
    ComStat stat{};
    for (;;) {
      stat.cbInQue = 0;
      const uint32_t status = PortStatus(CurrentPort, &stat);
      const uint32_t e = Elapsed(w0);
      if (stat.cbInQue != 0 || e >= timing::kPingDrainQuietMs) break;
      AwaitInput(timing::kPingDrainQuietMs - e, status != 0);
    }
    if (stat.cbInQue == 0) return 1;
  }
}

bool Driver::AwaitInput(uint32_t ms, bool poll_failed) {
  if (ms == 0) return true;
  const bool open = ValidSlot(CurrentPort) && IsOpenHandle(PortHandles[CurrentPort]);
  if (!open) {
    plat.Sleep(ms);  // nothing can arrive on a closed port
    return true;
  }
  const bool watch = !poll_failed && OnRoute([](auto& r) { return r.BlockingWaits(); });
  if (watch && plat.WaitReadable(PortHandles[CurrentPort], ms) >= 0) return true;
  plat.Sleep(1);
  return !watch;
}

int Driver::AwaitOutputSent(uint32_t limit_ms) {
  // The limit counts from the first look that found bytes still queued; a
  // queue empty at once (a short frame) needs no clock.
  uint32_t t0 = 0;
  NoInputAtSentLook = false;
  for (bool first = true;; first = false) {
    ComStat record{};
    record.cbOutQue = 9999;  // left untouched when no port is open
    const uint32_t status = PortStatus(CurrentPort, &record);
    const uint32_t e = first ? 0 : Elapsed(t0);
    if (e > limit_ms) return 0;
    // Bytes already queued at the first look after a frame: it did not go
    // out on a quiet line.
    if (FrameFirstLook && record.cbInQue != 0) LineQuietAtFrame = false;
    FrameFirstLook = false;
    if (record.cbOutQue == 0 || record.cbOutQue == 9999) {
      NoInputAtSentLook = status == 0 && record.cbInQue == 0 && record.cbOutQue == 0;
      return 1;
    }
    if (first) t0 = plat.GetTickCount();
    // While the frame is still in the transmit queue the box cannot have
    // it: whatever comes in meanwhile is not its answer.
    if (record.cbInQue != 0 && !PeerFasterThanLine) {
      uint8_t stray[64];
      const uint32_t want = record.cbInQue < sizeof stray ? record.cbInQue : sizeof stray;
      const int r = ReadPort(CurrentPort, stray, static_cast<int>(want));
      if (r > 0) {
        DropStray(stray, r);
        continue;
      }
    }
    // The queue needs 10 bits a byte at the port's rate; look again then,
    // or just after the limit, or as soon as something comes in.
    const uint32_t rate = PortDcb.BaudRate >= 1200 ? PortDcb.BaudRate : 1200;
    const uint64_t need = (static_cast<uint64_t>(record.cbOutQue) * 10000u + rate - 1) / rate;
    const uint32_t left = limit_ms + 1 - e;
    AwaitInput(need < left ? static_cast<uint32_t>(need > 0 ? need : 1) : left, record.cbInQue != 0 || status != 0);
  }
}

}  // namespace tlv
