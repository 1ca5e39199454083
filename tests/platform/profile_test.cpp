// The portable private-profile file service, on plain files of the host.
#include "platform/profile/profile.h"
#include "platform/profile_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tlv::profile::GetInt;
using tlv::profile::GetString;
using tlv::profile::WriteString;

// Each test puts exact bytes into a file of its private folder, calls the service with that path,
// and compares either the value read or the whole text left in the file. String reads mostly go
// through Get, which checks the returned length and the buffer's end on every call; integer reads
// and writes call the service directly. Comparing the full text after a write is what shows that
// the other lines stayed as they were.
class ProfileTest : public tlv::test::ProfileFileFixture {
 protected:
  ProfileTest() : ProfileFileFixture("test.ini") {}
  // size must lie in 1..511: buf[size] is read afterwards, and with 0 nothing would terminate the
  // X-filled buffer for strlen.
  std::string Get(const char* section, const char* key, const char* def = "", uint32_t size = 256) {
    char buf[512];
    std::memset(buf, 'X', sizeof buf);
    const uint32_t n = GetString(section, key, def, buf, size, path_.c_str());
    // The service returns the length without the terminator, for cut values too: "123456789" read
    // with size 5 gives 4.
    EXPECT_EQ(n, std::strlen(buf));
    EXPECT_EQ(buf[size], 'X') << "wrote beyond the buffer";
    return std::string(buf);
  }

};

TEST_F(ProfileTest, ReadsIgnoringCaseBlanksQuotesAndComments) {
  Put("top=outside\r\n"
      "; comment=no\r\n"
      "[ other ]\r\n"
      "Key=wrong section\r\n"
      "[SETTINGS]\r\n"
      "  ; Key=commented\r\n"
      "noequals line\r\n"
      "  KEY  =  value with blanks  \r\n"
      "key=second wins not\r\n"
      "Quoted=\"  in quotes  \"\r\n"
      "Single='x'\r\n"
      "Mixed=\"x'\r\n"
      "Lone=\"\r\n"
      "Empty=\r\n"
      "Lf=unix\n"
      "Last=no line end");
  // The first of two equal keys wins, and blanks around both name and value are dropped.
  EXPECT_EQ(Get("settings", "key"), "value with blanks");
  EXPECT_EQ(Get("Settings", "quoted"), "  in quotes  ");
  EXPECT_EQ(Get("Settings", "single"), "x");
  // Quotes come off only as a matching pair at both ends, so the mixed pair stays, and so does the
  // lone quote, which cannot be both opening and closing.
  EXPECT_EQ(Get("Settings", "mixed"), "\"x'");
  EXPECT_EQ(Get("Settings", "lone"), "\"");
  // A key that is present with nothing after '=' counts as found, so the default is not used.
  EXPECT_EQ(Get("Settings", "Empty", "dflt"), "");
  EXPECT_EQ(Get("Settings", "Lf"), "unix");
  EXPECT_EQ(Get("Settings", "Last"), "no line end");
  // A line above the first header belongs to no section and is not found through a later one.
  EXPECT_EQ(Get("Settings", "top", "none"), "none");
  EXPECT_EQ(Get("Other", "key"), "wrong section");
  EXPECT_EQ(Get("Settings", "missing", "dflt"), "dflt");
  // A null default acts as an empty string.
  EXPECT_EQ(Get("Nowhere", "key", nullptr), "");
  // A null section or key gives the default here, not a list of names.
  EXPECT_EQ(Get(nullptr, "key", "d"), "d");
  EXPECT_EQ(Get("Settings", nullptr, "d"), "d");
}

