// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::GetMeasuredIOVoltageValue(unsigned char*) { return 0; }
int Driver::GetMeasuredIOCurrentValue(unsigned char*) { return 0; }
int Driver::GetInputDataLines(unsigned char*) { return 0; }
int Driver::GetLogicIOCurrentData(unsigned char*) { return 0; }
int Driver::GetMeasuredPin6CurrentValue(unsigned char*) { return 0; }
int Driver::DisableAllTimeouts(int) { return 0; }
int Driver::SetVsupplyTimeout(int) { return 0; }
int Driver::SetEnable50mAbat(int) { return 0; }
int Driver::SetEnableProgVoltagePin4(int) { return 0; }
int Driver::GetEnableProgVoltageSupply(int*) { return 0; }
int Driver::SetEnableProgVoltageSupply(int) { return 0; }
int Driver::SetEnableIO(int) { return 0; }
int Driver::GetProgrammableVoltageSupply(unsigned char*) { return 0; }
int Driver::SetProgrammableVoltageSupply(int) { return 0; }
int Driver::SetOutputVoltage(int) { return 0; }
int Driver::SetProgrammingVoltage(int) { return 0; }
int Driver::SetInputThresholdVoltage(int) { return 0; }
int Driver::SetOutput4Specification(int, int, int) { return 0; }
int Driver::SetOutput3Specification(int, int, int) { return 0; }
int Driver::SetOutput6Specification(int, int, int) { return 0; }
int Driver::SetNewInputSpecification(int, int, int) { return 0; }
int Driver::SetTimingSpec(int) { return 0; }
int Driver::SetIOCurrentThresholdSpec(int, int) { return 0; }
int Driver::SetOutputDataLines(int) { return 0; }

}  // namespace tlv
