// The settings file "TALVO.INI": every key checked, defaults written back,
// and the port, rate and switch settings exports.
#include <cstring>
#include <functional>
#include <string>

#include "sim/link_box.h"
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

// The settings file with its five keys in the order a first load creates them. Tests compare the
// file's whole text with it, so key order and line ends count.
const std::string kFullIni =
    "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n";

class SettingsTest : public DriverTest {
 protected:
  std::string Ini() { return plat.FileText("TALVO.INI"); }
  // Reads the port and rate through the export and guards its size. The longest text, such as
  // "COM1,19200", has 10 characters and a terminator, so it fills bytes 0 to 10 and the 'X' in
  // byte 11 must survive.
  std::string Com() {
    char s[16];
    std::memset(s, 'X', sizeof s);
    EXPECT_EQ(d.GetComSettings(s), 1);
    EXPECT_EQ(s[11], 'X');
    return s;
  }
  // Asks for the output and the mode through the export, which can differ in letter case from what
  // SwitchPort holds: "out2" is stored, "OUT2" is returned.
  std::pair<std::string, std::string> Switch() {
    char port[8], mode[8];
    EXPECT_EQ(d.GetSwitchSettings(port, mode), 1);
    return {port, mode};
  }
};

TEST_F(SettingsTest, FirstLoadWithoutAFileCreatesIt) {
  EXPECT_EQ(Com(), "COM1,19200");
  EXPECT_EQ(d.ConfigLoaded, 1);
  EXPECT_EQ(Ini(), kFullIni);  // the five keys, in this order
  EXPECT_EQ(Switch(), std::make_pair(std::string("NONE"), std::string("NONE")));
  EXPECT_STREQ(d.LanguageFile, "C:\\TALVO\\TALVOWIN.UK");
  EXPECT_FALSE(d.LoggingOn());
  EXPECT_TRUE(plat.message_boxes.empty());
  EXPECT_EQ(plat.Calls(Op::SwitchCreateFile) + plat.Calls(Op::DvSwitchCreateFile), 0u);  // no port opened
  // Loaded once: later exports do not read the file again.
  const uint64_t reads = plat.Calls(Op::GetPrivateProfileString);
  Com();
  Switch();
  EXPECT_EQ(plat.Calls(Op::GetPrivateProfileString), reads);
}

