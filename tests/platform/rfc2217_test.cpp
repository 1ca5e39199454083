// The telnet codec of network ports: IAC escaping both ways, the
// COM-PORT-OPTION commands on the wire, and an option negotiation that
// answers what it must and never answers an answer.
#include "platform/net/rfc2217.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/net/url.h"

namespace tlv::net {
namespace {

using Bytes = std::vector<uint8_t>;

struct Fed {
  Bytes data;
  std::vector<Bytes> commands;  // code, then value
  int refused = 0;
  int overlong = 0;
};

Fed FeedAll(Telnet& t, const Bytes& in) {
  Fed f;
  for (uint8_t b : in) {
    uint8_t d = 0;
    switch (t.Feed(b, &d)) {
      case Telnet::Event::kData: f.data.push_back(d); break;
      case Telnet::Event::kCommand: {
        Bytes c{t.Code()};
        c.insert(c.end(), t.Value(), t.Value() + t.ValueSize());
        f.commands.push_back(c);
        break;
      }
      case Telnet::Event::kRefused: ++f.refused; break;
      case Telnet::Event::kOverlong: ++f.overlong; break;
      case Telnet::Event::kNone: break;
    }
  }
  return f;
}

Bytes Replies(const Telnet& t) { return Bytes(t.Replies(), t.Replies() + t.ReplySize()); }

TEST(Rfc2217, EscapeDoublesEveryFFAndStopsBeforeASplitPair) {
  const Bytes in = {0x01, 0xFF, 0xFF, 0x7F, 0xFF};
  uint8_t out[16];
  size_t used = 0;
  ASSERT_EQ(Escape(in.data(), in.size(), out, sizeof out, &used), 8u);
  EXPECT_EQ(used, in.size());
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF}));
  // Room for "01 FF FF" and half of the next pair: the pair is not split.
  EXPECT_EQ(Escape(in.data(), in.size(), out, 4, &used), 3u);
  EXPECT_EQ(used, 2u);
}

TEST(Rfc2217, CommandsOnTheWire) {
  struct Case {
    uint8_t code;
    Bytes value;
    Bytes wire;
  };
  uint8_t rate[4];
  RateValue(9600, rate);
  const Case cases[] = {
      {kSetBaudRate, Bytes(rate, rate + 4), {0xFF, 0xFA, 44, 1, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0}},
      {kSetDataSize, {8}, {0xFF, 0xFA, 44, 2, 8, 0xFF, 0xF0}},
      {kSetControl, {kControlRtsOff}, {0xFF, 0xFA, 44, 5, 12, 0xFF, 0xF0}},
      {kPurgeData, {kPurgeBoth}, {0xFF, 0xFA, 44, 12, 3, 0xFF, 0xF0}},
      // A value byte 0xFF is doubled inside the sub-negotiation too.
      {kSetBaudRate, {0x00, 0x00, 0x00, 0xFF}, {0xFF, 0xFA, 44, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0}},
  };
  for (const Case& c : cases) {
    uint8_t out[32];
    const size_t n = ComPortCommand(c.code, c.value.data(), c.value.size(), out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), c.wire) << "code " << int(c.code);
  }
  uint8_t small[6];
  EXPECT_EQ(ComPortCommand(kSetDataSize, rate, 1, small, sizeof small), 0u);
  EXPECT_EQ(RateFromValue(rate, 4), 9600u);
}

TEST(Rfc2217, ReceivedDataIsUnescapedAndCommandsAreTakenOut) {
  Telnet t(Telnet::Role::kClient);
  // Data with a doubled FF, a NOP, a server answer carrying 115200 with an
  // FF-free value, data again, a line-state note whose value is 0xFF
  // (doubled), and a sub-negotiation of another option (ignored).
  const Bytes in = {'A',  0xFF, 0xFF, 'B', 0xFF, 0xF1, 0xFF, 0xFA, 44,   101,  0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 'C',
                    0xFF, 0xFA, 44,   106, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFA, 24,   1,    0xFF, 0xF0, 0xFF, 0xFF};
  const Fed f = FeedAll(t, in);
  EXPECT_EQ(f.data, (Bytes{'A', 0xFF, 'B', 'C', 0xFF}));
  ASSERT_EQ(f.commands.size(), 2u);
  EXPECT_EQ(f.commands[0], (Bytes{101, 0x00, 0x01, 0xC2, 0x00}));
  EXPECT_EQ(RateFromValue(f.commands[0].data() + 1, 4), 115200u);
  EXPECT_EQ(f.commands[1], (Bytes{106, 0xFF}));
  EXPECT_TRUE(Replies(t).empty());
}

