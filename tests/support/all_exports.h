// Every device export of the driver as one table entry, called with output
// arguments that sit between guard bytes, so that a run can tell whether an
// export wrote beyond an argument's documented size.  The fault sweeps and
// the reply fuzzer both drive the driver through this table, which is
// generated from the export list; this file gives its buffers and inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/driver.h"

namespace tlv::sweep {

constexpr std::size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA7;
constexpr uint8_t kFillByte = 0xEE;

// N writable bytes with kGuard guard bytes on either side.
template <std::size_t N>
struct Guarded {
  uint8_t pre[kGuard];
  alignas(8) uint8_t buf[N];
  uint8_t post[kGuard];

  void Reset() {
    std::memset(pre, kGuardByte, kGuard);
    std::memset(buf, kFillByte, N);
    std::memset(post, kGuardByte, kGuard);
  }
  bool Intact() const {
    for (std::size_t i = 0; i < kGuard; ++i)
      if (pre[i] != kGuardByte || post[i] != kGuardByte) return false;
    return true;
  }
  unsigned char* u() { return buf; }
  char* c() { return reinterpret_cast<char*>(buf); }
  int* i() { return reinterpret_cast<int*>(buf); }
  unsigned short* w() { return reinterpret_cast<unsigned short*>(buf); }
  BitstreamRecord* rec() { return reinterpret_cast<BitstreamRecord*>(buf); }
};

// An output record's block: the record points at its guarded block, with a
// block size beyond the block's own so that only the driver's reading of the
// reply decides how much is written.
template <std::size_t N>
void PointRecord(Guarded<sizeof(BitstreamRecord)>& record, Guarded<N>& block) {
  BitstreamRecord r{0x11, 0x2222, 0x3333, 0x44, 0x5555, block.u()};
  std::memcpy(record.buf, &r, sizeof r);
}

// The inputs of the sending exports.  Blocks live on the heap at their
// exact size, so that a sanitizer sees any read beyond them.
struct Ins {
  uint32_t a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The transfers: whole buffers (0), a clock count, input bits, a wait-until line.
  uint32_t x[8] = {0, 0, 10, 0, 12, 0, 0, 1};
  int out_buffer = 1024, in_buffer = 400;  // bytes
  std::vector<uint8_t> page = std::vector<uint8_t>(64, 0x5A);
  std::vector<char> user_id = {'A', 'B', 'C', 0};
  std::vector<uint8_t> small_block = {0xAB, 0xC0};  // 12 bits
  std::vector<uint8_t> big_block = std::vector<uint8_t>(500, 0x3C);  // 4000 bits: a frame beyond 499 bytes
  BitstreamRecord small{1, 0x0203, 0x0405, 6, 12, nullptr};
  BitstreamRecord big{2, 0x0102, 0x0304, 5, 4000, nullptr};

  Ins() { Fix(); }
  // Points the records at their blocks (after a change of the block sizes).
  void Fix() {
    small.Data = small_block.empty() ? nullptr : small_block.data();
    big.Data = big_block.empty() ? nullptr : big_block.data();
  }
  int v(int k) const { return static_cast<int>(a[k]); }
  int t(int k) const { return static_cast<int>(x[k]); }
};

// The table of every device export (from src/driver/exports.list, whose
// "sweep" fields give the inputs), with the guarded outputs of each.
#include "sweep_table.h"

}  // namespace tlv::sweep
