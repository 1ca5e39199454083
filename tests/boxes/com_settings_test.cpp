// The real library (libtlv32225.so) reads COMPort=COM1 to COM9 from its
// settings file and reports each with GetComSettings in at most 11 bytes:
// the byte after the text's NUL is left as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "talvo.h"

namespace {

TEST(ComSettings, EveryAcceptedNameFitsElevenBytes) {
  char tmpl[] = "/tmp/tlv-comsettings.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/talvo");
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  const std::string ini = dir + "/talvo/TALVO.INI";
  for (const char* port : {"COM1", "COM4", "COM5", "com7", "COM9"}) {
    for (const char* rate : {"19200", "9600", "1200"}) {
      std::ofstream(ini, std::ios::binary) << "[Settings]\r\nCOMPort=" << port << "\r\nBaudrate=" << rate << "\r\n";
      char language[32];
      ASSERT_EQ(GetLanguage(language), 1);  // reads the settings file again
      char buffer[24];
      std::memset(buffer, 0x7E, sizeof buffer);
      ASSERT_EQ(GetComSettings(buffer), 1);
      const std::string want = std::string(port) + "," + rate;
      EXPECT_STREQ(buffer, want.c_str());
      EXPECT_LE(want.size() + 1, 11u);
      for (std::size_t i = want.size() + 1; i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], 0x7E) << want << ": byte " << i << " was written";
    }
  }
  // COM10 in the file is read as COM1; COMA is replaced by COM1.
  for (const char* stored : {"COM10", "COMA", "COM0"}) {
    std::ofstream(ini, std::ios::binary) << "[Settings]\r\nCOMPort=" << stored << "\r\nBaudrate=19200\r\n";
    char language[32];
    ASSERT_EQ(GetLanguage(language), 1);
    char buffer[24];
    std::memset(buffer, 0x7E, sizeof buffer);
    ASSERT_EQ(GetComSettings(buffer), 1);
    EXPECT_STREQ(buffer, "COM1,19200") << stored;
    EXPECT_EQ(buffer[11], 0x7E) << stored;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