TEST(Rfc2217, ClientNegotiation) {
  Telnet t(Telnet::Role::kClient);
  uint8_t g[16];
  const size_t n = t.Greeting(g, sizeof g);
  EXPECT_EQ(Bytes(g, g + n), (Bytes{0xFF, kWill, 0, 0xFF, kDo, 0, 0xFF, kWill, 44}));
  EXPECT_FALSE(t.ComPortAgreed());
  struct Step {
    Bytes in;
    Bytes replies;  // what the client must answer
  };
  const Step steps[] = {
      {{0xFF, kDo, 44}, {}},                 // the answer to our offer: not answered again
      {{0xFF, kWill, 0}, {}},                // the answer to our DO BINARY
      {{0xFF, kDo, 0}, {}},                  // the answer to our WILL BINARY
      {{0xFF, kWill, 3}, {0xFF, kDo, 3}},    // suppress-go-ahead offered: taken
      {{0xFF, kWill, 3}, {}},                // again: no change, no answer
      {{0xFF, kWill, 1}, {0xFF, kDont, 1}},  // echo: refused
      {{0xFF, kDo, 24}, {0xFF, kWont, 24}},  // terminal type: refused
      {{0xFF, kDo, 44}, {}},                 // COM-PORT-OPTION asked again: already on
  };
  for (const Step& s : steps) {
    FeedAll(t, s.in);
    EXPECT_EQ(Replies(t), s.replies) << "after option " << int(s.in[2]);
    t.DropReplies(t.ReplySize());
  }
  EXPECT_TRUE(t.ComPortAgreed());
}

TEST(Rfc2217, ARefusedComPortOptionIsReported) {
  Telnet t(Telnet::Role::kClient);
  uint8_t g[16];
  t.Greeting(g, sizeof g);
  const Fed f = FeedAll(t, {0xFF, kDont, 44});
  EXPECT_EQ(f.refused, 1);
  EXPECT_FALSE(t.ComPortAgreed());
  EXPECT_TRUE(Replies(t).empty());  // a refusal of our own offer is not answered
}

TEST(Rfc2217, ServerTakesTheClientsComPortOption) {
  Telnet s(Telnet::Role::kServer);
  uint8_t g[16];
  const size_t n = s.Greeting(g, sizeof g);
  EXPECT_EQ(Bytes(g, g + n), (Bytes{0xFF, kWill, 0, 0xFF, kDo, 0, 0xFF, kDo, 44}));
  FeedAll(s, {0xFF, kWill, 44, 0xFF, kDo, 44});
  EXPECT_TRUE(s.ComPortAgreed());
  // The server does not offer its own COM-PORT-OPTION.
  EXPECT_EQ(Replies(s), (Bytes{0xFF, kWont, 44}));
}

TEST(Rfc2217, AFloodOfRequestsCannotOverrunTheReplyQueue) {
  Telnet t(Telnet::Role::kClient);
  Bytes in;
  for (int i = 0; i < 200; ++i) in.insert(in.end(), {0xFF, kDo, static_cast<uint8_t>(100 + i % 50)});
  FeedAll(t, in);
  EXPECT_LE(t.ReplySize(), 96u);
  EXPECT_EQ(t.ReplySize() % 3, 0u);
}

TEST(PortUrl, WhatAPortsValueNames) {
  struct Case {
    const char* value;
    bool ok;
    bool rfc2217;
    const char* host;
    const char* service;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:4001", true, true, "127.0.0.1", "4001"},
      {"RFC2217://Lab-Server:1", true, true, "Lab-Server", "1"},
      {"tcp://box.example:65535", true, false, "box.example", "65535"},
      {"rfc2217://[::1]:5000", true, true, "::1", "5000"},
      {"rfc2217://[fe80::1%eth0]:5000", true, true, "fe80::1%eth0", "5000"},
      {"tcp://host:0", false, false, "", ""},
      {"tcp://host:65536", false, false, "", ""},
      {"tcp://host:", false, false, "", ""},
      {"tcp://:4001", false, false, "", ""},
      {"tcp://host:4001/x", false, false, "", ""},
      {"rfc2217://[::1:5000", false, false, "", ""},
      {"rfc2217://::1:5000", true, true, "::1", "5000"},  // the last colon ends the host
      {"telnet://host:23", false, false, "", ""},
      {"/dev/ttyUSB0", false, false, "", ""},
  };
  for (const Case& c : cases) {
    PortUrl u;
    EXPECT_EQ(ParsePortUrl(c.value, &u), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(u.rfc2217, c.rfc2217) << c.value;
    EXPECT_STREQ(u.host, c.host) << c.value;
    EXPECT_STREQ(u.service, c.service) << c.value;
  }
  EXPECT_TRUE(IsPortUrl("Tcp://x"));
  EXPECT_FALSE(IsPortUrl(nullptr));
  EXPECT_FALSE(IsPortUrl("rfc2217:/x:1"));
}

}  // namespace
}  // namespace tlv::net
