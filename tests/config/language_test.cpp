// Error texts from the language file, the choice of language file, and the
// shipped language files.
#include <fstream>
#include <set>
#include <sstream>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

// The path the driver falls back to when the settings name no language file or the chosen one is
// gone. Lang writes here unless a test passes another name.
constexpr char kDefaultLang[] = "C:\\TALVO\\TALVOWIN.UK";

class LanguageTest : public DriverTest {
 protected:
  // Replaces the whole file, so no entry of an earlier call is left: in the first table below, 205
  // has a text in the first case and none in the second.
  void Lang(const std::string& entries, const std::string& name = kDefaultLang) {
    plat.PutFile(name, "[ERRORS]\r\n" + entries);
  }
  // Copies the characters into a string, so a text already taken stays the same whatever later
  // calls do.
  std::string Text(int code) { return d.GetErrorString(code); }
};

// The lookup goes from the code's own entry to Error255 with a space and the code added, then to
// "Unknown error" and the code. An empty entry counts as absent at both steps. Asked for 255
// itself, the text gets no number.
TEST_F(LanguageTest, EntriesAndTheirFallbacks) {
  struct Case {
    const char* file;
    // The code is cut to its low 8 bits before the key is built with three decimal digits. 0x1D5
    // is 469, and 469 - 256 = 213, so Error213 is read and Error469 ignored; -56 gives 256 - 56 =
    // 200; 7 asks for Error007, not Error7.
    int code;
    const char* expected;
  } cases[] = {
      {"Error205=Not logged in.\r\n", 205, "Not logged in."},
      {"Error204=x\r\n", 205, "Unknown error 205"},
      {"Error205=\r\nError255=Some error\r\n", 205, "Some error 205"},
      {"Error255=Some error\r\n", 255, "Some error"},
      {"Error007=Box code seven\r\nError7=wrong\r\n", 7, "Box code seven"},
      {"Error000=No error\r\n", 0, "No error"},
      {"Error213=Reply missing\r\nError469=wrong\r\n", 0x1D5, "Reply missing"},
      {"Error200=Timeout\r\n", -56, "Timeout"},  // only the low 8 bits count
      {"Error150=%s %n %d\r\n", 150, "%s %n %d"},
      {"Error255=\r\n", 9, "Unknown error 9"},
  };
  for (const Case& c : cases) {
    Lang(c.file);
    EXPECT_EQ(Text(c.code), c.expected) << c.file;
  }
}

// Pairs of quotes are replaced from left to right without overlap: four quotes give two line
// breaks, three give one break and a quote that stays, and a single quote is left alone.
TEST_F(LanguageTest, DoubleQuotesBecomeLineBreaks) {
  Lang("Error001=First.\"\"Second.\r\n"
       "Error002=A\"\"\"\"B\r\n"
       "Error003=A\"\"\"B\r\n"
       "Error004=say \"hi\"\r\n"
       "Error005=\"\"\r\n"
       "Error255=Oops\"\"code\r\n"
       "Error201=Flags\"\"%08lX\r\n");
  EXPECT_EQ(Text(1), "First.\r\nSecond.");
  EXPECT_EQ(Text(2), "A\r\n\r\nB");
  EXPECT_EQ(Text(3), "A\r\n\"B");
  EXPECT_EQ(Text(4), "say \"hi\"");
  // There is no Error006 above, so this is the Error255 text: its quotes are converted too, and
  // the code is added behind it.
  EXPECT_EQ(Text(6), "Oops\r\ncode 6");
  d.CommErrorFlags = 0x108;
  EXPECT_EQ(Text(201), "Flags\r\n00000108");
}

