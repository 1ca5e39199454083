// Command sequences kept in the box: learning one, ending it, executing it
// and jumping within them.  The library keeps no record of the sequences;
// the commands sent while the box learns are framed and answered as usual.
#include "commands/engine.h"

namespace tlv {

namespace {

constexpr CommandRow kLearnCommandSequence{.name = "LearnCommandSequence", .opcode = 129, .send = {B(0)}};
constexpr CommandRow kEndCommandSequence{.name = "EndCommandSequence", .opcode = 130};
// A sequence runs in the box before it acknowledges: at least 10000 ms,
// longer when the application raised InitialTimeoutMs.
constexpr CommandRow kExecuteCommandSequence{.name = "ExecuteCommandSequence",
                                             .opcode = 128,
                                             .send = {B(0)},
                                             .wait = Wait::AtLeastInitial,
                                             .wait_ms = 10000};
constexpr CommandRow kJumpCommandSequence{
    .name = "JumpCommandSequence", .opcode = 110, .send = {B(0), W(1), W(2), W(3)}};

}  // namespace

int Driver::LearnCommandSequence(int b1) {
  const intptr_t args[] = {b1};
  return RunCommand(kLearnCommandSequence, args);
}

int Driver::EndCommandSequence() { return RunCommand(kEndCommandSequence, nullptr); }

int Driver::ExecuteCommandSequence(int b1) {
  const intptr_t args[] = {b1};
  return RunCommand(kExecuteCommandSequence, args);
}

int Driver::JumpCommandSequence(int b1, int w1, int w2, int w3) {
  const intptr_t args[] = {b1, w1, w2, w3};
  return RunCommand(kJumpCommandSequence, args);
}

}  // namespace tlv
