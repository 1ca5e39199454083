// The table of the four port slots (COM1..COM4) and the primitives that
// everything above performs on the handle in a slot.  The primitives report
// by value (-1, or CE_MODE for the status) and store no error code.
#include "frame/driver.h"

namespace tlv {

namespace {
// Reads return at once with what is queued; writes may take 8 ms a byte
// plus 1500 ms.
constexpr CommTimeouts kNoWaitTimeouts = {0xFFFFFFFFu, 0, 0, 8, 1500};

bool ValidSlot(int slot) { return slot >= 0 && slot <= 3; }
}  // namespace

const CommTimeouts& NoWaitTimeouts() { return kNoWaitTimeouts; }

uint32_t Driver::PortStatus(int slot, ComStat* stat) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return kCeMode;
  uint32_t flags = 0;
  if (RoutedClearCommError(PortHandles[slot], &flags, stat)) return flags;
  return plat.GetLastError();
}

int Driver::DiscardInput(int slot) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  CommTimeouts t = kNoWaitTimeouts;
  if (!RoutedSetCommTimeouts(PortHandles[slot], &t)) return -1;
  for (;;) {
    uint8_t b = 0;
    uint32_t got = 0;
    if (!RoutedReadFile(PortHandles[slot], &b, 1, &got)) return -1;
    if (got == 0) return 0;
  }
}

void Driver::SetPortSlot(int slot, Handle handle) {
  ActiveSlot = slot;
  if (ValidSlot(slot)) PortHandles[slot] = handle;  // only 0..3 ever come here
}

int Driver::ClosePort(int slot) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  const Handle h = PortHandles[slot];
  PortHandles[slot] = kInvalidHandle;
  return RoutedCloseHandle(h) ? 0 : -1;
}

int Driver::ReadPort(int slot, uint8_t* buffer, int n) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  uint32_t got = 0;
  if (!RoutedReadFile(PortHandles[slot], buffer, static_cast<uint32_t>(n), &got)) return -1;
  return static_cast<int>(got);
}

int Driver::WritePort(int slot, const uint8_t* buffer, int n) {
  if (!ValidSlot(slot) || !IsOpenHandle(PortHandles[slot])) return -1;
  uint32_t put = 0;
  if (!RoutedWriteFile(PortHandles[slot], buffer, static_cast<uint32_t>(n), &put)) return -1;
  return static_cast<int>(put);
}

int Driver::ApplyPortState(Dcb* dcb) {
  if (!ValidSlot(ActiveSlot) || !IsOpenHandle(PortHandles[ActiveSlot])) return -1;
  return RoutedSetCommState(PortHandles[ActiveSlot], dcb) ? 0 : -1;
}

int Driver::DrainInput() {
  const uint32_t t0 = plat.GetTickCount();
  for (;;) {
    (void)DiscardInput(CurrentPort);
    if (Elapsed(t0) > 1000) return 0;
    // Up to 20 ms for another byte.
    const uint32_t w0 = plat.GetTickCount();
    ComStat stat{};
    while (stat.cbInQue == 0 && Elapsed(w0) < 20) {
      stat.cbInQue = 0;
      (void)PortStatus(CurrentPort, &stat);
    }
    if (stat.cbInQue == 0) return 1;
  }
}

}  // namespace tlv
