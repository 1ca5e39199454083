// The tool's command line.
#include "command_line.h"

#include <cstring>
#include <set>

#include "verb_table.h"

namespace talvo_tool {
namespace {

// Emulator knobs that take a value (--emulate-NAME VALUE).
const std::set<std::string> kValuedKnobs = {"rate",          "max-rate",       "fail-rate-changes", "ping-rates",
                                            "ascii-refuse",  "self-test",      "id1",               "id2",
                                            "id3",           "id4",            "user-id",           "hi-response-us",
                                            "processing-us", "target",         "refuse",            "stray",
                                            "extra-delay-ms", "silent-from",   "refuse-ping",       "log",
                                            "replay",        "replay-speed",   "instrument",        "instrument-timeout-ms"};
// Emulator knobs that are flags (--emulate-NAME).
const std::set<std::string> kFlagKnobs = {"locked", "no-ascii", "system-fault", "invert",
                                          "silent", "reply-b",  "bad-checksum", "verbose"};
// Global options that take a value; a verb's own are in the verb table.
const std::set<std::string> kValuedOptions = {"emulator", "log", "id", "language", "capture"};
const std::set<std::string> kGlobalFlags = {"json", "emulate", "no-progress", "help", "hex-log", "delayed-log",
                                            "emulate-show", "version", "capture-append"};

}  // namespace

bool ParseCommandLine(int argc, char** argv, CommandLine* cl, bool* help, std::string* why) {
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (only_words || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
      cl->words.push_back(a);
      continue;
    }
    if (a == "--") {
      only_words = true;
      continue;
    }
    if (a == "-h") a = "--help";
    std::string name = a.substr(2), value;
    const size_t eq = name.find('=');
    const bool has_eq = eq != std::string::npos;
    if (has_eq) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name.rfind("emulate-", 0) == 0 && name != "emulate-show") {
      const std::string knob = name.substr(8);
      if (knob.empty()) {
        *why = "--emulate- needs a knob name";
        return false;
      }
      if (!kValuedKnobs.count(knob) && !kFlagKnobs.count(knob)) {
        *why = "the emulator has no knob \"" + knob + "\" (talvo-box --help lists its knobs)";
        return false;
      }
      cl->emulate = true;
      cl->emulator.knobs.push_back("--" + knob);
      if (has_eq) {
        cl->emulator.knobs.push_back(value);
      } else if (kValuedKnobs.count(knob)) {
        if (i + 1 >= argc) {
          *why = "--emulate-" + knob + " needs a value";
          return false;
        }
        cl->emulator.knobs.push_back(argv[++i]);
      }
      continue;
    }
    if (kValuedOptions.count(name) || AnyVerbOptionTakesValue(name)) {
      if (!has_eq) {
        if (i + 1 >= argc) {
          *why = "--" + name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      if (name == "emulator") {
        cl->emulator.program = value;
      } else if (name == "log") {
        cl->emulator.log_file = value;
      } else if (name == "capture") {
        cl->capture = value;
      } else if (name == "id") {
        long long id = 0;
        if (!ParseInt(value, &id)) {
          *why = "--id needs an integer";
          return false;
        }
        cl->id = static_cast<int>(id);
      } else if (name == "language") {
        cl->language = value;
      } else {
        cl->options[name] = value;
      }
      continue;
    }
    if (has_eq && kGlobalFlags.count(name)) {
      *why = "--" + name + " takes no value";
      return false;
    }
    if (has_eq) {  // a command's option, or none at all: the command line's check names it
      cl->options[name] = value;
      continue;
    }
    if (name == "json") cl->json = true;
    else if (name == "emulate") cl->emulate = true;
    else if (name == "no-progress") cl->progress = false;
    else if (name == "help") *help = true;
    else if (name == "hex-log") cl->emulator.hex_log = true;
    else if (name == "delayed-log") cl->emulator.delayed_log = true;
    else if (name == "emulate-show") cl->emulator.show_box = true;
    else if (name == "version") cl->version = true;
    else if (name == "capture-append") cl->capture_append = true;
    else cl->options[name] = "";
  }
  return true;
}

}  // namespace talvo_tool
