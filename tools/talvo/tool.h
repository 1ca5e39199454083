// What the subcommands share: the parsed command line, the session of
// calls, the emulator, and the output helpers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "emulate/emulate.h"
#include "json.h"
#include "calls/session.h"

namespace talvo_tool {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a call into the library failed
constexpr int kExitUsage = 2;   // the command line or a script is wrong
constexpr int kExitSetup = 3;   // the emulator or a file could not be used

struct CommandLine {
  bool json = false;
  bool emulate = false;
  bool progress = true;
  bool version = false;  // --version
  std::string capture;          // --capture FILE: the library's capture of this run
  bool capture_append = false;  // --capture-append
  int id = 1;
  std::string language;
  EmulatorConfig emulator;
  std::vector<std::string> words;  // the subcommand and its arguments
  std::map<std::string, std::string> options;  // the subcommand's own options ("" for a flag)

  bool Has(const std::string& o) const { return options.count(o) != 0; }
  std::string Get(const std::string& o, const std::string& def = "") const {
    auto it = options.find(o);
    return it == options.end() ? def : it->second;
  }
};

struct Context {
  CommandLine cl;
  Session session;
  Emulator emulator;
  bool emulating = false;
};

// Writes a JSON document on standard output.
void PrintJson(const Json& j);
// A JSON document was written to standard output by other means than PrintJson.
void JsonWritten();
// "Label:            value" lines.
void PrintField(const std::string& label, const std::string& value);

// "talvo: WHY" and a pointer to the help on standard error; the usage exit status.
int Usage(const std::string& why);
// "talvo: WHY" on standard error for a file or the emulator that could not
// be used; the setup exit status.
int SetupError(const std::string& why);

// The JSON contract (docs/json.md): under --json every run of the tool
// writes one object on standard output.  JsonMode turns it on; a run that
// ends without having written one (a usage error, a file that could not be
// read) gets {"ok": false, "error": {...}} from EndJson, made of the last
// complaint, or {"ok": true} when it succeeded silently.
void JsonMode(bool on);
bool InJsonMode();
void EndJson(int exit_status);
// The error object of a complaint of the tool itself (no export, no code).
Json ToolErrorJson(const std::string& kind, const std::string& text);
// Outputs of a call: all as "name=value" pairs, one by its name (null: none).
std::string Joined(const std::vector<Output>& out);
const Output* Find(const std::vector<Output>& out, const std::string& name);
// Text whose lines after the first are indented by `indent` blanks.
std::string Indented(const std::string& text, size_t indent);
// Reads the script or log a command is given ("-": standard input) into
// *text: a regular file or a pipe.  false with *why when it cannot be read,
// is a folder, or is a device or socket (input.cpp).
bool ReadInput(const std::string& path, std::string* text, std::string* why);
// Ends a command: logs out, and reports a failure as JSON when asked.
// Returns the exit status.
int Finish(Context& ctx, Json* doc);

}  // namespace talvo_tool