// Each case puts one value into an otherwise complete file, loads it into a new Driver and checks
// both the memory and the file. A null in the written column does not mean that the value is used
// as it stands: COM10 is taken as COM1 and missing.xx falls back to the default language file, yet
// both entries stay in the file.
TEST_F(SettingsTest, EveryKeyIsCheckedWhenRead) {
  struct Case {
    const char* key;
    const char* value;     // as the file holds it
    const char* written;   // what the load writes back, or null for nothing
    std::function<void(Driver&)> check;
  };
  const Case cases[] = {
      {"COMPort", "com3", nullptr, [](Driver& x) { EXPECT_STREQ(x.PortName, "com3"); }},
      {"COMPort", "COM5", nullptr, [](Driver& x) { EXPECT_STREQ(x.PortName, "COM5"); }},
      {"COMPort", "com9", nullptr, [](Driver& x) { EXPECT_STREQ(x.PortName, "com9"); }},
      {"COMPort", "COM:", "COM1", [](Driver& x) { EXPECT_STREQ(x.PortName, "COM1"); }},  // the character after '9'
      {"COMPort", "COMA", "COM1", [](Driver& x) { EXPECT_STREQ(x.PortName, "COM1"); }},
      {"COMPort", "COM10", nullptr, [](Driver& x) { EXPECT_STREQ(x.PortName, "COM1"); }},
      {"COMPort", "COM0", "COM1", [](Driver& x) { EXPECT_STREQ(x.PortName, "COM1"); }},
      {"COMPort", "COM", "COM1", [](Driver& x) { EXPECT_STREQ(x.PortName, "COM1"); }},
      {"COMPort", "", "COM1", [](Driver& x) { EXPECT_STREQ(x.PortName, "COM1"); }},
      {"COMPort", "cOm4", nullptr, [](Driver& x) { EXPECT_STREQ(x.PortName, "cOm4"); }},
      {"SwPort", "none", nullptr,
       [](Driver& x) {
         EXPECT_EQ(x.SwitchOutput, '-');
         EXPECT_STREQ(x.SwitchPort, "none");
       }},
      {"SwPort", "OUT7", "NONE",
       [](Driver& x) {
         EXPECT_EQ(x.SwitchOutput, '-');
         EXPECT_STREQ(x.SwitchPort, "NONE");
       }},
      {"SwPort", "out2", nullptr,
       [](Driver& x) {
         EXPECT_EQ(x.SwitchOutput, '2');
         EXPECT_STREQ(x.SwitchPort, "out2");
       }},
      {"SwPort", "OUT0", nullptr, [](Driver& x) { EXPECT_EQ(x.SwitchOutput, '0'); }},
      {"SwPort", "OUT45", nullptr, [](Driver& x) { EXPECT_EQ(x.SwitchOutput, '4'); }},  // read as OUT4
      {"SwPort", "OUT", "NONE", [](Driver& x) { EXPECT_EQ(x.SwitchOutput, '-'); }},
      {"DorvaneSwitch", "ext", nullptr, [](Driver& x) { EXPECT_STREQ(x.SwitchMode, "EXT"); }},
      {"DorvaneSwitch", "Int", nullptr, [](Driver& x) { EXPECT_STREQ(x.SwitchMode, "INT"); }},
      {"DorvaneSwitch", "EXTRA", "NONE", [](Driver& x) { EXPECT_STREQ(x.SwitchMode, "NONE"); }},
      {"DorvaneSwitch", "abc", "NONE", [](Driver& x) { EXPECT_STREQ(x.SwitchMode, "NONE"); }},
      {"Baudrate", "2400", nullptr, [](Driver& x) { EXPECT_EQ(x.BaudIndex, 3); }},
      {"Baudrate", "1200", nullptr, [](Driver& x) { EXPECT_EQ(x.BaudIndex, 4); }},
      {"Baudrate", "960000", "19200", [](Driver& x) { EXPECT_EQ(x.BaudIndex, 0); }},  // read as "96000"
      {"Baudrate", "480000", "19200", [](Driver& x) { EXPECT_EQ(x.BaudIndex, 0); }},
      {"Baudrate", "192000", nullptr, [](Driver& x) { EXPECT_EQ(x.BaudIndex, 0); }},  // read as "19200"
      {"Baudrate", "960", "19200", [](Driver& x) { EXPECT_EQ(x.BaudIndex, 0); }},
      {"Baudrate", "9600x", "19200", [](Driver& x) { EXPECT_EQ(x.BaudIndex, 0); }},
      {"LanguageWIN", "", "TALVOWIN.UK", [](Driver& x) { EXPECT_STREQ(x.LanguageFile, "C:\\TALVO\\TALVOWIN.UK"); }},
      {"LanguageWIN", "missing.xx", nullptr,
       [](Driver& x) { EXPECT_STREQ(x.LanguageFile, "C:\\TALVO\\TALVOWIN.UK"); }},
      {"LanguageWIN", "TALVOWIN.DE", nullptr,
       [](Driver& x) { EXPECT_STREQ(x.LanguageFile, "C:\\TALVO\\TALVOWIN.DE"); }},
      {"LanguageWIN", "D:\\lang\\X.UK", nullptr, [](Driver& x) { EXPECT_STREQ(x.LanguageFile, "D:\\lang\\X.UK"); }},
  };
  for (const Case& c : cases) {
    SimPlatform p;
    Driver x(p);
    // The language cases need these two files to exist; missing.xx is left out so that its case
    // takes the fallback.
    p.PutFile("C:\\TALVO\\TALVOWIN.DE", "[ERRORS]\r\n");
    p.PutFile("D:\\lang\\X.UK", "[ERRORS]\r\n");
    const std::string key_line = std::string(c.key) + "=";
    std::string ini = kFullIni;
    // The value runs from just behind the equals sign to the line end. Only that span is replaced,
    // so the other four keys stay valid and cannot cause a write of their own.
    const size_t at = ini.find(key_line);
    const size_t end = ini.find("\r\n", at);
    ini.replace(at + key_line.size(), end - at - key_line.size(), c.value);
    p.PutFile("TALVO.INI", ini);
    x.LoadSettings();
    const std::string name = std::string(c.key) + "=" + c.value;
    c.check(x);
    std::string expected = ini;
    // The position still holds here, because only text behind it was changed. The length is that
    // of the value under test: for an empty value it is 0, and the default is inserted.
    if (c.written != nullptr) expected.replace(at + key_line.size(), std::strlen(c.value), c.written);
    EXPECT_EQ(p.FileText("TALVO.INI"), expected) << name;
  }
}