TEST_F(LanguageTest, LineErrorFlagsOnlyInTheTextsOf201And213) {
  Lang("Error201=Send failed, flags %08lX.\r\n"
       "Error213=No reply, flags %08lX.\r\n"
       "Error205=Flags %08lX stay.\r\n"
       "Error224=100%% framing\r\n");
  d.CommErrorFlags = 0x0000001Au;
  EXPECT_EQ(Text(213), "No reply, flags 0000001A.");
  EXPECT_EQ(Text(201), "Send failed, flags 0000001A.");
  EXPECT_EQ(Text(205), "Flags %08lX stay.");
  // A text other than those of 201 and 213 does not pass through a formatter, so even "%%" keeps
  // both its characters.
  EXPECT_EQ(Text(224), "100%% framing");
  d.CommErrorFlags = 0xFFFFFFFFu;
  // 0x1D5 has the low byte 213, so the flags are filled in here too: the test for 201 and 213 has
  // to work on the reduced code.
  EXPECT_EQ(Text(0x1D5), "No reply, flags FFFFFFFF.");
}

// The texts of 201 and 213 come from an editable file, so they must not act as a free format
// string. One number is filled in, and what would take a string, a pointer or a second argument
// stays as plain text.
TEST_F(LanguageTest, HostileEntriesGiveBoundedTexts) {
  const std::string long_line(300, 'L');
  struct Case {
    std::string entry;
    // In "%X %X" the first conversion takes the flags and the second stays as written. The huge
    // width is honoured only up to the limit of 255 characters, so the text is all padding and the
    // number itself is cut off.
    std::string expected;
  } cases[] = {
      {"%s", "%s"},
      {"%n", "%n"},
      {"%*d", "%*d"},
      {"%X %X", "1A %X"},
      {"%s %08lX %s", "%s 0000001A %s"},
      {"%999999999d", std::string(255, ' ')},
      {long_line, std::string(255, 'L')},
      {long_line + "%X", std::string(255, 'L')},
  };
  for (int code : {201, 213}) {
    for (const Case& c : cases) {
      Lang("Error" + std::to_string(code) + "=" + c.entry + "\r\n");
      d.CommErrorFlags = 0x1A;
      const char* t = d.GetErrorString(code);
      EXPECT_LE(std::strlen(t), 255u);
      EXPECT_EQ(t, c.expected) << code << " " << c.entry.substr(0, 20);
    }
  }
}

TEST_F(LanguageTest, NoLanguageFileAtAll) {
  EXPECT_EQ(Text(205), "Could not load Language file C:\\TALVO\\TALVOWIN.UK\r\nError 205");
  EXPECT_EQ(Text(0), "Could not load Language file C:\\TALVO\\TALVOWIN.UK\r\nError 0");
}

TEST_F(LanguageTest, MissingFileFallsBackToTheDefault) {
  Lang("Error205=default text\r\n");
  Lang("Error205=other text\r\n", "C:\\lang\\OTHER.DE");
  ASSERT_EQ(d.SetLanguage("C:\\lang\\OTHER.DE", 0), 1);
  d.ConfigLoaded = 1;  // keep the choice: no load from the settings file
  EXPECT_EQ(Text(205), "other text");
  // The file disappears after it was accepted, so the loss shows up only when a text is read. The
  // default then replaces it in LanguageFile as well, not just for that one text.
  plat.RemoveFile("C:\\lang\\OTHER.DE");
  EXPECT_EQ(Text(205), "default text");
  EXPECT_STREQ(d.LanguageFile, kDefaultLang);
}

TEST_F(LanguageTest, RefusedLanguageIsReportedOnceByTheTextOf253) {
  Lang("Error205=default text\r\nError253=never read\r\n");
  // SetLanguage loads no settings itself. Loading them first keeps a later load from putting the
  // settings file's choice over the refused name.
  d.EnsureConfigLoaded();
  EXPECT_EQ(d.SetLanguage("missing.de", 1), 0);
  EXPECT_EQ(d.GetLastTalvoError(), 253);
  // The refused path stays in LanguageFile, because the text of 253 takes the name from there.
  EXPECT_STREQ(d.LanguageFile, "C:\\TALVO\\missing.de");
  EXPECT_EQ(plat.FileText("TALVO.INI").find("missing"), std::string::npos);  // nothing persisted

  const uint64_t reads = plat.Calls(Op::GetPrivateProfileString);
  EXPECT_EQ(Text(253), "Could not load Language file C:\\TALVO\\missing.de\r\nError 253");
  EXPECT_EQ(plat.Calls(Op::GetPrivateProfileString), reads);  // the language file is not read
  // Asking for the text of 253 also ends the refusal by putting the default back, which is why the
  // refused name is reported only once.
  EXPECT_STREQ(d.LanguageFile, kDefaultLang);
  EXPECT_EQ(Text(205), "default text");
  // With the default in place, 253 names it and still reads nothing.
  EXPECT_EQ(Text(253), "Could not load Language file C:\\TALVO\\TALVOWIN.UK\r\nError 253");
}

