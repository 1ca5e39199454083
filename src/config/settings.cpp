// The settings file "TALVO.INI" (section "Settings"): reading and checking
// every key with defaults written back, the library-folder rule for file
// names without a drive, and the port, rate and switch settings exports.
#include <cstring>

#include "config/log.h"
#include "driver/driver.h"

namespace tlv {
namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares the upper-cased text s with t character by character: <0, 0, >0.
int CompareUpper(const char* s, const char* t) {
  for (;; ++s, ++t) {
    const auto a = static_cast<unsigned char>(Upper(*s));
    const auto b = static_cast<unsigned char>(*t);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) return 0;
  }
}

// Whether s lies from lo to hi in a comparison that ignores letter case
// (lo and hi are upper case).
bool InRangeNoCase(const char* s, const char* lo, const char* hi) {
  return CompareUpper(s, lo) >= 0 && CompareUpper(s, hi) <= 0;
}

bool EqualNoCase(const char* s, const char* t) { return CompareUpper(s, t) == 0; }

// Copies at most size - 1 characters of src and a NUL.
void CopyCut(char* dst, const char* src, std::size_t size) {
  std::size_t n = 0;
  while (n + 1 < size && src[n] != 0) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

// The first and last port names the settings accept ("COM1", "COM9").
constexpr char kFirstPortName[] = {'C', 'O', 'M', kFirstPortDigit, 0};
constexpr char kLastPortName[] = {'C', 'O', 'M', kLastPortDigit, 0};

int RateIndex(const char* text) {
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(text, kRateTexts[i]) == 0) return i;
  return -1;
}

}  // namespace

void Driver::LoadSettings() {
  ConfigLoaded = 1;
  auto read = [&](const char* key, char* buffer, uint32_t size) {
    (void)plat.GetPrivateProfileString(kSettingsSection, key, "", buffer, size, kSettingsFile);
  };
  auto write = [&](const char* key, const char* value) {
    (void)plat.WritePrivateProfileString(kSettingsSection, key, value, kSettingsFile);
  };

  read("LanguageWIN", LanguageFile, kLanguageFileSize);
  if (LanguageFile[0] == 0) {
    CopyCut(LanguageFile, kDefaultLanguageFile, kLanguageFileSize);
    write("LanguageWIN", kDefaultLanguageFile);
  }
  ResolveModulePath(LanguageFile);
  if (!plat.FileExists(LanguageFile)) {
    CopyCut(LanguageFile, kDefaultLanguageFile, kLanguageFileSize);
    ResolveModulePath(LanguageFile);
  }

  read("COMPort", PortName, sizeof PortName);
  if (!InRangeNoCase(PortName, kFirstPortName, kLastPortName)) {
    CopyCut(PortName, "COM1", sizeof PortName);
    write("COMPort", "COM1");
  }

  read("SwPort", SwitchPort, sizeof SwitchPort);
  if (InRangeNoCase(SwitchPort, "OUT0", "OUT4")) {
    SwitchOutput = SwitchPort[3];
  } else {
    if (!EqualNoCase(SwitchPort, "NONE")) {
      CopyCut(SwitchPort, "NONE", sizeof SwitchPort);
      write("SwPort", "NONE");
    }
    SwitchOutput = '-';
  }

  read("DorvaneSwitch", SwitchMode, sizeof SwitchMode);
  if (!EqualNoCase(SwitchMode, "INT") && !EqualNoCase(SwitchMode, "EXT") && !EqualNoCase(SwitchMode, "NONE")) {
    CopyCut(SwitchMode, "NONE", sizeof SwitchMode);
    write("DorvaneSwitch", "NONE");
  }
  for (char& c : SwitchMode) c = Upper(c);

  char rate[6] = {};
  read("Baudrate", rate, sizeof rate);
  const int index = RateIndex(rate);
  if (index >= 0) {
    BaudIndex = static_cast<uint8_t>(index);
  } else {
    BaudIndex = 0;
    write("Baudrate", kRateTexts[0]);
  }

  // What the log looked like before this load: a ring that this load
  // leaves without delayed mode, or without a log at all, is written out
  // to the file it was collected for, so that no logged byte is lost.
  char previous_log[kLogFileNameSize];
  std::memcpy(previous_log, LogFileName, sizeof previous_log);
  const int32_t previous_delayed = DelayedLogOn;

  read("DXLOG", LogFileName, kLogFileNameSize);
  if (LogFileName[0] != 0 && LogBannerWritten == 0) {
    (void)plat.MessageBox("DXLOG enabled in TALVO.INI", "WARNING");
    static const char kBanner[] = "\r\nDebug Log to TALVO driver 2.25";
    LogDirect(kBanner, sizeof kBanner - 1);
    LogBannerWritten = 1;
  }
  HexLogOn = static_cast<int32_t>(plat.GetPrivateProfileInt(kSettingsSection, "HEXLOG", 0, kSettingsFile));
  DelayedLogOn = static_cast<int32_t>(plat.GetPrivateProfileInt(kSettingsSection, "DELAYEDLOG", 0, kSettingsFile));

  if (LogRing != nullptr && previous_delayed != 0 && (DelayedLogOn == 0 || LogFileName[0] == 0))
    WriteOutRing(*this, previous_log);
}

