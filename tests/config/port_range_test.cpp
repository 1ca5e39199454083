// The library's ports run from COM1 to COM9: each has a slot of its own
// (the fourth character minus '1'), the settings file and SetComSettings
// accept all nine, and the names stay four characters, so GetComSettings
// still fits the 11 bytes its callers pass.  Longer names and names
// outside the range are refused or replaced as before.
#include <cstring>
#include <string>

#include "sim/fixture.h"
#include "sim/link_box.h"

namespace tlv::sim {
namespace {

class PortRangeTest : public DriverTest {
 protected:
  std::string Com() {
    char b[32] = {};
    d.GetComSettings(b);
    return b;
  }
};

TEST_F(PortRangeTest, EachOfCOM5ToCOM9FromTheSettingsFileLogsInOnItsOwnLine) {
  for (int n = 5; n <= 9; ++n) {
    SimPlatform p;
    Driver x{p};
    const std::string name = "COM" + std::to_string(n);
    const std::string ini = "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=" + name +
                            "\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n";
    p.PutFile("TALVO.INI", ini);
    LinkBox box(0);
    p.Attach(n - 1, &box);
    ASSERT_EQ(x.Login(1), 1) << name << " error " << int(x.LastError);
    EXPECT_EQ(x.CurrentPort, n - 1) << name;
    EXPECT_TRUE(p.lines[n - 1].open) << name;
    for (int other = 0; other < 9; ++other)
      if (other != n - 1) {
        EXPECT_FALSE(p.lines[other].open) << name << " opened line " << other;
      }
    EXPECT_EQ(p.FileText("TALVO.INI"), ini) << name;  // accepted: nothing written back
    ASSERT_FALSE(p.switch_calls.empty());
    EXPECT_EQ(p.switch_calls.back().name, name);
    EXPECT_EQ(x.Logout(), 1) << name;
    EXPECT_FALSE(p.lines[n - 1].open) << name;
  }
}

TEST_F(PortRangeTest, SetComSettingsMovesToCOM9WithoutWritingTheFile) {
  const std::string ini =
      "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM7\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate="
      "19200\r\n";
  plat.PutFile("TALVO.INI", ini);
  LinkBox on7(0), on9(0);
  plat.Attach(6, &on7);
  plat.Attach(8, &on9);
  ASSERT_EQ(d.Login(1), 1);
  EXPECT_EQ(d.CurrentPort, 6);
  EXPECT_EQ(Com(), "COM7,19200");
  const std::size_t heard_on_9 = plat.lines[8].written.size();
  EXPECT_EQ(heard_on_9, 0u);
  ASSERT_EQ(d.SetComSettings("com9,9600", 0), 1);
  EXPECT_EQ(d.CurrentPort, 8);
  EXPECT_FALSE(plat.lines[6].open);
  EXPECT_TRUE(plat.lines[8].open);
  EXPECT_EQ(plat.lines[8].rate, 9600u);
  EXPECT_GT(plat.lines[8].written.size(), 0u);
  EXPECT_EQ(Com(), "com9,9600");
  EXPECT_EQ(plat.FileText("TALVO.INI"), ini);
  // The check before each device command asks for COM9.
  EXPECT_EQ(d.LoggedIn(1), 1);
  EXPECT_EQ(plat.switch_calls.back().name, "com9");
  EXPECT_EQ(d.CurrentPort, 8);
  EXPECT_FALSE(plat.lines[6].open);
  // With persist the file names COM9.
  ASSERT_EQ(d.SetComSettings("COM9,19200", 1), 1);
  EXPECT_NE(plat.FileText("TALVO.INI").find("COMPort=COM9\r\n"), std::string::npos);
}

TEST_F(PortRangeTest, NamesOutsideTheRangeAreRefusedAsBefore) {
  const std::string ini =
      "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate="
      "19200\r\n";
  plat.PutFile("TALVO.INI", ini);
  OpenPort(0);
  for (const char* t : {"COM10,9600", "COM0,9600", "COMA,9600", "COM,9600", "COM:,9600", "COM99,9600", "COM9"}) {
    d.LastError = 0;
    EXPECT_EQ(d.SetComSettings(t, 1), 0) << t;
    EXPECT_EQ(d.LastError, TALVO_ERR_BAD_ARGUMENT) << t;
    EXPECT_EQ(d.CurrentPort, 0) << t;
    EXPECT_STREQ(d.PortName, "COM1") << t;
  }
  EXPECT_EQ(plat.FileText("TALVO.INI"), ini);

  // Read from the file: COM10 is its first four characters, COM1; COM0,
  // COMA and COM are replaced by COM1 in memory and in the file.
  const struct {
    const char* stored;
    const char* port;
    bool written_back;
  } cases[] = {{"COM10", "COM1", false}, {"COM19", "COM1", false}, {"COM0", "COM1", true}, {"COMA", "COM1", true},
               {"COM", "COM1", true},    {"COM9", "COM9", false},  {"cOm8", "cOm8", false}};
  for (const auto& c : cases) {
    SimPlatform p;
    Driver x{p};
    const std::string file = std::string("[Settings]\r\nCOMPort=") + c.stored + "\r\n";
    p.PutFile("TALVO.INI", file);
    x.EnsureConfigLoaded();
    EXPECT_STREQ(x.PortName, c.port) << c.stored;
    const bool rewritten =
        p.FileText("TALVO.INI").find(std::string("COMPort=") + c.stored + "\r\n") == std::string::npos;
    EXPECT_EQ(rewritten, c.written_back) << c.stored << ": " << p.FileText("TALVO.INI");
  }
}

TEST_F(PortRangeTest, GetComSettingsWritesAtMostElevenBytesForEveryAcceptedName) {
  for (char digit = '1'; digit <= '9'; ++digit) {
    for (const char* rate : {"19200", "1200"}) {
      SimPlatform p;
      Driver x{p};
      const std::string file = std::string("[Settings]\r\nCOMPort=COM") + digit + "\r\nBaudrate=" + rate + "\r\n";
      p.PutFile("TALVO.INI", file);
      char buffer[16];
      std::memset(buffer, 0x5A, sizeof buffer);
      EXPECT_EQ(x.GetComSettings(buffer), 1);
      const std::string want = std::string("COM") + digit + "," + rate;
      EXPECT_STREQ(buffer, want.c_str());
      EXPECT_LE(want.size() + 1, 11u);
      for (std::size_t i = want.size() + 1; i < sizeof buffer; ++i)
        EXPECT_EQ(static_cast<unsigned char>(buffer[i]), 0x5A) << want << " byte " << i;
    }
  }
}

TEST_F(PortRangeTest, EverySlotOfTheTableIsItsOwn) {
  // Slots 0 to 8 hold a handle each; 9 and beyond, and negative ones, are
  // never slots.
  for (int slot = 0; slot < kPortSlots; ++slot) d.SetPortSlot(slot, 0x200 + slot);
  for (int slot = 0; slot < kPortSlots; ++slot) EXPECT_EQ(d.PortHandles[slot], 0x200 + slot);
  d.SetPortSlot(9, 0x999);
  for (int slot = 0; slot < kPortSlots; ++slot) EXPECT_NE(d.PortHandles[slot], 0x999);
  EXPECT_EQ(d.ClosePort(9), -1);
  EXPECT_EQ(kPortSlots, 9);
}

}  // namespace
}  // namespace tlv::sim