TEST_F(LanguageTest, ErrorTextsLeaveLastErrorAlone) {
  Lang("Error205=x\r\n");
  // 215 differs from the codes asked for below, which take three routes: an entry, the fixed text
  // of 253 and the fallback for a code without an entry.
  d.SetErrorCode(215);
  (void)Text(205);
  (void)Text(253);
  (void)Text(7);
  EXPECT_EQ(d.LastError, 215);
}

TEST_F(LanguageTest, SetLanguageWithAndWithoutPersist) {
  Lang("Error205=uk\r\n");
  Lang("Error205=de\r\n", "C:\\TALVO\\TALVOWIN.DE");
  char name[16];
  std::memset(name, 'X', sizeof name);

  ASSERT_EQ(d.SetLanguage("TALVOWIN.DE", 0), 1);
  EXPECT_STREQ(d.LanguageFile, "C:\\TALVO\\TALVOWIN.DE");
  EXPECT_EQ(d.ConfigLoaded, 0);  // SetLanguage loads no settings
  // GetLanguage reads the settings file again, so a choice made without persist is lost here and
  // the later text is the default file's.
  EXPECT_EQ(d.GetLanguage(name), 1);
  EXPECT_STREQ(name, "TALVOWIN.UK");  // the settings file's choice
  EXPECT_EQ(Text(205), "uk");

  ASSERT_EQ(d.SetLanguage("TALVOWIN.DE", 1), 1);
  EXPECT_NE(plat.FileText("TALVO.INI").find("LanguageWIN=TALVOWIN.DE\r\n"), std::string::npos);  // as given
  EXPECT_EQ(d.GetLanguage(name), 1);
  EXPECT_STREQ(name, "TALVOWIN.DE");
  EXPECT_EQ(Text(205), "de");
}

// Thirteen bytes hold a name of up to 12 characters and its terminator. Shorter names are padded
// with zeros, longer ones cut: MUCHLONGERNAME.UK becomes MUCHLONGERNA. One driver serves all
// cases, so each call has to read the changed settings anew. For GONE.UK the default's name is
// returned although that file does not exist here either.
TEST_F(LanguageTest, GetLanguageFillsThirteenBytes) {
  struct Case {
    const char* setting;
    const char* file;  // created when not null
    const char* expected;
  } cases[] = {
      {"C:\\lang\\TALVOWIN.UK", "C:\\lang\\TALVOWIN.UK", "TALVOWIN.UK"},
      {"D:NAME.DE", "D:\\WINDOWS\\NAME.DE", "NAME.DE"},  // drive-relative: the simulation keeps it in that drive's WINDOWS folder
      {"C:\\lang\\A.B", "C:\\lang\\A.B", "A.B"},
      {"C:\\lang\\TWELVECHARS1", "C:\\lang\\TWELVECHARS1", "TWELVECHARS1"},
      {"C:\\lang\\MUCHLONGERNAME.UK", "C:\\lang\\MUCHLONGERNAME.UK", "MUCHLONGERNA"},
      {"C:\\lang\\GONE.UK", nullptr, "TALVOWIN.UK"},
  };
  for (const Case& c : cases) {
    plat.PutFile("TALVO.INI", std::string("[Settings]\r\nLanguageWIN=") + c.setting + "\r\n");
    if (c.file != nullptr) plat.PutFile(c.file, "[ERRORS]\r\n");
    unsigned char buf[20];
    // 0xEE is neither a zero nor a character of the names, so padding that was left out and a
    // write past byte 12 both show.
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(d.GetLanguage(reinterpret_cast<char*>(buf)), 1);
    const size_t len = std::strlen(c.expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), c.expected) << c.setting;
    for (size_t i = len; i < 13; ++i) EXPECT_EQ(buf[i], 0) << c.setting << " byte " << i;
    EXPECT_EQ(buf[13], 0xEE) << "more than 13 bytes written for " << c.setting;
  }
}