TEST_F(ProfileTest, CutsValuesAndDefaultsToTheBuffer) {
  Put("[S]\nK=123456789\n");
  // The size includes the terminator: 5 bytes hold four characters and the NUL, and 1 byte holds
  // only the NUL.
  EXPECT_EQ(Get("S", "K", "", 5), "1234");
  EXPECT_EQ(Get("S", "K", "", 1), "");
  EXPECT_EQ(Get("S", "none", "abcdefgh", 4), "abc");
  char buf[2] = {'X', 'X'};
  // Size 0 bypasses Get, which needs a terminated result. Not even a NUL may be written.
  EXPECT_EQ(GetString("S", "K", "", buf, 0, path_.c_str()), 0u);
  EXPECT_EQ(buf[0], 'X');
  EXPECT_EQ(Get("S", "K", "", 256), "123456789");
}

TEST_F(ProfileTest, ToleratesHostileBytes) {
  std::string text = "[S]\r\nNul=ab";
  // Appended on its own because a NUL inside the literal would end the string there and lose the
  // rest of the line.
  text += '\0';
  text += "cd\r\n";
  text += "Long=" + std::string(100000, 'z') + "\r\n";
  text += "\x01\x7f\xff=ctl\r\n";
  text += "After=ok";
  Put(text);
  // The value ends at the embedded NUL, while the lines after it are still read.
  EXPECT_EQ(Get("S", "Nul"), "ab");
  EXPECT_EQ(Get("S", "Long", "", 300), std::string(299, 'z'));
  // Found only if parsing resumes correctly after the 100000-character line.
  EXPECT_EQ(Get("S", "After"), "ok");
  EXPECT_EQ(Get("S", "\x01\x7f\xff"), "ctl");
}

TEST_F(ProfileTest, MissingFileGivesDefaults) {
  fs::remove(path_);
  EXPECT_EQ(Get("S", "K", "dflt"), "dflt");
  EXPECT_EQ(GetInt("S", "K", 42, path_.c_str()), 42u);
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ProfileTest, IntegerReadsLeadingDigits) {
  Put("[S]\nA=123abc\nB=-7\nC=abc\nD=\nE=  +15  \nF=4294967297\nG=\"9\"\n");
  const char* p = path_.c_str();
  EXPECT_EQ(GetInt("S", "A", 5, p), 123u);
  EXPECT_EQ(static_cast<int32_t>(GetInt("S", "B", 5, p)), -7);
  // Text without leading digits reads as 0, but an empty value gives the default, as the next line
  // shows.
  EXPECT_EQ(GetInt("S", "C", 5, p), 0u);
  EXPECT_EQ(GetInt("S", "D", 5, p), 5u);
  EXPECT_EQ(GetInt("S", "E", 5, p), 15u);
  // 4294967297 is 2^32 + 1, so 1 remains.
  EXPECT_EQ(GetInt("S", "F", 5, p), 1u);  // wraps in 32 bits
  EXPECT_EQ(GetInt("S", "G", 5, p), 9u);
  EXPECT_EQ(GetInt("S", "missing", -1, p), 0xFFFFFFFFu);
}

TEST_F(ProfileTest, WriteCreatesFileAndSectionsInOrder) {
  fs::remove(path_);
  const char* p = path_.c_str();
  EXPECT_EQ(WriteString("Settings", "LanguageWIN", "TALVOWIN.UK", p), 1);
  EXPECT_EQ(WriteString("Settings", "COMPort", "COM1", p), 1);
  EXPECT_EQ(WriteString("Other", "X", "1", p), 1);
  // The lower-case name matches the existing [Settings], so the key joins that section ahead of
  // [Other] instead of starting a new one at the end.
  EXPECT_EQ(WriteString("settings", "Baudrate", "19200", p), 1);
  EXPECT_EQ(Text(),
            "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nBaudrate=19200\r\n"
            "[Other]\r\nX=1\r\n");
}

