// The simulated 16-bit companion library of the Win32s route.  Installed as
// SimPlatform::companion, it performs each thunk call the driver makes on
// the simulated lines, the way the 16-bit comm interface would: it opens
// ports through the simulated switch libraries, reads and writes bytes,
// reports the comm error flags and queue counts in a 16-bit COMSTAT, builds
// and applies a 16-bit device control block, and answers with the 32-bit
// results the 16-bit calls give.
//
// It also records every call (operation number, the block's fields, which
// fields the translation list names) and refuses to touch a pointer field
// the list does not name, as a real 16-bit side could not use an
// untranslated flat pointer.
//
// Block fields are pointer-sized on this host (the 32-bit library has
// 32-bit fields); value fields carry 32-bit values.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/sim_platform.h"

namespace tlv::sim {

class Companion {
 public:
  // The operation numbers the companion serves.
  enum : uint32_t {
    kClose = 1,
    kStatus = 3,
    kRead = 5,
    kWrite = 6,
    kSetState = 7,
    kBuildDcb = 8,
    kSwitchOpen = 9,
    kDvSwitchOpen = 10,
    kDvCommError = 11,
  };
  // Results of failed calls, as the 16-bit calls give them.
  static constexpr uint32_t kFailed = 0xFFFFFFFFu;  // -1

  struct Call {
    uint32_t number = 0;
    std::vector<uintptr_t> fields;  // the block as read at the call (empty for an unknown number)
    std::vector<int> translated;    // field index of each list entry, in order; -1: not a block field
    std::vector<std::string> texts; // the strings behind the name/definition/mode fields
    bool untranslated = false;      // a pointer field the list does not name
    uint32_t result = 0;
  };

  explicit Companion(SimPlatform& plat);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Becomes the platform's companion (and stops being it when destroyed).
  void Install();

  // Performs one thunk call.
  uint32_t Perform(void* block, uint32_t number, void** translation_list);

  // The next call with this number returns `result` without performing
  // anything (it is still recorded).
  void Script(uint32_t number, uint32_t result) { scripted_[number].push_back(result); }

  // Number of 32-bit fields of the block of an operation (0: unknown number).
  static int FieldCount(uint32_t number);

  std::vector<Call> calls;
  // The calls with one number.
  std::vector<Call> CallsOf(uint32_t number) const;

  // Byte offsets of the 16-bit device control block the companion builds.
  static constexpr int kDcbId = 0, kDcbBaud = 1, kDcbByteSize = 3, kDcbParity = 4, kDcbStopBits = 5,
                       kDcbFlags1 = 12, kDcbFlags2 = 13;

 private:
  uint32_t Run(const Call& c, uintptr_t* block);
  Handle PortHandle(int port) const { return port >= 0 && port < 4 ? handles_[port] : kInvalidHandle; }
  int PortOf(Handle h) const;
  uint32_t OpenResult(Handle h, uint32_t in_queue, uint32_t out_queue, const char* name);

  SimPlatform& plat_;
  bool installed_ = false;
  Handle handles_[4] = {kInvalidHandle, kInvalidHandle, kInvalidHandle, kInvalidHandle};
  std::map<uint32_t, std::deque<uint32_t>> scripted_;
};

}  // namespace tlv::sim
