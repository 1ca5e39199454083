// The host route's opens through a switch library: the platform's call, then
// the driver's receive and transmit queue sizes for the new port.  (Under
// Win32s the companion opens the port with its own queue sizes.)
#include "port/route.h"

namespace tlv {

Handle HostRoute::SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                   uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                   int final_flag) {
  const Handle h =
      plat.SwitchCreateFile(name, access, share, security, disposition, flags, template_file, output, final_flag);
  if (h != kInvalidHandle) (void)plat.SetupComm(h, 1024, 2048);
  return h;
}

Handle HostRoute::DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                     uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                     const char* mode, int final_flag) {
  const Handle h = plat.DvSwitchCreateFile(name, access, share, security, disposition, flags, template_file,
                                           output, mode, final_flag);
  if (h != kInvalidHandle) (void)plat.SetupComm(h, 1024, 2048);
  return h;
}

}  // namespace tlv
