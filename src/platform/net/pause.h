// The pause after a connection that ran out of time.  A server whose
// SYNs go unanswered, or a name that no name server answers for, costs an
// open its whole connection time (kConnectMs); the driver opens anew before
// every command while the port is gone, so each of them would wait that
// long.  After such a failure every open of the same port and URL fails at
// once with the same error for kRedialPauseMs - as the port of an
// unplugged adapter fails at once while it is gone - and the first open
// after the pause tries again.  A failure that comes at once (refused, no
// such host) needs no pause and gets none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlv::net {

inline constexpr uint32_t kRedialPauseMs = 5000;

class RedialPause {
 public:
  // Whether an open of port com to url may connect at now_ms (any
  // millisecond counter; it may wrap); when it may not, *error gets the
  // failure that began the pause.
  bool MayConnect(int com, const char* url, uint32_t now_ms, uint32_t* error) const;
  // A connection of com to url ran out of time with error at now_ms.
  void TimedOut(int com, const char* url, uint32_t now_ms, uint32_t error);
  // A connection of com succeeded: no pause.
  void Connected(int com);

 private:
  static constexpr int kSlots = 16;
  static constexpr size_t kUrlSize = 300;
  struct Slot {
    int com = 0;  // 0: free
    char url[kUrlSize] = {};
    uint32_t since_ms = 0;
    uint32_t error = 0;
  };
  int IndexOf(int com) const;  // -1: none
  Slot slots_[kSlots];
};

}  // namespace tlv::net
