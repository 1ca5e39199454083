// The platform seam: every operation the driver needs of the operating
// system, in one table (its rows are listed once, in platform_ops.h).  The
// driver above this line knows nothing of the host; each host supplies one
// implementation (posix/, win32/), and the tests supply a simulated one with
// a virtual clock and fault injection.
//
// The operations keep the shapes of the Windows calls the driver was written
// against (results 1/0 with a thread-local last error, -1 for an invalid
// handle, the COMSTAT/DCB/COMMTIMEOUTS records), so that the Windows build is
// a one-to-one forward and every other host emulates the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlv {

using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;
using ModuleHandle = void*;

// Windows comm error flags as ClearCommError reports them.
enum CommFlag : uint32_t {
  kCeRxOver = 0x0001,
  kCeOverrun = 0x0002,
  kCeRxParity = 0x0004,
  kCeFrame = 0x0008,
  kCeBreak = 0x0010,
  kCeTxFull = 0x0100,
  kCeMode = 0x8000,
};

// Same layout as the Windows COMSTAT record: 32 bits of line status bits,
// then the receive and transmit queue counts.
struct ComStat {
  uint32_t status_bits;
  uint32_t cbInQue;
  uint32_t cbOutQue;
};
static_assert(sizeof(ComStat) == 12);

// Same layout as the Windows COMMTIMEOUTS record.
struct CommTimeouts {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(CommTimeouts) == 20);

// The time-outs that the driver gives every port it opens: a read returns
// at once with what is queued; a write may take 8 ms a byte plus 1500 ms.
inline constexpr CommTimeouts kNoWaitTimeouts = {0xFFFFFFFFu, 0, 0, 8, 1500};

// Same layout as the Windows DCB record (28 bytes).  The bit fields of the
// third word are reached through the accessors below so that the layout
// does not depend on the compiler's bit-field order.
struct Dcb {
  uint32_t DCBlength;
  uint32_t BaudRate;
  uint32_t flags;
  uint16_t wReserved;
  uint16_t XonLim;
  uint16_t XoffLim;
  uint8_t ByteSize;
  uint8_t Parity;    // 0 = none
  uint8_t StopBits;  // 0 = one stop bit
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  uint16_t wReserved1;
};
static_assert(sizeof(Dcb) == 28);

// Bit positions in Dcb::flags.
namespace dcb {
constexpr uint32_t kBinary = 1u << 0;
constexpr uint32_t kParity = 1u << 1;
constexpr uint32_t kOutxCtsFlow = 1u << 2;
constexpr uint32_t kOutxDsrFlow = 1u << 3;
constexpr int kDtrControlShift = 4;  // 2 bits
constexpr uint32_t kDsrSensitivity = 1u << 6;
constexpr uint32_t kTxContinueOnXoff = 1u << 7;
constexpr uint32_t kOutX = 1u << 8;
constexpr uint32_t kInX = 1u << 9;
constexpr uint32_t kErrorChar = 1u << 10;
constexpr uint32_t kNull = 1u << 11;
constexpr int kRtsControlShift = 12;  // 2 bits
constexpr uint32_t kAbortOnError = 1u << 14;

constexpr uint32_t kDtrControlDisable = 0, kDtrControlEnable = 1, kDtrControlHandshake = 2;
constexpr uint32_t kRtsControlDisable = 0, kRtsControlEnable = 1, kRtsControlHandshake = 2;

inline uint32_t DtrControl(const Dcb& d) { return (d.flags >> kDtrControlShift) & 3u; }
inline uint32_t RtsControl(const Dcb& d) { return (d.flags >> kRtsControlShift) & 3u; }
inline void SetDtrControl(Dcb& d, uint32_t v) {
  d.flags = (d.flags & ~(3u << kDtrControlShift)) | ((v & 3u) << kDtrControlShift);
}
inline void SetRtsControl(Dcb& d, uint32_t v) {
  d.flags = (d.flags & ~(3u << kRtsControlShift)) | ((v & 3u) << kRtsControlShift);
}
}  // namespace dcb

// Fixed open arguments of the switch libraries.
constexpr uint32_t kGenericReadWrite = 0xC0000000u;
constexpr uint32_t kOpenExisting = 3;

// Last-error values the switch libraries give a meaning of their own.
constexpr uint32_t kOpenPortInPlace = 0x20000001u;
constexpr uint32_t kOpenBadSettings = 0x20000002u;     // the open's arguments were refused
constexpr uint32_t kOpenNoAnswer = 0x20000003u;        // the box did not answer
constexpr uint32_t kOpenSendFailed = 0x20000004u;      // sending failed; the error query tells why
constexpr uint32_t kOpenSetupFailed = 0x20000005u;     // time-outs or line settings not applied
constexpr uint32_t kOpenDefinitionFailed = 0x20000006u;  // line settings not built from their text
constexpr uint32_t kOpenLineError = 0x20000007u;       // a line error; the error query tells which
constexpr uint32_t kOpenCodeFirst = kOpenBadSettings;
constexpr uint32_t kOpenCodeLast = kOpenLineError;

// The Win32s universal-thunk entry: block, user value (operation number),
// translation list.  On the 32-bit Windows build this is called with the
// standard calling convention; the simulated platform hands out an opaque
// value and performs the call itself, so the driver never calls it directly.
using ThunkEntry = void*;

// What of a write's wire time may still be on its way when the write
// returns: the bytes of a short frame (up to 10 bytes at 1200 baud) that
// reach the far end within the shortest reply time-out (200 ms) with room
// to spare.  Longer frames wait for the rest of their wire time.
constexpr uint32_t kWireAllowanceMs = 100;

// The operations, one virtual function each, from the list in
// platform_ops.h (where each is described).
class Platform {
 public:
  virtual ~Platform() = default;

#define TLV_PLATFORM_OP(Result, Name, Params, Args, Qualifier, Sim) virtual Result Name Params Qualifier = 0;
#include "platform/platform_ops.h"
#undef TLV_PLATFORM_OP
};

// The platform of the host the library was built for (posix/ or win32/).
Platform& HostPlatform();

}  // namespace tlv
