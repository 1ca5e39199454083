/*
 * Plays the 16-bit side of a thunk call against the simulated platform. Install hooks Perform into
 * the platform; Perform snapshots the block, matches the translation list to its fields, takes a
 * scripted answer or lets Run do the work, and records the call in each case. Run converts between
 * 16-bit layouts and the platform's 32-bit calls. Successful opens fill a table from port index to
 * handle. Applying a control block depends on that table, since the block names a port and not a
 * handle, so the open has to come first.
 */
#include "sim/companion.h"

#include <algorithm>
#include <cstring>

namespace tlv::sim {

namespace {

// The pointer fields of each block, and which of them point to text.
struct Layout {
  int fields;
  std::vector<int> pointers;
  std::vector<int> texts;
};

// A new operation needs an entry here as well as a case in Run: without one Perform reads no
// fields and answers kFailed unless a result was scripted. A text index must also stand among the
// pointers, or its missing translation would go unnoticed.
const Layout* LayoutOf(uint32_t number) {
  static const std::map<uint32_t, Layout> layouts = {
      {Companion::kClose, {1, {}, {}}},
      {Companion::kStatus, {2, {1}, {}}},
      {Companion::kRead, {3, {1}, {}}},
      {Companion::kWrite, {3, {1}, {}}},
      {Companion::kSetState, {1, {0}, {}}},
      {Companion::kBuildDcb, {2, {0, 1}, {0}}},
      {Companion::kSwitchOpen, {5, {0}, {0}}},
      {Companion::kDvSwitchOpen, {6, {0, 4}, {0, 4}}},
      {Companion::kDvCommError, {1, {}, {}}},
  };
  auto it = layouts.find(number);
  return it == layouts.end() ? nullptr : &it->second;
}

uint32_t U32(uintptr_t field) { return static_cast<uint32_t>(field); }
// The step through int32_t turns a field of 0xFFFFFFFF into -1 even where the field is 64 bits
// wide and its upper half is clear.
Handle HandleOf(uintptr_t field) { return static_cast<Handle>(static_cast<int32_t>(U32(field))); }
template <typename T>
T* PointerOf(uintptr_t field) {
  return reinterpret_cast<T*>(field);
}

// Writes low byte first and one byte at a time, because the 16-bit blocks put words at odd
// offsets: 9600 (0x2580) is stored as 0x80, 0x25.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Bits of the two flag bytes of the 16-bit device control block.
constexpr uint8_t kBinary = 1u << 0, kRtsDisable = 1u << 1, kParityCheck = 1u << 2, kOutxCts = 1u << 3,
                  kOutxDsr = 1u << 4, kDtrDisable = 1u << 7;
constexpr uint8_t kOutX = 1u << 0, kInX = 1u << 1, kNullStrip = 1u << 3, kDtrFlow = 1u << 5, kRtsFlow = 1u << 6;
constexpr int kDcb16Size = 25;

// The port a definition text or a port name names: "COM1" is 0.
int PortIndex(const char* text) {
  // Only the first four characters count, so "COM2" and "COM2:9600,n,8,1" both give 1.
  if (text == nullptr || std::strncmp(text, "COM", 3) != 0 || text[3] < '1' || text[3] > '4') return -1;
  return text[3] - '1';
}

}  // namespace

Companion::Companion(SimPlatform& plat) : plat_(plat) {}

Companion::~Companion() {
  // A companion used through Perform alone was never hooked in, so it must leave another one's
  // hook in place.
  if (installed_) plat_.companion = nullptr;
}

void Companion::Install() {
  plat_.companion = [this](void* block, uint32_t number, void** list) { return Perform(block, number, list); };
  installed_ = true;
}

int Companion::FieldCount(uint32_t number) {
  const Layout* l = LayoutOf(number);
  return l == nullptr ? 0 : l->fields;
}

std::vector<Companion::Call> Companion::CallsOf(uint32_t number) const {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.number == number) out.push_back(c);
  return out;
}