// The three log keys have no check and no default written back. A number counts as far as its
// leading digits go, so 7abc gives 7 and x gives 0.
TEST_F(SettingsTest, LogSettingsAreReadAsTheyAre) {
  plat.PutFile("TALVO.INI", kFullIni + "DXLOG=trace.log\r\nHEXLOG=7abc\r\nDELAYEDLOG=x\r\n");
  d.LoadSettings();
  EXPECT_STREQ(d.LogFileName, "trace.log");  // not put in the library's folder
  EXPECT_EQ(d.HexLogOn, 7);
  EXPECT_EQ(d.DelayedLogOn, 0);
  EXPECT_EQ(plat.FileText("TALVO.INI"), kFullIni + "DXLOG=trace.log\r\nHEXLOG=7abc\r\nDELAYEDLOG=x\r\n");
  EXPECT_TRUE(plat.HasFile("trace.log"));  // the banner, in the current (here: Windows) folder
}

TEST_F(SettingsTest, UnreadableFileGivesDefaultsOnce) {
  plat.PutFile("TALVO.INI", "[Settings]\r\nCOMPort=COM3\r\n");
  // Reads and writes both fail here, so the load neither sees COM3 nor stores defaults. It must
  // still end with usable values and with ConfigLoaded set, or each later export would try the
  // file again.
  plat.FailNth(Op::GetPrivateProfileString, 1, true);
  plat.FailNth(Op::WritePrivateProfileString, 1, true);
  EXPECT_EQ(Com(), "COM1,19200");
  EXPECT_EQ(d.ConfigLoaded, 1);
  EXPECT_EQ(Switch(), std::make_pair(std::string("NONE"), std::string("NONE")));
  const uint64_t reads = plat.Calls(Op::GetPrivateProfileString);
  d.EnsureConfigLoaded();  // a failed load is not retried
  EXPECT_EQ(plat.Calls(Op::GetPrivateProfileString), reads);
}

TEST_F(SettingsTest, SettingsExportsLoadTheFileBeforeLookingAtTheirArguments) {
  char a[16], b[16];
  // Four of the six calls have arguments that must be refused, which shows that the load comes
  // before the argument check. The file holds values other than the defaults, so a Driver that
  // skipped the load would be noticed.
  const std::function<int(Driver&)> calls[] = {
      [](Driver& x) { return x.SetComSettings(nullptr, 1); },
      [](Driver& x) { return x.SetComSettings("LPT1,9600", 1); },
      [&](Driver& x) { return x.GetComSettings(a); },
      [](Driver& x) { return x.SetSwitchSettings(nullptr, nullptr, 1); },
      [](Driver& x) { return x.SetSwitchSettings("OUT9", "INT", 1); },
      [&](Driver& x) { return x.GetSwitchSettings(a, b); },
  };
  int n = 0;
  for (const auto& call : calls) {
    SimPlatform p;
    Driver x(p);
    p.PutFile("TALVO.INI", "[Settings]\r\nCOMPort=com3\r\nDorvaneSwitch=ext\r\n");
    (void)call(x);
    EXPECT_EQ(x.ConfigLoaded, 1) << n;
    EXPECT_STREQ(x.PortName, "com3") << n;
    EXPECT_STREQ(x.SwitchMode, "EXT") << n;
    // The missing keys were written back by the load; the refused calls
    // wrote nothing of their own.
    EXPECT_EQ(p.FileText("TALVO.INI"),
              "[Settings]\r\nCOMPort=com3\r\nDorvaneSwitch=ext\r\nLanguageWIN=TALVOWIN.UK\r\nSwPort=NONE\r\n"
              "Baudrate=19200\r\n")
        << n;
    EXPECT_EQ(p.Calls(Op::SwitchCreateFile) + p.Calls(Op::DvSwitchCreateFile), 0u) << n;
    ++n;
  }
}

// ----------------------------------------------------------------- SetComSettings

