// The driver object's construction, the loader notifications and the lazy
// settings load.
#include "driver/driver.h"

namespace tlv {

const char* const kRateTexts[5] = {"19200", "9600", "4800", "2400", "1200"};
const uint32_t kRates[5] = {19200, 9600, 4800, 2400, 1200};
const char kDriverVersion[5] = "2.25";
const char kSettingsFile[] = "TALVO.INI";
const char kSettingsSection[] = "Settings";
const char kDefaultLanguageFile[] = "TALVOWIN.UK";

Driver::Driver(Platform& platform) : plat(platform) {}

Driver::~Driver() {
  // The library never closes ports at unload; only memory of its own goes.
  if (LogRing != nullptr) {
    plat.Free(LogRing);
    LogRing = nullptr;
  }
}

int Driver::LibraryEntry(ModuleHandle module, uint32_t reason, void* /*reserved*/) {
  switch (reason) {
    case kProcessAttach:
    case kThreadAttach:
      Module = module;
      (void)RegisterThunk(module);
      break;
    case kProcessDetach:
      // Unloading neither logs out nor closes the port, but a process that
      // ends logged in must not leave its port exclusive behind it.
      if (LoginId != 0)
        for (const Handle h : PortHandles)
          if (IsOpenHandle(h) && !Win32sMode) plat.EndExclusiveHold(h);
      FlushDelayedLog();
      (void)UnregisterThunk(module);
      break;
    case kThreadDetach:
      FlushDelayedLog();
      (void)UnregisterThunk(module);
      break;
    default:
      break;
  }
  return 1;
}

void Driver::EnsureConfigLoaded() {
  if (ConfigLoaded == 0) LoadSettings();
}

}  // namespace tlv
