// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

char* Driver::GetErrorString(int) { return nullptr; }
int Driver::SetLanguage(const char*, int) { return 0; }
int Driver::GetLanguage(char*) { return 0; }

}  // namespace tlv
