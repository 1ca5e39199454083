// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

void Driver::LogByte(uint8_t) {}
void Driver::LogText(const char*) {}
void Driver::LogFormat(const char*, uint32_t) {}
void Driver::FlushDelayedLog() {}
void Driver::LogTrafficByte(uint8_t) {}
void Driver::LogDirect(const void*, uint32_t) {}

}  // namespace tlv
