// Windows: no waiting line (the POSIX one draws from a thread on a
// terminal); long calls simply take their time.
#ifdef _WIN32
#include "progress.h"

namespace talvo_tool {

void Progress::Configure(bool) {}
bool Progress::Active() { return false; }
Progress::Scope::Scope(const std::string&, unsigned) {}
Progress::Scope::~Scope() {}

}  // namespace talvo_tool
#endif  // _WIN32
