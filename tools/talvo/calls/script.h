// Scripts of export calls (one call a line) and the step lines through
// which a `talvo run` on one box tells a runner of several boxes how far it
// has come.
#pragma once

#include <string>
#include <vector>

#include "exports.h"
#include "session.h"

namespace talvo_tool {

struct ScriptLine {
  int number = 0;  // line number in the script
  const ExportDef* e = nullptr;
  std::vector<std::string> words;  // the arguments as written
  std::vector<Arg> args;
  std::string sent;          // with raw: what goes on the wire for values outside their range
  std::string Call() const;  // "SetOutputVoltage 200", quoted where needed, with `sent`
};

// Splits and checks every line; false with "PATH:LINE: why" at the first
// line that is not a call of a known export with valid arguments in their
// ranges.  With `raw` a value outside its range is taken all the same, and
// the line's `sent` says what goes on the wire.
bool ParseScript(const std::string& text, const std::string& path, bool raw, std::vector<ScriptLine>* lines,
                 std::string* why);

// The step lines, one per line of standard output, fields split by tabs:
//   @step LINE CALL                   a call begins (line 0: the login)
//   @ok   LINE                        it succeeded
//   @fail LINE CODE EXPORT TEXT REASON  it failed
class StepReporter {
 public:
  explicit StepReporter(bool on) : on_(on) {}
  void Step(int line, const std::string& call) const;
  void Passed(int line) const;
  void Failed(int line, const Failure& f) const;

 private:
  bool on_;
};

// One step line as read back by the runner.
struct StepEvent {
  enum class Kind { kStep, kOk, kFail } kind = Kind::kStep;
  int line = 0;
  std::string call;  // kStep
  Failure failure;   // kFail
};
// false for a line that is not a step line.
bool ParseStepLine(const std::string& text, StepEvent* event);

}  // namespace talvo_tool