void Driver::ResolveModulePath(char* name) {
  if (name == nullptr || plat.HasDrive(name)) return;
  char folder[kLanguageFileSize + 1] = {};
  const uint32_t got = plat.GetModuleFileName(Module, folder, kLanguageFileSize);
  folder[got < kLanguageFileSize ? got : kLanguageFileSize - 1] = 0;
  std::size_t cut = 0;  // length of the folder with its final separator
  for (std::size_t i = 0; folder[i] != 0; ++i)
    if (plat.IsFolderSeparator(folder[i])) cut = i + 1;
  folder[cut] = 0;
  if (cut == 0) return;
  // Folder and name together are cut to the 259 characters that the
  // language file name holds.
  char joined[kLanguageFileSize];
  CopyCut(joined, folder, sizeof joined);
  const std::size_t used = std::strlen(joined);
  CopyCut(joined + used, name, sizeof joined - used);
  std::memcpy(name, joined, std::strlen(joined) + 1);
}

int Driver::SetComSettings(const char* settings, int persist) {
  EnsureConfigLoaded();
  if (settings == nullptr) return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);
  // The port part is the text before the first ','; the rate part everything
  // after it.  The port part must be exactly four characters: a longer one
  // ("COM10", "COM1x") names another port than its first four characters
  // would, and is refused rather than cut.  Nothing changes before both
  // parts have been accepted.
  const char* comma = std::strchr(settings, ',');
  if (comma == nullptr || comma - settings != 4) return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);
  char port[5] = {};
  CopyCut(port, settings, sizeof port);
  const int index = RateIndex(comma + 1);
  const bool port_ok = Upper(port[0]) == 'C' && Upper(port[1]) == 'O' && Upper(port[2]) == 'M' &&
                       port[3] >= kFirstPortDigit && port[3] <= kLastPortDigit;
  if (index < 0 || !port_ok) return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);

  if (CurrentPort >= 0) (void)ClosePort(CurrentPort);
  CurrentPort = -3;
  std::memcpy(PortName, port, sizeof PortName);
  BaudIndex = static_cast<uint8_t>(index);
  ReplyTimeoutMs = 200;
  if (!ConnectLink()) {
    if (CurrentPort >= 0) {
      ComStat record{};
      (void)PortStatus(CurrentPort, &record);  // clears the port's error flags
      (void)ClosePort(CurrentPort);
    }
    CurrentPort = -3;
    return 0;
  }
  ReplyTimeoutMs = 400;
  if (persist != 0) {
    // The rate in use, which the negotiation may have lowered.
    (void)plat.WritePrivateProfileString(kSettingsSection, "Baudrate", kRateTexts[BaudIndex < 5 ? BaudIndex : 0],
                                         kSettingsFile);
    (void)plat.WritePrivateProfileString(kSettingsSection, "COMPort", PortName, kSettingsFile);
  }
  return 1;
}

int Driver::GetComSettings(char* settings) {
  EnsureConfigLoaded();
  if (settings == nullptr) return 1;
  char text[16];
  CopyCut(text, PortName, sizeof PortName);
  std::strcat(text, ",");
  std::strcat(text, kRateTexts[BaudIndex < 5 ? BaudIndex : 0]);
  std::memcpy(settings, text, std::strlen(text) + 1);
  return 1;
}

int Driver::SetSwitchSettings(const char* port, const char* mode, int persist) {
  EnsureConfigLoaded();
  if (port == nullptr || mode == nullptr) return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);
  if (std::strlen(port) == 4 && InRangeNoCase(port, "OUT0", "OUT4")) {
    SwitchOutput = port[3];
  } else if (EqualNoCase(port, "NONE")) {
    SwitchOutput = '-';
  } else {
    return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);
  }
  CopyCut(SwitchPort, port, sizeof SwitchPort);
  // A refused mode leaves the new port in place.
  if (!EqualNoCase(mode, "INT") && !EqualNoCase(mode, "EXT") && !EqualNoCase(mode, "NONE")) return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);
  CopyCut(SwitchMode, mode, sizeof SwitchMode);
  for (char& c : SwitchMode) c = Upper(c);
  if (persist != 0) {
    (void)plat.WritePrivateProfileString(kSettingsSection, "SwPort", SwitchPort, kSettingsFile);
    (void)plat.WritePrivateProfileString(kSettingsSection, "DorvaneSwitch", SwitchMode, kSettingsFile);
  }
  return 1;
}

int Driver::GetSwitchSettings(char* port, char* mode) {
  EnsureConfigLoaded();
  if (port != nullptr) {
    if (SwitchOutput == '-' || SwitchOutput == 0) {
      std::memcpy(port, "NONE", 5);
    } else {
      const char text[5] = {'O', 'U', 'T', SwitchOutput, 0};
      std::memcpy(port, text, 5);
    }
  }
  if (mode != nullptr) std::memcpy(mode, SwitchMode, std::strlen(SwitchMode) + 1);
  return 1;
}

}  // namespace tlv
