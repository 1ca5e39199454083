// talvo-box --replay: a capture played back as the box (replay.cpp).
#pragma once

#include <string>

namespace talvo_box {

// Serves the capture in file on a pseudo-terminal that link leads to,
// until SIGTERM or SIGINT, the first frame that differs, or, once the
// capture has played out, its client's close.  Returns the exit status: 0
// when every frame the PC sent was the one the capture holds, 1 at the
// first that differs (or a session that stops short of the capture's end),
// 3 a capture that cannot be used.  The report of a difference is one line
// on standard error: "talvo-box: replay: frame N ...: expected HEX, came
// HEX" (or "nothing" for either), each followed by "(bytes F to T of N)"
// when it is a part of a long frame.
int RunReplay(const std::string& link, const std::string& file, double speed, bool verbose);
// A --replay-speed factor (0.01 to 1000).
bool ParseSpeed(const char* s, double* speed);

}  // namespace talvo_box