uint32_t Companion::Perform(void* block, uint32_t number, void** translation_list) {
  Call c;
  c.number = number;
  auto* fields = static_cast<uintptr_t*>(block);
  const Layout* layout = LayoutOf(number);
  const int n = layout == nullptr ? 0 : layout->fields;
  for (int i = 0; i < n; ++i) c.fields.push_back(fields[i]);
  if (translation_list != nullptr) {
    // The list ends at a null entry and is read for at most 16. Each entry is the address of a
    // block field, not the pointer held in that field.
    for (int k = 0; k < 16 && translation_list[k] != nullptr; ++k) {
      const auto at = reinterpret_cast<uintptr_t>(translation_list[k]);
      const auto base = reinterpret_cast<uintptr_t>(block);
      int index = -1;
      // With 8-byte fields, an entry 32 bytes into the block is field 4 and one 12 bytes in is no
      // field. The test at >= base comes first because the unsigned difference would otherwise
      // wrap.
      if (at >= base && (at - base) % sizeof(uintptr_t) == 0 && (at - base) / sizeof(uintptr_t) < size_t(n))
        index = static_cast<int>((at - base) / sizeof(uintptr_t));
      c.translated.push_back(index);
    }
  }
  auto translated = [&c](int i) {
    return std::find(c.translated.begin(), c.translated.end(), i) != c.translated.end();
  };
  if (layout != nullptr) {
    // A null pointer field needs no translation, so it does not count as missing.
    for (int p : layout->pointers)
      if (fields[p] != 0 && !translated(p)) c.untranslated = true;
    for (int t : layout->texts)
      if (fields[t] != 0 && translated(t)) c.texts.emplace_back(PointerOf<const char>(fields[t]));
  }

  uint32_t result = kFailed;
  // A scripted result wins over everything else, even for an unknown number or an untranslated
  // pointer. Each call uses up one entry.
  auto script = scripted_.find(number);
  if (script != scripted_.end() && !script->second.empty()) {
    result = script->second.front();
    script->second.pop_front();
  } else if (layout != nullptr && !c.untranslated) {
    result = Run(c, fields);
  }
  // Set before the move below, which empties c.
  c.result = result;
  calls.push_back(std::move(c));
  return result;
}

int Companion::PortOf(Handle h) const {
  // Closed slots hold kInvalidHandle, so without the second test an invalid handle would match the
  // first closed port.
  for (int i = 0; i < 4; ++i)
    if (handles_[i] == h && h != kInvalidHandle) return i;
  return -1;
}

uint32_t Companion::OpenResult(Handle h, uint32_t in_queue, uint32_t out_queue, const char* name) {
  if (h == kInvalidHandle) {
    // Read at once, before another platform call can replace the error. An error of 0x20000003
    // gives -100 - 2 = -102.
    const uint32_t e = plat_.GetLastError();
    // 0x20000001..0x20000007 become -100..-106.
    if (e >= kOpenPortInPlace && e <= kOpenCodeLast)
      return static_cast<uint32_t>(-100 - static_cast<int32_t>(e - kOpenPortInPlace));
    if (e == kErrorAccessDenied) return static_cast<uint32_t>(-2);
    return kFailed;
  }
  (void)plat_.SetupComm(h, in_queue, out_queue);
  const int port = PortIndex(name);
  if (port >= 0) handles_[port] = h;
  return static_cast<uint32_t>(h);
}

