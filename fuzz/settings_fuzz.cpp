// The settings file "TALVO.INI" with any content: the driver loads it,
// writes its defaults back, and reports the settings through the exports.
//
// Invariants: every value in memory is one the settings code accepts, the
// Get exports stay within their buffers, and loading the file that the
// first load left behind gives the same settings again (what was written
// back reads back).
#include "harness.h"
#include "support/all_exports.h"

using namespace tlv;
using tlv::fuzz::Fail;

namespace {

bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
    if (x != *b) return false;
    if (*a == 0) return true;
  }
}

struct Snapshot {
  std::string port, sw_port, mode, language, log;
  int baud = 0;
  char output = 0;
  int hex = 0, delayed = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const Driver& d) {
  Snapshot s;
  s.port = d.PortName;
  s.sw_port = d.SwitchPort;
  s.mode = d.SwitchMode;
  s.language = d.LanguageFile;
  s.log = d.LogFileName;
  s.baud = d.BaudIndex;
  s.output = d.SwitchOutput;
  s.hex = d.HexLogOn;
  s.delayed = d.DelayedLogOn;
  return s;
}

void CheckState(const Driver& d) {
  fuzz::CheckTerminated(d.PortName, sizeof d.PortName, "PortName");
  fuzz::CheckTerminated(d.SwitchPort, sizeof d.SwitchPort, "SwitchPort");
  fuzz::CheckTerminated(d.SwitchMode, sizeof d.SwitchMode, "SwitchMode");
  fuzz::CheckTerminated(d.LanguageFile, sizeof d.LanguageFile, "LanguageFile");
  fuzz::CheckTerminated(d.LogFileName, sizeof d.LogFileName, "LogFileName");
  {
    char up[5] = {};
    for (int i = 0; i < 4; ++i)
      up[i] = (d.PortName[i] >= 'a' && d.PortName[i] <= 'z') ? static_cast<char>(d.PortName[i] - 32) : d.PortName[i];
    if (std::strlen(d.PortName) != 4 || std::strncmp(up, "COM", 3) != 0 || up[3] < '1' || up[3] > '9')
      Fail("port name not COM1..COM9:", d.PortName);
  }
  if (d.BaudIndex > 4) Fail("rate index out of range");
  if (std::strcmp(d.SwitchMode, "INT") != 0 && std::strcmp(d.SwitchMode, "EXT") != 0 &&
      std::strcmp(d.SwitchMode, "NONE") != 0)
    Fail("switch mode not INT, EXT or NONE:", d.SwitchMode);
  if (d.SwitchOutput != '-' && !(d.SwitchOutput >= '0' && d.SwitchOutput <= '4')) Fail("switch output out of range");
  if (d.SwitchOutput == '-' && !EqualNoCase(d.SwitchPort, "NONE")) Fail("switch port not NONE for output '-'");
  if (d.LanguageFile[0] == 0) Fail("no language file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  // The simulated machine maps file names into its own folder; a ".." in a
  // log file name would reach beyond it.
  if (content.find("..") != std::string::npos) return 0;
  // One simulated machine for all runs (its files are rewritten each run).
  static sim::SimPlatform plat;
  static const bool language_file = (plat.PutFile("C:\\TALVO\\TALVOWIN.UK", fuzz::ShippedLanguageFile()), true);
  (void)language_file;
  plat.message_boxes.clear();
  plat.PutFile("TALVO.INI", content);

  Driver d(plat);
  sweep::Guarded<11> com;
  sweep::Guarded<5> port, mode;
  sweep::Guarded<13> lang;
  com.Reset(), port.Reset(), mode.Reset(), lang.Reset();

  if (d.GetComSettings(com.c()) != 1) Fail("GetComSettings did not return 1");
  CheckState(d);
  fuzz::CheckTerminated(com.c(), 11, "GetComSettings");
  if (d.GetSwitchSettings(port.c(), mode.c()) != 1) Fail("GetSwitchSettings did not return 1");
  fuzz::CheckTerminated(port.c(), 5, "GetSwitchSettings port");
  fuzz::CheckTerminated(mode.c(), 5, "GetSwitchSettings mode");
  const Snapshot first = Take(d);

  // GetLanguage loads the file again: the one the first load wrote back.
  if (d.GetLanguage(lang.c()) != 1) Fail("GetLanguage did not return 1");
  CheckState(d);
  if (!(Take(d) == first)) Fail("a second load of the written-back settings differs from the first");
  if (lang.buf[12] != 0) Fail("GetLanguage result not terminated within 13 bytes");

  const char* text = d.GetErrorString(205);
  fuzz::CheckTerminated(text, kErrorTextSize, "GetErrorString");
  if (!com.Intact() || !port.Intact() || !mode.Intact() || !lang.Intact()) Fail("a Get export wrote beyond its buffer");
  return 0;
}
