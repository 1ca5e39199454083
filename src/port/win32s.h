// The Win32s route of the routed serial and switch operations.  Under
// Win32s the driver performs no serial call itself: each operation is packed
// into a parameter block and handed through the universal thunk to the
// 16-bit companion library, and the companion's 32-bit result is read back
// into the form the Windows call would have given (ThunkRoute, route.h).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tlv::win32s {

// Operation numbers understood by the companion.
enum : uint32_t {
  kOpCloseHandle = 1,
  kOpClearCommError = 3,
  kOpReadFile = 5,
  kOpWriteFile = 6,
  kOpSetCommState = 7,
  kOpBuildCommDcb = 8,
  kOpSwitchCreateFile = 9,
  kOpDvSwitchCreateFile = 10,
  kOpDvGetCommError = 11,
};

// The companion's receive and transmit queue sizes, passed with each open.
constexpr uint32_t kInQueue = 1024;
constexpr uint32_t kOutQueue = 2048;

// One field of a parameter block.  In the 32-bit library every field is
// 32 bits, as the companion reads them; where pointers are wider (the
// simulated host) a field is pointer-sized so that a pointer field still
// holds a whole pointer.  Value fields always carry a 32-bit value.
using ThunkField = std::uintptr_t;

// The byte-packed 16-bit COMSTAT record: a status byte, then cbInQue and
// cbOutQue as 16-bit values at bytes 1 and 3.
constexpr int kComStat16Size = 5;
constexpr int kComStat16InQue = 1;
constexpr int kComStat16OutQue = 3;

// Byte offsets and bits of the 16-bit device control block (Dcb16).
constexpr int kDcb16BaudRate = 1;  // unsigned 16-bit, low byte first
constexpr int kDcb16Flags1 = 12;
constexpr int kDcb16Flags2 = 13;
constexpr uint8_t kDcb16RtsDisable = 1u << 1;  // in kDcb16Flags1
constexpr uint8_t kDcb16DtrDisable = 1u << 7;  // in kDcb16Flags1
constexpr uint8_t kDcb16DtrFlow = 1u << 5;     // in kDcb16Flags2
constexpr uint8_t kDcb16RtsFlow = 1u << 6;     // in kDcb16Flags2

// Puts the line settings of `dcb` into Dcb16 before it is applied: RTS off,
// no RTS handshake, DTR on, no DTR handshake, and the rate of the 32-bit
// record (its low 16 bits).  Every other byte stays as the companion built it.
void EditDcb16(uint8_t* dcb16, const Dcb& dcb);

}  // namespace tlv::win32s
