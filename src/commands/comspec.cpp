// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::SetSynchComSpec(int, int, int) { return 0; }
int Driver::SetAsynchComSpec(int, int, int, int) { return 0; }
int Driver::SetInputTimingComSpec(int, int, int, int, int, int, int) { return 0; }
int Driver::SetEnableResoundMode(int) { return 0; }
int Driver::SetTrilogyComSpec(int, int, int, int, int, int, int, int) { return 0; }
int Driver::SetDSDComSpec(int, int) { return 0; }
int Driver::SetDSDComSpecRO(int, int, int) { return 0; }
int Driver::SetDSDComSpecExt(int, int, int, int, int, int, int, int, int, int) { return 0; }
int Driver::SetIICComSpec(int, int, int, int) { return 0; }
int Driver::StartIICWrite(int, int, unsigned char*) { return 0; }
int Driver::StartIICRead(int, unsigned char*) { return 0; }
int Driver::InitIICCommunication() { return 0; }
int Driver::GetIICStatus(unsigned char*) { return 0; }

}  // namespace tlv
