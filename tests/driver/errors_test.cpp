// Error codes, the line-flag mapping and the loader notifications.
#include "sim/fixture.h"

namespace tlv::sim {
namespace {

using ErrorTest = DriverTest;

// Several flags can be set at once, and the order of the checks decides. 0x8000 wins over 0x0008,
// and otherwise the lowest bit wins: 0x0118 holds 0x0100, 0x0010 and 0x0008 and gives 224.
TEST_F(ErrorTest, MapCommError) {
  struct Case {
    uint32_t status;
    int fallback;
    // The code is one byte, so a fallback of 0x1C9 comes out as 0xC9. With no flags set, a
    // fallback whose low byte is 213 becomes 200: 0x1D5 ends in 0xD5, which is 213.
    uint8_t code;
  } cases[] = {
      {0, 201, 201},          {0, 213, 200},          {0x0200, 213, 213},    {0x0200, 201, 201},
      {0x8000, 201, 227},     {0x8008, 213, 227},     {0x0001, 201, 221},    {0x0003, 213, 221},
      {0x0002, 201, 222},     {0x0004, 213, 223},     {0x0008, 201, 224},    {0x0010, 201, 225},
      {0x0100, 201, 226},     {0x0118, 213, 224},     {0, 0x1D5, 200},       {0x10000, 0x1C9, 0xC9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.MapCommError(c.status, c.fallback), c.code) << std::hex << c.status << " " << c.fallback;
    // The raw flags are kept even when the fallback decides the code.
    EXPECT_EQ(d.CommErrorFlags, c.status);
  }
}

TEST_F(ErrorTest, GetLastTalvoErrorReadsAndClears) {
  // SetErrorCode returns 0 and keeps the low byte, here 0xD7.
  EXPECT_EQ(d.SetErrorCode(0x1D7), 0);
  EXPECT_EQ(d.GetLastTalvoError(), 0xD7);
  EXPECT_EQ(d.GetLastTalvoError(), 0);
  EXPECT_EQ(d.ConfigLoaded, 0);
}

TEST_F(ErrorTest, AnyLoggedInFirstLoadsNothing) {
  EXPECT_EQ(d.AnyLoggedIn(), 0);
  EXPECT_EQ(d.ConfigLoaded, 0);
  EXPECT_EQ(plat.Calls(kAnyOp), 0u);
}

TEST_F(ErrorTest, LoadAndUnloadTouchNoFileAndNoPort) {
  void* const module = reinterpret_cast<void*>(0x10000000);
  // Reasons 1, 2, 3 and 0 are the Windows loader's process attach, thread attach, thread detach
  // and process detach; 7 is none of them and is accepted too.
  for (uint32_t reason : {1u, 2u, 3u, 0u, 7u}) EXPECT_EQ(d.LibraryEntry(module, reason, nullptr), 1);
  EXPECT_EQ(d.Module, module);
  EXPECT_EQ(d.ConfigLoaded, 0);
  EXPECT_EQ(plat.Calls(Op::GetPrivateProfileString), 0u);
  EXPECT_EQ(plat.Calls(Op::SwitchCreateFile) + plat.Calls(Op::DvSwitchCreateFile), 0u);
  EXPECT_EQ(d.CurrentPort, -3);
}

TEST_F(ErrorTest, UnloadWhileLoggedInNeitherLogsOutNorClosesThePort) {
  OpenPort(0, 5);
  const uint64_t writes = plat.Calls(Op::WriteFile);
  for (uint32_t reason : {3u, 0u}) EXPECT_EQ(d.LibraryEntry(nullptr, reason, nullptr), 1);
  EXPECT_EQ(d.LoginId, 5);
  EXPECT_EQ(d.CurrentPort, 0);
  EXPECT_TRUE(line0().open);
  EXPECT_EQ(plat.Calls(Op::CloseHandle), 0u);
  EXPECT_EQ(plat.Calls(Op::WriteFile), writes);  // nothing sent to the box
}

TEST_F(ErrorTest, StateAtLoad) {
  EXPECT_EQ(d.LoginId, 0);
  EXPECT_EQ(d.CurrentPort, -3);
  // -3 means that no port is in use.
  EXPECT_EQ(d.ActiveSlot, -3);
  EXPECT_EQ(d.ReplyTimeoutMs, 200);
  EXPECT_EQ(d.NonSecureWarningPending, 1);
  for (Handle h : d.PortHandles) EXPECT_EQ(h, kInvalidHandle);
  EXPECT_EQ(d.PortName[0], 0);
  EXPECT_FALSE(d.LoggingOn());
}

}  // namespace
}  // namespace tlv::sim
