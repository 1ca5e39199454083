// The tool's verbs as one table: per verb its name, the function that runs
// it, whether it needs a box, the words and options it takes, its lines in
// `talvo --help` and its own help.  main.cpp dispatches by it, the usage
// text is composed from it, the command line learns from it which options
// take a value, and the manual page's COMMANDS are checked against the help
// it gives (tests/install/man-pages.py).  A new verb is one row here.
#pragma once

#include <string>
#include <vector>

#include "tool.h"

namespace talvo_tool {

// One line of a verb in `talvo --help`: how it is written, what it does.
struct VerbLine {
  const char* synopsis;
  const char* summary;
};

// A form of a verb chosen by one of its options, run by a function of its
// own (run --boxes: the runner of several boxes).
struct VerbForm {
  const char* option = nullptr;  // null: the verb has one form
  int (*run)(Context& ctx) = nullptr;
  bool needs_box = false;
};

struct Verb {
  const char* name;
  int (*run)(Context& ctx);  // null for help, which main answers itself
  bool needs_box;            // --emulate starts the emulator for it
  int most_words;            // the words it takes after its name, -1: any (it checks them itself)
  const char* options;       // its own options, blank-separated; "name=" takes a value
  std::vector<VerbLine> lines;
  const char* help;  // talvo help NAME, talvo NAME --help
  VerbForm form = {};
  // Run before anything is started: may change the command line, or refuse
  // it with a usage complaint ("" when it is fine).  Null for most verbs.
  std::string (*prepare)(CommandLine* cl) = nullptr;
};

// The usage text (talvo --help): the verbs' lines between the tool's
// introduction and its global options.
const std::string& UsageText();
// What --version prints: the program's version and the driver's.
extern const char kVersionText[];

// The verb of that name, or null when there is none.
const Verb* FindVerb(const std::string& name);
// For a word that names no verb: the verbs it was most likely meant to be
// (fewest letters changed, added, dropped or swapped: at most two, and at
// most half the word's; else the verbs it begins), empty when none is near.
std::vector<std::string> NearestVerbs(const std::string& word);
// Whether the verb takes --name.
bool VerbHasOption(const Verb& verb, const std::string& name);
// Whether some verb takes --name, and whether some verb's --name takes a value.
bool AnyVerbHasOption(const std::string& name);
bool AnyVerbOptionTakesValue(const std::string& name);

}  // namespace talvo_tool