TEST_F(ProfileTest, WriteReplacesOneValueAndKeepsEveryOtherByte) {
  const std::string before =
      "; my settings\r\n[Settings]\r\n  comport = COM3 ; note\r\nBaudrate=9600\r\n\r\n; tail comment\r\n"
      "[Next]\r\nComPort=COM4\r\n";
  Put(before);
  // Everything after '=' is the old value, so " ; note" goes with it. The key's own spelling and
  // the blanks around it stay, and the same key under [Next] is not touched.
  ASSERT_EQ(WriteString("SETTINGS", "COMPort", "COM2", path_.c_str()), 1);
  EXPECT_EQ(Text(),
            "; my settings\r\n[Settings]\r\n  comport =COM2\r\nBaudrate=9600\r\n\r\n; tail comment\r\n"
            "[Next]\r\nComPort=COM4\r\n");
  // A new key goes after the section's last entry, before its trailing lines.
  ASSERT_EQ(WriteString("Settings", "DXLOG", "log.txt", path_.c_str()), 1);
  EXPECT_EQ(Text(),
            "; my settings\r\n[Settings]\r\n  comport =COM2\r\nBaudrate=9600\r\nDXLOG=log.txt\r\n\r\n"
            "; tail comment\r\n[Next]\r\nComPort=COM4\r\n");
}

TEST_F(ProfileTest, WriteFollowsTheFilesLineEnds) {
  Put("[S]\nA=1");  // LF only, last line without a line end
  // The unfinished last line first gets an LF, otherwise the new key would run on from "A=1".
  ASSERT_EQ(WriteString("S", "B", "2", path_.c_str()), 1);
  ASSERT_EQ(WriteString("T", "C", "3", path_.c_str()), 1);
  EXPECT_EQ(Text(), "[S]\nA=1\nB=2\n[T]\nC=3\n");
  // With no line end in the file to follow, CRLF is used.
  Put("[S]");  // header only, no line end
  ASSERT_EQ(WriteString("S", "A", "1", path_.c_str()), 1);
  EXPECT_EQ(Text(), "[S]\r\nA=1\r\n");
}

TEST_F(ProfileTest, WriteRemovesKeysAndSections) {
  Put("[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n[C]\r\nw=4\r\n");
  const char* p = path_.c_str();
  EXPECT_EQ(WriteString("A", "X", nullptr, p), 1);
  // Removing a key or section that does not exist succeeds and changes nothing.
  EXPECT_EQ(WriteString("A", "missing", nullptr, p), 1);
  // A null key removes the whole section with its header, and the name matches in any case.
  EXPECT_EQ(WriteString("b", nullptr, nullptr, p), 1);
  EXPECT_EQ(WriteString("missing", nullptr, nullptr, p), 1);
  EXPECT_EQ(Text(), "[A]\r\ny=2\r\n[C]\r\nw=4\r\n");
}

TEST_F(ProfileTest, WriteRefusesNamesAndValuesThatWouldAddLines) {
  Put("[S]\r\nK=old\r\n");
  const char* p = path_.c_str();
  // The value is cut at its first line break and the call still succeeds, so the injected section
  // and key never reach the file.
  EXPECT_EQ(WriteString("S", "K", "new\r\n[Evil]\r\nX=1", p), 1);
  EXPECT_EQ(Text(), "[S]\r\nK=new\r\n");
  // Names are refused, not cut: each of these would read back as another key, a header, a comment
  // or two lines.
  for (const char* key : {"a=b", "[x", " ;x", "a\nb", "a\rb"}) EXPECT_EQ(WriteString("S", key, "v", p), 0) << key;
  for (const char* sec : {"a]b", "a\nb"}) EXPECT_EQ(WriteString(sec, "K", "v", p), 0) << sec;
  EXPECT_EQ(WriteString(nullptr, "K", "v", p), 0);
  EXPECT_EQ(Text(), "[S]\r\nK=new\r\n");
}

TEST_F(ProfileTest, WriteIntoMissingFolderFails) {
  // A write may create the file but not the folders above it.
  const std::string p = (dir_ / "no" / "such" / "x.ini").string();
  EXPECT_EQ(WriteString("S", "K", "v", p.c_str()), 0);
}

}  // namespace
