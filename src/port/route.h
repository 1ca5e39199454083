// The road the serial and switch operations take to the port.  On an
// ordinary host they are the platform's own calls (HostRoute); under Win32s
// each goes through the universal thunk to the 16-bit companion library
// (ThunkRoute, win32s.cpp).  The driver picks the route once, when it learns
// which host it runs on, and every operation goes through it without asking.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tlv {

class Route {
 public:
  virtual ~Route() = default;
  // Same arguments and results as the Windows calls they stand for.
  virtual int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) = 0;
  virtual int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) = 0;
  virtual int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) = 0;
  virtual int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) = 0;
  virtual int SetCommState(Handle h, Dcb* dcb) = 0;
  virtual int CloseHandle(Handle h) = 0;
  virtual int BuildCommDCB(const char* definition, Dcb* dcb) = 0;
  virtual Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                  uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                  int final_flag) = 0;
  virtual Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                    uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                    const char* mode, int final_flag) = 0;
  virtual uint32_t DvGetCommError() = 0;
  // Whether a wait for input may block in the operating system on this
  // route; where it may not, the waits sleep in short slices between polls.
  virtual bool BlockingWaits() const = 0;
};

// The platform's own calls; a port opened through a switch library gets the
// driver's queue sizes.
class HostRoute final : public Route {
 public:
  explicit HostRoute(Platform& platform) : plat(platform) {}
  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override {
    return plat.ClearCommError(h, errors, stat);
  }
  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override {
    return plat.ReadFile(h, buffer, n, read);
  }
  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    return plat.WriteFile(h, buffer, n, written);
  }
  int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) override { return plat.SetCommTimeouts(h, timeouts); }
  int SetCommState(Handle h, Dcb* dcb) override { return plat.SetCommState(h, dcb); }
  int CloseHandle(Handle h) override { return plat.CloseHandle(h); }
  int BuildCommDCB(const char* definition, Dcb* dcb) override { return plat.BuildCommDCB(definition, dcb); }
  Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, int final_flag) override;
  Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                            uint32_t disposition, uint32_t flags, Handle template_file, char output,
                            const char* mode, int final_flag) override;
  uint32_t DvGetCommError() override { return plat.DvGetCommError(); }
  bool BlockingWaits() const override { return true; }

 private:
  Platform& plat;
};

// The thunk to the 16-bit companion, and the state of its registration.
// Under Win32s the driver performs no serial call itself: each operation is
// packed into a parameter block of 32-bit fields, handed through the thunk,
// and the companion's result is read back into the form the Windows call
// would have given.  Without a registered entry every operation fails as its
// Windows call fails; nothing is ever called through a null entry.
class ThunkRoute final : public Route {
 public:
  explicit ThunkRoute(Platform& platform) : plat(platform) {}
  int Register(ModuleHandle module);
  void Unregister(ModuleHandle module);
  // One thunk call (operation number, block, translation list); false when
  // no entry is registered.
  bool Call(uint32_t number, void* block, void** translation_list, uint32_t* result);

  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override;
  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override;
  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override;
  int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) override;
  int SetCommState(Handle h, Dcb* dcb) override;
  int CloseHandle(Handle h) override;
  int BuildCommDCB(const char* definition, Dcb* dcb) override;
  Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, int final_flag) override;
  Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                            uint32_t disposition, uint32_t flags, Handle template_file, char output,
                            const char* mode, int final_flag) override;
  uint32_t DvGetCommError() override;
  bool BlockingWaits() const override { return false; }

  ModuleHandle Kernel32Module = nullptr;
  void* UTRegisterProc = nullptr;
  void* UTUnRegisterProc = nullptr;
  ThunkEntry Thunk = nullptr;
  uint8_t Dcb16[28] = {};

 private:
  Platform& plat;
};

}  // namespace tlv