uint32_t Companion::Run(const Call& c, uintptr_t* f) {
  switch (c.number) {
    case kClose: {
      const Handle h = HandleOf(f[0]);
      const int port = PortOf(h);
      // The slot is emptied before the close, so the port is forgotten even when CloseHandle
      // fails.
      if (port >= 0) handles_[port] = kInvalidHandle;
      return plat_.CloseHandle(h) ? 0 : kFailed;
    }
    case kStatus: {
      uint32_t errors = 0;
      ComStat s{};
      if (!plat_.ClearCommError(HandleOf(f[0]), &errors, &s)) {
        // A failed query is reported as an error flag with empty queues, not as kFailed.
        errors = kCeMode;
        s = ComStat{};
      }
      // The 16-bit status is one byte followed by two unaligned words. Counts are capped and do
      // not wrap: 70000 is stored as 65535, not 4464.
      if (auto* stat16 = PointerOf<uint8_t>(f[1])) {
        stat16[0] = 0;
        Put16(stat16 + 1, std::min<uint32_t>(s.cbInQue, 0xFFFF));
        Put16(stat16 + 3, std::min<uint32_t>(s.cbOutQue, 0xFFFF));
      }
      return errors;
    }
    case kRead: {
      uint32_t got = 0;
      const uint32_t n = std::min<uint32_t>(U32(f[2]), 0x7FFF);  // a 16-bit count
      if (!plat_.ReadFile(HandleOf(f[0]), PointerOf<void>(f[1]), n, &got)) return kFailed;
      return got;
    }
    case kWrite: {
      uint32_t put = 0;
      // Unlike a read, a failed write answers 0, the same as a write that took no bytes.
      if (!plat_.WriteFile(HandleOf(f[0]), PointerOf<const void>(f[1]), U32(f[2]), &put)) return 0;
      return put;
    }
    case kSetState: {
      const auto* b = PointerOf<const uint8_t>(f[0]);
      if (b == nullptr) return kFailed;
      // The id 0xFF that kBuildDcb stores for an unknown port has no slot, so it ends in kFailed.
      const Handle h = PortHandle(b[kDcbId]);
      if (h == kInvalidHandle) return kFailed;
      Dcb d{};
      d.DCBlength = sizeof(Dcb);
      d.BaudRate = Get16(b + kDcbBaud);
      d.ByteSize = b[kDcbByteSize];
      d.Parity = b[kDcbParity];
      d.StopBits = b[kDcbStopBits];
      const uint8_t f1 = b[kDcbFlags1], f2 = b[kDcbFlags2];
      // Unqualified names are bits of the two 16-bit flag bytes; those under dcb:: belong to the
      // 32-bit flags.
      if (f1 & kBinary) d.flags |= dcb::kBinary;
      if (f1 & kParityCheck) d.flags |= dcb::kParity;
      if (f1 & kOutxCts) d.flags |= dcb::kOutxCtsFlow;
      if (f1 & kOutxDsr) d.flags |= dcb::kOutxDsrFlow;
      if (f2 & kOutX) d.flags |= dcb::kOutX;
      if (f2 & kInX) d.flags |= dcb::kInX;
      if (f2 & kNullStrip) d.flags |= dcb::kNull;
      // Two separate bits fold into one three-way setting: handshake wins over disable, and
      // neither bit means enable. RTS works the same way.
      dcb::SetDtrControl(d, (f2 & kDtrFlow) ? dcb::kDtrControlHandshake
                            : (f1 & kDtrDisable) ? dcb::kDtrControlDisable
                                                 : dcb::kDtrControlEnable);
      dcb::SetRtsControl(d, (f2 & kRtsFlow) ? dcb::kRtsControlHandshake
                            : (f1 & kRtsDisable) ? dcb::kRtsControlDisable
                                                 : dcb::kRtsControlEnable);
      return plat_.SetCommState(h, &d) ? 0 : kFailed;
    }
    case kBuildDcb: {
      const char* text = PointerOf<const char>(f[0]);
      auto* b = PointerOf<uint8_t>(f[1]);
      if (text == nullptr || b == nullptr) return kFailed;
      Dcb d{};
      if (!plat_.BuildCommDCB(text, &d)) return kFailed;
      // Bytes 6 to 11, 20, 23 and 24 are not written below and stay zero.
      std::memset(b, 0, kDcb16Size);
      const int port = PortIndex(text);
      b[kDcbId] = static_cast<uint8_t>(port >= 0 ? port : 0xFF);
      Put16(b + kDcbBaud, d.BaudRate);
      b[kDcbByteSize] = d.ByteSize;
      b[kDcbParity] = d.Parity;
      b[kDcbStopBits] = d.StopBits;
      uint8_t f1 = 0, f2 = 0;
      if (d.flags & dcb::kBinary) f1 |= kBinary;
      if (d.flags & dcb::kParity) f1 |= kParityCheck;
      if (d.flags & dcb::kOutxCtsFlow) f1 |= kOutxCts;
      if (d.flags & dcb::kOutxDsrFlow) f1 |= kOutxDsr;
      if (dcb::RtsControl(d) == dcb::kRtsControlDisable) f1 |= kRtsDisable;
      if (dcb::DtrControl(d) == dcb::kDtrControlDisable) f1 |= kDtrDisable;
      if (d.flags & dcb::kOutX) f2 |= kOutX;
      if (d.flags & dcb::kInX) f2 |= kInX;
      if (d.flags & dcb::kNull) f2 |= kNullStrip;
      // Only disable and handshake have a bit; enable is stored as neither, which is how kSetState
      // reads it back.
      if (dcb::DtrControl(d) == dcb::kDtrControlHandshake) f2 |= kDtrFlow;
      if (dcb::RtsControl(d) == dcb::kRtsControlHandshake) f2 |= kRtsFlow;
      b[kDcbFlags1] = f1;
      b[kDcbFlags2] = f2;
      b[14] = static_cast<uint8_t>(d.XonChar);
      b[15] = static_cast<uint8_t>(d.XoffChar);
      Put16(b + 16, d.XonLim);
      Put16(b + 18, d.XoffLim);
      b[21] = static_cast<uint8_t>(d.EofChar);
      b[22] = static_cast<uint8_t>(d.EvtChar);
      return 0;
    }
    case kSwitchOpen: {
      const char* name = PointerOf<const char>(f[0]);
      const Handle h = plat_.SwitchCreateFile(name, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0,
                                              static_cast<char>(U32(f[3])), static_cast<int>(U32(f[4])));
      return OpenResult(h, U32(f[1]), U32(f[2]), name);
    }
    case kDvSwitchOpen: {
      const char* name = PointerOf<const char>(f[0]);
      const Handle h = plat_.DvSwitchCreateFile(name, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0,
                                                static_cast<char>(U32(f[3])), PointerOf<const char>(f[4]),
                                                static_cast<int>(U32(f[5])));
      return OpenResult(h, U32(f[1]), U32(f[2]), name);
    }
    case kDvCommError:
      return plat_.DvGetCommError();
    default:
      return kFailed;
  }
}

}  // namespace tlv::sim