TEST_F(SettingsTest, SetComSettingsRefusesBadTextsAndChangesNothing) {
  // The file is complete, so the load has nothing to add and a change in it could only come from a
  // refused call.
  plat.PutFile("TALVO.INI", kFullIni);
  OpenPort(0);
  const Handle h = d.PortHandles[0];
  // Each text breaks one rule: the separator, a space behind the comma, the port name, the rate, a
  // missing part or something left over at the end. The port part must have exactly four
  // characters.
  const char* texts[] = {nullptr,      "COM2;9600", "COM2, 9600", "COMA,9600", "LPT1,9600", "COM2,9601",
                         "COM2,",      "COM2",      "CO,9600",    "",          "COM0,9600", "COM2,9600,", "COM:,9600"};
  for (const char* t : texts) {
    d.LastError = 0;
    // Persist is set, so that a refusal that came too late would show in the file as well.
    EXPECT_EQ(d.SetComSettings(t, 1), 0) << (t ? t : "null");
    EXPECT_EQ(d.LastError, 217) << (t ? t : "null");
    EXPECT_EQ(d.CurrentPort, 0);
    EXPECT_EQ(d.PortHandles[0], h);
    EXPECT_TRUE(line0().open);
    EXPECT_STREQ(d.PortName, "COM1");
    EXPECT_EQ(d.BaudIndex, 0);
    EXPECT_EQ(d.ReplyTimeoutMs, 400);
  }
  EXPECT_EQ(Ini(), kFullIni);
  // No byte went out on the open line, so the texts are refused before the link is touched.
  EXPECT_TRUE(line0().written.empty());
}

TEST_F(SettingsTest, SetComSettingsReconnectsWithoutPersist) {
  plat.PutFile("TALVO.INI", kFullIni);
  OpenPort(0, 0);  // a port open, nobody logged in
  LinkBox box(1);
  plat.Attach(1, &box);
  EXPECT_EQ(d.SetComSettings("COM2,9600", 0), 1);
  EXPECT_FALSE(line0().open);  // the old port is closed
  EXPECT_EQ(d.CurrentPort, 1);
  EXPECT_TRUE(plat.lines[1].open);
  EXPECT_EQ(plat.lines[1].rate, 9600u);
  EXPECT_EQ(d.ReplyTimeoutMs, 400);
  // Connecting again logs nobody in: the id stays 0 as it was before the call.
  EXPECT_EQ(d.LoginId, 0);
  EXPECT_EQ(Com(), "COM2,9600");
  EXPECT_EQ(Ini(), kFullIni);
  // The next reload brings back what the file holds.
  char lang[13];
  // GetLanguage reads the settings file again, whereas GetComSettings does not. COM2 was never
  // written to the file, so this call replaces it with the stored COM1.
  d.GetLanguage(lang);
  EXPECT_EQ(Com(), "COM1,19200");
}

TEST_F(SettingsTest, SetComSettingsPersistsTheRateInUse) {
  plat.PutFile("TALVO.INI", kFullIni);
  d.EnsureConfigLoaded();
  LinkBox box(4);
  box.fastest_ok = 2;  // the box cannot work faster than 4800 baud
  plat.Attach(1, &box);
  // The request is for 9600, but the box stops at 4800, which is index 2 of the rate table. The
  // call still succeeds, and memory and file both get 4800, the rate at which the link really
  // works.
  EXPECT_EQ(d.SetComSettings("COM2,9600", 1), 1);
  const std::string rate = kRateTexts[d.BaudIndex];
  EXPECT_EQ(rate, "4800");
  EXPECT_EQ(box.RateNow(plat.now_us), 2);
  EXPECT_EQ(Ini(),
            "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM2\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\n"
            "Baudrate=4800\r\n");
  EXPECT_EQ(Com(), "COM2,4800");

  // The rate is written first, then the port.
  plat.RemoveFile("TALVO.INI");
  EXPECT_EQ(d.SetComSettings("COM2,4800", 1), 1);
  // In a new file each key lands behind the one written before it, so the order of the lines shows
  // the order of the writes. In the full file above, the keys kept their places.
  EXPECT_EQ(Ini(), "[Settings]\r\nBaudrate=4800\r\nCOMPort=COM2\r\n");
}

