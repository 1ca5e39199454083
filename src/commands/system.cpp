// Placeholder until this part of the driver is built.
#include "frame/driver.h"

namespace tlv {

int Driver::SetSelectedHI(int) { return 0; }
int Driver::GetSystemStatus(int*) { return 0; }
int Driver::GetSelfTestStatus(unsigned char*) { return 0; }
int Driver::DownLoadProgramPage(int, int, const unsigned char*) { return 0; }
int Driver::SetHIInterfaceToDefault() { return 0; }
int Driver::SetHItoHighImp() { return 0; }
int Driver::SystemReset() { return 0; }
int Driver::GetSystemID(char*, char*, char*, char*, char*) { return 0; }
int Driver::GetTalvoUserID(char*) { return 0; }
int Driver::SetTalvoUserID(const char*) { return 0; }
int Driver::SetInitialTimeout(int) { return 0; }

}  // namespace tlv
