// Log helpers shared by the settings load and the log itself.
#pragma once

#include "driver/driver.h"

namespace tlv {

// Appends what the delayed log's ring holds to the file name, oldest byte
// first, and releases the ring.  Nothing happens without a ring.
void WriteOutRing(Driver& d, const char* file_name);

}  // namespace tlv
