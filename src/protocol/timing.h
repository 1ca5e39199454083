// The timing numbers of the protocol with the box, named once: every wait,
// pause and time-out of the library that the box's behaviour sets is one of
// these.  (The longest wait of each command is in its row, src/commands/.)
#pragma once

#include <cstdint>

namespace tlv::timing {

// ---- reply time-outs: how long the box may take to start a reply ----
// While the login looks for the box (the rate search, the link checks).
constexpr int32_t kSearchReplyTimeoutMs = 200;
// Once logged in.
constexpr int32_t kReplyTimeoutMs = 400;

// ---- writing a frame ----
// The transmit check: a frame's bytes must have left the port within this.
constexpr uint32_t kTransmitCheckMs = 1000;
// After a write that failed: the pause before the port is set up again and
// the frame sent a second time.
constexpr uint32_t kRetransmitPauseMs = 1000;
// A long frame: its wire time at the port's rate, and this much more.
constexpr uint32_t kLongFrameExtraMs = 1000;

// ---- input no reply asked for ----
// Extra characters before a frame are drained until the line has been
// quiet this long ...
constexpr uint32_t kDrainQuietMs = 200;
// ... but never for longer than this: a box that keeps sending with short
// pauses does not hold the caller forever.
constexpr uint32_t kDrainExtraMaxMs = 2000;
// The drain before a link check: done once no byte came for this long,
// given up after kPingDrainMaxMs.
constexpr uint32_t kPingDrainQuietMs = 20;
constexpr uint32_t kPingDrainMaxMs = 1000;
// How long a line must have been silent, in byte times at its rate, before
// a frame for an answer that comes too soon to mark a peer faster than a line.
constexpr uint32_t kQuietByteTimes = 20;
// Reply bytes seen a byte's time apart before a peer counts as sending at
// the line's pace.
constexpr uint32_t kPacedGapsForLine = 4;

// ---- the line's rate ----
// After a rate command is acknowledged (at the old rate) the box listens at
// the new one within this; what arrives meanwhile is noise.
constexpr uint32_t kRateChangeSettleMs = 100;
// After a failed change of rate the box is back at 1200 baud within this.
constexpr uint32_t kRateFallbackMs = 2500;

// ---- commands ----
// The box's restart after an acknowledged reset.
constexpr uint32_t kResetDelayMs = 3000;

}  // namespace tlv::timing
