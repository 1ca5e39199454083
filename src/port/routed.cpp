// The routed serial and switch operations: on an ordinary host each is the
// platform's call of the same name; under Win32s each goes through the
// universal thunk to the 16-bit companion library (win32s.cpp).
#include "driver/driver.h"
#include "port/win32s.h"

namespace tlv {

int Driver::RoutedClearCommError(Handle h, uint32_t* errors, ComStat* stat) {
  if (Win32sMode) return win32s::ClearCommError(*this, h, errors, stat);
  return plat.ClearCommError(h, errors, stat);
}

int Driver::RoutedReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) {
  if (Win32sMode) return win32s::ReadFile(*this, h, buffer, n, read);
  return plat.ReadFile(h, buffer, n, read);
}

int Driver::RoutedWriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) {
  if (Win32sMode) return win32s::WriteFile(*this, h, buffer, n, written);
  return plat.WriteFile(h, buffer, n, written);
}

int Driver::RoutedSetCommTimeouts(Handle h, const CommTimeouts* timeouts) {
  if (Win32sMode) return win32s::SetCommTimeouts(*this, h, timeouts);
  return plat.SetCommTimeouts(h, timeouts);
}

int Driver::RoutedSetCommState(Handle h, Dcb* dcb) {
  if (Win32sMode) return win32s::SetCommState(*this, h, dcb);
  return plat.SetCommState(h, dcb);
}

int Driver::RoutedCloseHandle(Handle h) {
  if (Win32sMode) return win32s::CloseHandle(*this, h);
  return plat.CloseHandle(h);
}

int Driver::RoutedBuildCommDCB(const char* definition, Dcb* dcb) {
  if (Win32sMode) return win32s::BuildCommDCB(*this, definition, dcb);
  return plat.BuildCommDCB(definition, dcb);
}

Handle Driver::RoutedSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                      uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                      int final_flag) {
  // Under Win32s the companion opens the port with its own queue sizes.
  if (Win32sMode) return win32s::SwitchCreateFile(*this, name, output, final_flag);
  const Handle h =
      plat.SwitchCreateFile(name, access, share, security, disposition, flags, template_file, output, final_flag);
  if (h != kInvalidHandle) (void)plat.SetupComm(h, 1024, 2048);
  return h;
}

Handle Driver::RoutedDvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                        uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                        const char* mode, int final_flag) {
  if (Win32sMode) return win32s::DvSwitchCreateFile(*this, name, output, mode, final_flag);
  const Handle h = plat.DvSwitchCreateFile(name, access, share, security, disposition, flags, template_file,
                                           output, mode, final_flag);
  if (h != kInvalidHandle) (void)plat.SetupComm(h, 1024, 2048);
  return h;
}

uint32_t Driver::RoutedDvGetCommError() {
  if (Win32sMode) return win32s::DvGetCommError(*this);
  return plat.DvGetCommError();
}

}  // namespace tlv
