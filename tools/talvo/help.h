// The tool's help: the usage text, and each command's help and options.
#pragma once

#include <set>
#include <string>

namespace talvo_tool {

extern const char kUsage[];

struct CommandHelp {
  const char* name;
  const char* text;
  std::set<std::string> options;  // its own options
};

// What --version prints: the program's version and the driver's.
extern const char kVersionText[];

// The help of a command, or null when there is no such command.
const CommandHelp* FindCommand(const std::string& name);
// Whether some command takes --name.
bool AnyCommandHasOption(const std::string& name);

}  // namespace talvo_tool
