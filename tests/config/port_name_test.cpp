// SetComSettings takes the port part only when it is exactly four
// characters: a longer one names another port than its first four
// characters, and must not quietly connect to that one.
#include <string>

#include "sim/fixture.h"

namespace tlv::sim {
namespace {

const std::string kIni =
    "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n";

class PortNameTest : public DriverTest {};

TEST_F(PortNameTest, APortPartOfOtherThanFourCharactersIsRefusedAndChangesNothing) {
  plat.PutFile("TALVO.INI", kIni);
  OpenPort(0);
  const Handle h = d.PortHandles[0];
  const char* texts[] = {"COM10,9600", "COM1x,9600", "COM12,9600", "COM,9600", "COM1 ,9600", " COM1,9600",
                         "COM2,,9600" /* port "COM2", rate ",9600" */};
  for (const char* t : texts) {
    d.LastError = 0;
    EXPECT_EQ(d.SetComSettings(t, 1), 0) << t;
    EXPECT_EQ(d.LastError, 217) << t;
    EXPECT_EQ(d.CurrentPort, 0) << t;
    EXPECT_EQ(d.PortHandles[0], h) << t;
    EXPECT_TRUE(line0().open) << t;
    EXPECT_STREQ(d.PortName, "COM1") << t;
    EXPECT_EQ(d.BaudIndex, 0) << t;
    EXPECT_EQ(d.ReplyTimeoutMs, 400) << t;
  }
  EXPECT_EQ(plat.FileText("TALVO.INI"), kIni);
  EXPECT_TRUE(line0().written.empty());
}

TEST_F(PortNameTest, TheSettingsFileStillGivesItsFirstFourCharacters) {
  // Stored files may hold "COM10": it is still read as COM1, as before.
  plat.PutFile("TALVO.INI", "[Settings]\r\nCOMPort=COM10\r\nBaudrate=9600\r\n");
  d.EnsureConfigLoaded();
  EXPECT_STREQ(d.PortName, "COM1");
  EXPECT_EQ(plat.FileText("TALVO.INI").find("COMPort=COM1\r\n"), std::string::npos);  // nothing written back
}

}  // namespace
}  // namespace tlv::sim
