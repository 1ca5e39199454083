// The tool's verbs (its subcommands), each given the parsed command line and the session;
// each returns the exit status.  The verb table (verb_table.cpp) names them.
#pragma once

#include <string>

#include "tool.h"

namespace talvo_tool {

int CmdInfo(Context& ctx);                              // verbs.cpp
int CmdStatus(Context& ctx);                            // verbs.cpp
int CmdMeasure(Context& ctx);                           // verbs.cpp
int CmdSetGet(Context& ctx, const std::string& prefix); // verbs.cpp: set and get
int CmdSettings(Context& ctx);                          // verbs.cpp
int CmdErrors(Context& ctx);                            // verbs.cpp
int CmdExports(Context& ctx);                           // verbs.cpp
int CmdRun(Context& ctx);                               // run.cpp
int CmdRunBoxes(Context& ctx);                          // boxes.cpp: run --boxes
int CmdLog(Context& ctx);                               // log_file.cpp
int RunDemo(Context& ctx);                              // demo.cpp
// The demo runs on the emulator only, has no --json form, and decodes its
// own traffic (demo.cpp).
std::string PrepareDemo(CommandLine* cl);
int CmdPorts(Context& ctx);                             // ports.cpp
int CmdTrace(Context& ctx);                             // trace_verb.cpp
int CmdDoctor(Context& ctx);                            // doctor.cpp

// talvo --capture: TALVO_CAPTURE (and TALVO_CAPTURE_APPEND) for the library (capture_option.cpp).
void SetCaptureEnvironment(const std::string& target, bool append);
// After the emulator stopped: whether it replayed a capture and met a frame
// the capture does not hold, which it then reports (capture_option.cpp).
// said_already: the difference was reported as a call's failure.
// Why `talvo --capture target` cannot make its capture ("" when it can):
// a symbolic link, an existing file without appending, a folder that is
// missing or cannot be written.
std::string CaptureRefusal(const std::string& target, bool append);
bool ReplayFailed(const Emulator& emulator, const EmulatorConfig& config, bool said_already);
// Whether the emulator replays a capture; the first difference in what a
// replaying box wrote, as a failure's cause ("" for none).
bool Replaying(const EmulatorConfig& config);
std::string ReplayDifference(const std::string& box_output);

// Decodes a log file ("-": standard input) and prints it; used by `log
// decode` and the demo (log_file.cpp).
int DecodeFile(Context& ctx, const std::string& path, bool full, bool json, const std::string& indent = "");

}  // namespace talvo_tool
