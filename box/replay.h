// talvo-box --replay: a capture played back as the box (replay.cpp).
#pragma once

namespace talvo_box {

// When the command line asks for a replay (--replay FILE), runs it and
// gives the exit status in *status: 0 when every frame the PC sent was the
// one the capture holds, 1 at the first that differs (or a session that
// stops short of the capture's end), 2 a usage error, 3 a capture that
// cannot be used.  False when no replay is asked for.
bool RunReplayIfAsked(int argc, char** argv, int* status);

}  // namespace talvo_box
