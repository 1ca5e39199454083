// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

void Driver::LoadSettings() {}
void Driver::ResolveModulePath(char*) {}
int Driver::SetComSettings(const char*, int) { return 0; }
int Driver::GetComSettings(char*) { return 0; }
int Driver::SetSwitchSettings(const char*, const char*, int) { return 0; }
int Driver::GetSwitchSettings(char*, char*) { return 0; }

}  // namespace tlv