// The name part follows the last '\' or ':' on every platform, also where
// the folder separator is another character.
TEST(GetLanguageNamePart, BackslashAndColonEndTheFolderOnEveryPlatform) {
  // On this platform a backslash is no folder separator. A cut that relied on IsFolderSeparator
  // alone would find nothing to cut in the first case.
  struct SlashPlatform : SimPlatform {
    bool IsFolderSeparator(char c) const override { return c == '/'; }
  };
  struct Case {
    const char* setting;
    const char* expected;
  } cases[] = {
      {"C:\\lang\\TALVOWIN.UK", "TALVOWIN.UK"},
      {"C:\\lang/sub\\NAME.DE", "NAME.DE"},
      {"C:\\lang\\sub/NAME.DE", "NAME.DE"},
      {"C:NAME.DE", "NAME.DE"},
  };
  for (const Case& c : cases) {
    // The driver keeps using the platform it was built on, so p is declared first and destroyed
    // last.
    SlashPlatform p;
    Driver d(p);
    p.PutFile("TALVO.INI", std::string("[Settings]\r\nLanguageWIN=") + c.setting + "\r\n");
    // The file has to exist, or the default would take its place and the name part of the setting
    // would not be tested.
    p.PutFile(c.setting, "[ERRORS]\r\n");
    char name[14] = {};
    ASSERT_EQ(d.GetLanguage(name), 1);
    EXPECT_STREQ(d.LanguageFile, c.setting);
    EXPECT_STREQ(name, c.expected) << c.setting;
  }
}

TEST_F(LanguageTest, OverlongNamesAreCutToTheNameBuffer) {
  // 300 characters: cut to 259 (with the folder in front), no overrun, and
  // the cut name names no file, so it is refused.
  const std::string long_name(300, 'n');
  d.EnsureConfigLoaded();
  EXPECT_EQ(d.SetLanguage(long_name.c_str(), 0), 0);
  EXPECT_EQ(d.LastError, 253);
  EXPECT_EQ(std::strlen(d.LanguageFile), 259u);
  // The folder takes 9 characters, which leaves 250 of the 300 within the 259.
  EXPECT_EQ(std::string(d.LanguageFile), "C:\\TALVO\\" + std::string(250, 'n'));
  const std::string t = Text(253);
  // The opening words take 29 characters and the line with the code 11, so 255 - 29 - 11 = 215
  // characters of the path remain.
  EXPECT_EQ(t.size(), 255u);
  EXPECT_EQ(t.substr(0, 29), "Could not load Language file ");
  EXPECT_EQ(t.substr(t.size() - 11), "\r\nError 253");  // the code survives the cut

  // The same through the settings file: the key is read as 259 characters.
  plat.PutFile("TALVO.INI", "[Settings]\r\nLanguageWIN=" + long_name + "\r\n");
  d.LoadSettings();
  EXPECT_STREQ(d.LanguageFile, kDefaultLang);  // no such file: the default

  // A fallback with a long Error255 text keeps its code too.
  Lang("Error255=" + std::string(254, 'f') + "\r\n");
  // 254 characters and " 17" would make 257, so the entry is cut to 252 to leave room for the
  // code.
  const std::string f = Text(17);
  EXPECT_EQ(f.size(), 255u);
  EXPECT_EQ(f.substr(f.size() - 3), " 17");
}