// A failed connect is not rolled back in memory: the old port is closed, and the new name and rate
// stay set. Only the file is spared, because it is written after a successful connect.
TEST_F(SettingsTest, SetComSettingsThatCannotConnect) {
  plat.PutFile("TALVO.INI", kFullIni);
  OpenPort(0);
  EXPECT_EQ(d.SetComSettings("COM3,2400", 1), 0);  // no box on COM3
  EXPECT_NE(d.LastError, 0);
  // The error comes from the attempt to connect, not from the check of the text, which stores 217.
  EXPECT_NE(d.LastError, 217);
  EXPECT_EQ(d.CurrentPort, -3);
  EXPECT_FALSE(line0().open);
  EXPECT_FALSE(plat.lines[2].open);  // opened for the attempt, closed again
  EXPECT_GT(plat.lines[2].written.size(), 0u);
  // The time-out is the 200 ms of a driver without a link; an established link has 400.
  EXPECT_EQ(d.ReplyTimeoutMs, 200);
  EXPECT_STREQ(d.PortName, "COM3");
  EXPECT_EQ(d.BaudIndex, 3);
  EXPECT_EQ(d.LoginId, 1);
  EXPECT_EQ(Ini(), kFullIni);
  // The port part is kept in the caller's letter case.
  (void)d.SetComSettings("cOm4,1200", 1);
  EXPECT_STREQ(d.PortName, "cOm4");
  EXPECT_EQ(d.BaudIndex, 4);
}

// ----------------------------------------------------------------- switch settings

TEST_F(SettingsTest, SetSwitchSettingsStoresAndPersists) {
  plat.PutFile("TALVO.INI", kFullIni);
  OpenPort(0);
  EXPECT_EQ(d.SetSwitchSettings("out2", "int", 1), 1);
  // The output is kept as a digit character, with '-' standing for NONE.
  EXPECT_EQ(d.SwitchOutput, '2');
  EXPECT_STREQ(d.SwitchMode, "INT");
  EXPECT_EQ(Ini(),
            "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=out2\r\nDorvaneSwitch=INT\r\n"
            "Baudrate=19200\r\n");
  EXPECT_EQ(Switch(), std::make_pair(std::string("OUT2"), std::string("INT")));
  // It only stores: the port is neither closed nor opened.
  EXPECT_TRUE(line0().open);
  EXPECT_EQ(plat.switch_calls.size(), 0u);

  EXPECT_EQ(d.SetSwitchSettings("none", "Ext", 0), 1);
  EXPECT_EQ(Switch(), std::make_pair(std::string("NONE"), std::string("EXT")));
  EXPECT_STREQ(d.SwitchPort, "none");
  EXPECT_NE(Ini().find("SwPort=out2\r\n"), std::string::npos);  // without persist the file stays

  // The port is written first, in the caller's case, then the mode upper-cased.
  plat.RemoveFile("TALVO.INI");
  EXPECT_EQ(d.SetSwitchSettings("Out4", "ext", 1), 1);
  EXPECT_EQ(Ini(), "[Settings]\r\nSwPort=Out4\r\nDorvaneSwitch=EXT\r\n");
}

TEST_F(SettingsTest, SetSwitchSettingsRefusals) {
  plat.PutFile("TALVO.INI", kFullIni);
  d.EnsureConfigLoaded();
  // These texts are not cut to length as file entries are: OUT33 is refused here, while OUT45 in
  // the file is read as OUT4. The highest output is 4, so OUT5 fails as well.
  struct Case {
    const char* port;
    const char* mode;
  } cases[] = {{nullptr, "INT"}, {"OUT1", nullptr}, {"OUT5", "INT"}, {"OUT", "INT"},   {"OUT33", "INT"},
               {"NON", "INT"},   {"none ", "INT"},  {"", "INT"},     {"IN T", "INT"}};
  for (const Case& c : cases) {
    d.LastError = 0;
    EXPECT_EQ(d.SetSwitchSettings(c.port, c.mode, 1), 0);
    EXPECT_EQ(d.LastError, 217);
    EXPECT_EQ(d.SwitchOutput, '-');
    EXPECT_STREQ(d.SwitchPort, "NONE");
    EXPECT_STREQ(d.SwitchMode, "NONE");
  }
  // A refused mode leaves the new port in place.
  EXPECT_EQ(d.SetSwitchSettings("OUT3", "XYZ", 1), 0);
  EXPECT_EQ(d.LastError, 217);
  EXPECT_EQ(d.SwitchOutput, '3');
  EXPECT_STREQ(d.SwitchPort, "OUT3");
  EXPECT_STREQ(d.SwitchMode, "NONE");
  // Even the accepted port is not written, since the file is touched only once both arguments have
  // passed.
  EXPECT_EQ(Ini(), kFullIni);
  EXPECT_EQ(Switch(), std::make_pair(std::string("OUT3"), std::string("NONE")));
}

}  // namespace
}  // namespace tlv::sim
