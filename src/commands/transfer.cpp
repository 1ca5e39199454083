// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::StartDataOutput(int, int) { return 0; }
int Driver::SetVariableClockNumber(int, int) { return 0; }
int Driver::StartDataInput(int) { return 0; }
int Driver::StartDataInputAppend(int) { return 0; }
int Driver::StopDataInput() { return 0; }
int Driver::StartDataOutputAndInput(int, int, int) { return 0; }
int Driver::StartDataOutputAndInputAppend(int, int, int) { return 0; }
int Driver::SetTimeDelay(int) { return 0; }
int Driver::GetMeasuredTimingInput(unsigned short*) { return 0; }
int Driver::GetInputData(BitstreamRecord*) { return 0; }
int Driver::CompareIOData(int, int, int, int, int, int) { return 0; }
int Driver::GetCompareIOResult(int*) { return 0; }
int Driver::GetFirstLowImp3(int, unsigned char*) { return 0; }
int Driver::GetFirstLowImp4(int, unsigned char*) { return 0; }
int Driver::SetWaitUntil(int, int, int) { return 0; }
int Driver::GetWaitUntilStatus(int*) { return 0; }

}  // namespace tlv