// A name with a drive letter is left alone, even without a backslash after the colon. Any other
// name here gets the module's folder with its closing backslash in front, so a leading backslash
// ends up doubled and an empty name becomes the folder.
TEST_F(LanguageTest, ResolveModulePath) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"D:\\x.uk", "D:\\x.uk"},
      {"C:x.uk", "C:x.uk"},
      {"x.uk", "C:\\TALVO\\x.uk"},
      {"lang\\x.uk", "C:\\TALVO\\lang\\x.uk"},
      {"\\lang\\x.uk", "C:\\TALVO\\\\lang\\x.uk"},
      {"\\\\server\\share\\x.uk", "C:\\TALVO\\\\\\server\\share\\x.uk"},
      {"", "C:\\TALVO\\"},
  };
  for (const Case& c : cases) {
    // The folder is put in front within the same buffer, so it needs the full size and not just
    // room for the name.
    char name[kLanguageFileSize] = {};
    std::strcpy(name, c.name);
    d.ResolveModulePath(name);
    EXPECT_STREQ(name, c.expected) << c.name;
  }
  // A module name without a folder leaves names unchanged.
  plat.module_path = "tlv32225.dll";
  char name[kLanguageFileSize] = "x.uk";
  d.ResolveModulePath(name);
  EXPECT_STREQ(name, "x.uk");
}

// ------------------------------------------------------------ shipped files

std::string SourceFile(const std::string& rel) {
  std::string here = __FILE__;
  // The root is what precedes this test's own folder in the path the compiler was given. A file
  // that cannot be opened gives an empty string, which the callers check for.
  const std::string root = here.substr(0, here.rfind("tests/config/"));
  std::ifstream f(root + rel, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every code the library raises itself.
const int kLibraryCodes[] = {99,  200, 201, 202, 203, 204, 205, 207, 208, 210, 213, 214, 215, 216, 217,
                             218, 219, 221, 222, 223, 224, 225, 226, 227, 228, 253};

class ShippedLanguageTest : public DriverTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShippedLanguageTest, HasATextForEveryCode) {
  const std::string text = SourceFile(std::string("lang/") + GetParam());
  ASSERT_FALSE(text.empty()) << GetParam();
  // The German file is stored under the default name too, so the driver reads it without a
  // SetLanguage.
  plat.PutFile(kDefaultLang, text);
  char buf[256];
  // Asks the profile service directly, since GetErrorString would hide a missing entry behind
  // Error255. An empty entry counts as missing.
  auto entry = [&](int code) {
    char key[16];
    std::snprintf(key, sizeof key, "Error%03d", code);
    return plat.GetPrivateProfileString("ERRORS", key, "", buf, sizeof buf, kDefaultLang) > 0;
  };
  EXPECT_TRUE(entry(0));
  EXPECT_TRUE(entry(255));
  for (int code : kLibraryCodes) EXPECT_TRUE(entry(code)) << code;
  for (int code = 1; code <= 100; ++code) EXPECT_TRUE(entry(code)) << "box code " << code;

  // Every line fits the 255 characters of a text, and the flags of 201
  // and 213 come out as eight hexadecimal digits.
  std::istringstream lines(text);
  // The 9 is the length of a key with its sign, as in "Error205=". A '\r' that getline leaves at
  // the end counts as well.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 255u + 9u) << line;
  d.CommErrorFlags = 0x00000008u;
  for (int code : {201, 213}) {
    const std::string t = d.GetErrorString(code);
    EXPECT_NE(t.find("00000008"), std::string::npos) << t;
    EXPECT_EQ(t.find('%'), std::string::npos) << t;
  }
  for (int code : kLibraryCodes) {
    // The text of 253 is not taken from the file and starts with the very words refused below.
    if (code == 253) continue;
    const std::string t = d.GetErrorString(code);
    EXPECT_EQ(t.find("\"\""), std::string::npos);
    EXPECT_EQ(t.rfind("Could not load", 0), std::string::npos) << code;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ShippedLanguageTest, ::testing::Values("TALVOWIN.UK", "TALVOWIN.DE"));

// Compares only the keys, as sets, so order and wording may differ, but an entry added to one file
// has to be added to the other.
TEST(ShippedLanguageFiles, CoverTheSameEntries) {
  auto keys = [](const std::string& text) {
    std::set<std::string> k;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Error", 0) == 0) k.insert(line.substr(0, line.find('=')));
    return k;
  };
  const auto uk = keys(SourceFile("lang/TALVOWIN.UK"));
  // Two files that could not be read would give two empty sets, which compare as equal.
  EXPECT_FALSE(uk.empty());
  EXPECT_EQ(uk, keys(SourceFile("lang/TALVOWIN.DE")));
}

}  // namespace
}  // namespace tlv::sim
