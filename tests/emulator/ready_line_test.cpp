// The one reading of talvo-box's ready line (box/ready_line.h): the forms
// the box prints, a link whose path holds a space, Windows line ends, and
// lines that are not ready lines or not yet whole.
#include <gtest/gtest.h>

#include <string>

#include "box/ready_line.h"

namespace talvo_box {
namespace {

struct Case {
  const char* text;  // what the box has written so far
  bool found;
  const char* link;
  const char* device;
};

TEST(ReadyLine, FoundAndReadInWhatTheBoxWrote) {
  const Case cases[] = {
      {"ready /tmp/talvo-x/COM1 /dev/pts/7\n", true, "/tmp/talvo-x/COM1", "/dev/pts/7"},
      {"ready rfc2217://127.0.0.1:40123\r\n", true, "rfc2217://127.0.0.1:40123", ""},
      {"ready /tmp/my box/COM1 /dev/pts/3\n", true, "/tmp/my box/COM1", "/dev/pts/3"},
      {"talvo-box: a warning\nready /l /dev/pts/1\n", true, "/l", "/dev/pts/1"},
      {"ready /tmp/x/COM1 /dev/pt", false, "", ""},  // not whole yet
      {"not ready /l /dev/pts/1\n", false, "", ""},
      {"ready \n", false, "", ""},
      {"ready  /l\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    ReadyLine r{"unset", "unset"};
    EXPECT_EQ(FindReadyLine(c.text, &r), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(r.link, c.link) << c.text;
    EXPECT_EQ(r.device, c.device) << c.text;
  }
}

TEST(ReadyLine, WhatTheBoxPrintsReadsBack) {
  for (const auto& [link, device] : {std::pair<std::string, std::string>{"/tmp/a b/COM1", "/dev/pts/9"},
                                     {"tcp://127.0.0.1:9", ""}}) {
    const std::string printed = FormatReadyLine(link, device);
    ReadyLine r;
    ASSERT_TRUE(FindReadyLine(printed, &r)) << printed;
    EXPECT_EQ(r.link, link);
    EXPECT_EQ(r.device, device);
  }
}

}  // namespace
}  // namespace talvo_box
