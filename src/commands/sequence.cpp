// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::LearnCommandSequence(int) { return 0; }
int Driver::EndCommandSequence() { return 0; }
int Driver::ExecuteCommandSequence(int) { return 0; }
int Driver::JumpCommandSequence(int, int, int, int) { return 0; }

}  // namespace tlv
