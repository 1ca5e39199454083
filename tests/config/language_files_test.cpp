// The language file and the settings file where they cannot be used: a
// SetLanguage whose choice the settings file could not keep (a full disk),
// and a language file larger than the profile service reads.
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

constexpr char kLog[] = "C:\\TALVO\\dx.log";
constexpr char kNotWritten[] = "Settings file not written: LanguageWIN\r\n";

class LanguageFilesTest : public DriverTest {
 protected:
  void Lang(const std::string& name, const std::string& entries) { plat.PutFile(name, "[ERRORS]\r\n" + entries); }
  std::string Text(int code) { return d.GetErrorString(code); }
};

TEST_F(LanguageFilesTest, APersistedChoiceTheSettingsFileDidNotTakeIsLogged) {
  struct Case {
    const char* settings;  // after DXLOG
    int persist;
    bool write_fails;
    bool logged;
  } cases[] = {
      {"DELAYEDLOG=0\r\n", 1, true, true},
      {"DELAYEDLOG=1\r\n", 1, true, true},  // into the ring, out at the next error
      {"DELAYEDLOG=0\r\n", 1, false, false},
      {"DELAYEDLOG=0\r\n", 0, true, false},  // nothing was to be kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " persist " + std::to_string(c.persist) +
                 (c.write_fails ? " full disk" : ""));
    plat.ClearFaults();
    plat.RemoveFile(kLog);
    plat.PutFile("TALVO.INI", "[Settings]\r\nDXLOG=" + std::string(kLog) + "\r\n" + c.settings);
    Lang("C:\\TALVO\\TALVOWIN.DE", "Error205=de\r\n");
    d.LoadSettings();
    if (c.write_fails) plat.FailNth(Op::WritePrivateProfileString, 1, true);
    EXPECT_EQ(d.SetLanguage("TALVOWIN.DE", c.persist), 1);  // the file is chosen all the same
    EXPECT_EQ(d.LastError, 0);
    EXPECT_STREQ(d.LanguageFile, "C:\\TALVO\\TALVOWIN.DE");
    d.FlushDelayedLog();
    const std::string log = plat.FileText(kLog);
    EXPECT_EQ(log.find(kNotWritten) != std::string::npos, c.logged) << log;
  }
}

TEST_F(LanguageFilesTest, ALanguageFileOverTheSizeLimitCountsAsMissing) {
  // Past 1 MiB the profile service reads nothing of it.
  const std::string big = "Error205=large\r\n" + std::string((1u << 20) + 16, ';') + "\r\n";
  const std::string kBig = "C:\\TALVO\\BIG.UK";
  plat.PutFile(kBig, "[ERRORS]\r\n" + big);
  struct Case {
    bool default_exists;
    std::string expected;
  } cases[] = {
      // As a missing file: the default instead, or the text of a file that
      // could not be loaded.
      {true, "default text"},
      {false, "Could not load Language file C:\\TALVO\\TALVOWIN.UK\r\nError 205"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.default_exists ? "with the default" : "without the default");
    if (c.default_exists)
      Lang("C:\\TALVO\\TALVOWIN.UK", "Error205=default text\r\n");
    else
      plat.RemoveFile("C:\\TALVO\\TALVOWIN.UK");
    plat.PutFile("TALVO.INI", "[Settings]\r\nLanguageWIN=BIG.UK\r\n");
    d.LoadSettings();
    EXPECT_EQ(Text(205), c.expected);
    // Chosen by name it is refused as a missing one is, and 253 names it.
    EXPECT_EQ(d.SetLanguage("BIG.UK", 0), 0);
    EXPECT_EQ(d.GetLastTalvoError(), 253);
    EXPECT_EQ(Text(253), "Could not load Language file C:\\TALVO\\BIG.UK\r\nError 253");
  }
}

}  // namespace
}  // namespace tlv::sim
