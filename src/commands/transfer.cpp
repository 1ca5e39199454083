// Data transfer: the input exports' append forms, which are the plain
// export run with AppendMode set (its row's append opcode is then sent;
// src/driver/exports.list gives the rows).
#include "command_rows.h"

namespace tlv {

int Driver::StartDataInputAppend(int w1) {
  // The flag lives for this one call: a plain call never sends the append opcode.
  AppendMode = 1;
  // The result is held so that the flag is cleared on success and failure alike before returning.
  const int result = StartDataInput(w1);
  AppendMode = 0;
  return result;
}

int Driver::StartDataOutputAndInputAppend(int w1, int w2, int w3) {
  // RunCommand reads this flag when it picks the opcode, so it must be set before the plain call.
  // Both input rows test the same flag: left at 1, it would make a later StartDataInput send 148
  // as well.
  AppendMode = 1;
  const int result = StartDataOutputAndInput(w1, w2, w3);
  AppendMode = 0;
  return result;
}

}  // namespace tlv
