// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::RegisterThunk(ModuleHandle) { return 0; }
int Driver::UnregisterThunk(ModuleHandle) { return 0; }
bool Driver::ThunkCall(uint32_t, void*, void**, uint32_t*) { return false; }

}  // namespace tlv
