// `talvo.exe doctor`'s checks of the port on Windows (see ports_win32.cpp
// for the system's ports).
#ifdef _WIN32
#include "doctor/doctor.h"

namespace talvo_tool {

const std::vector<DoctorCheck>& PortCheckTable() {
  static const std::vector<DoctorCheck> table = {};
  return table;
}

}  // namespace talvo_tool
#endif  // _WIN32
