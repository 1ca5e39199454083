// The tool's command line: global options, emulator knobs, the command's
// words and its own options.
#pragma once

#include <string>

#include "tool.h"

namespace talvo_tool {

// Parses argv into *cl; false with *why on a usage error.  *help is set by
// --help or -h.
bool ParseCommandLine(int argc, char** argv, CommandLine* cl, bool* help, std::string* why);

}  // namespace talvo_tool
