// The limits of a network port's socket-free state: a sub-negotiation's
// length, a run of protocol without a link byte, the pause after a
// connection that ran out of time, and the faults of a [Ports] URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/link.h"
#include "platform/net/pause.h"
#include "platform/net/rfc2217.h"
#include "platform/net/url.h"

namespace tlv::net {
namespace {

using Bytes = std::vector<uint8_t>;

// IAC SB COM-PORT-OPTION, then body bytes of 0x41, then IAC SE when ended.
Bytes Subnegotiation(size_t body, bool ended) {
  Bytes b(3 + body + (ended ? 2 : 0), 0x41);
  b[0] = kIac;
  b[1] = kSb;
  b[2] = kOptionComPort;
  if (ended) {
    b[b.size() - 2] = kIac;
    b[b.size() - 1] = kSe;
  }
  return b;
}

TEST(NetLimits, ASubnegotiationPastItsLimitIsOverlongAndNothingAfterItIsData) {
  struct Case {
    size_t body;  // its code byte included
    bool overlong;
  };
  for (const Case c : {Case{1, false}, Case{kMaxSubnegotiation, false}, Case{kMaxSubnegotiation + 1, true}}) {
    Telnet t(Telnet::Role::kClient);
    int commands = 0, overlong = 0;
    for (uint8_t b : Subnegotiation(c.body, true)) {
      uint8_t d = 0;
      const Telnet::Event e = t.Feed(b, &d);
      commands += e == Telnet::Event::kCommand;
      overlong += e == Telnet::Event::kOverlong;
    }
    EXPECT_EQ(overlong, c.overlong ? 1 : 0) << c.body;
    EXPECT_EQ(commands, c.overlong ? 0 : 1) << c.body;
  }
  // On a link: broken, and the bytes that follow are not taken for link bytes.
  Link link;
  link.Reset(true);
  Bytes wire = Subnegotiation(kMaxSubnegotiation + 500, false);
  link.Take(wire.data(), wire.size(), 0);
  EXPECT_TRUE(link.Broken());
  EXPECT_EQ(link.Count(), 0u);
  // An ended one of the longest length breaks nothing.
  Link fine;
  fine.Reset(true);
  wire = Subnegotiation(kMaxSubnegotiation, true);
  wire.push_back(0x42);
  fine.Take(wire.data(), wire.size(), 0);
  EXPECT_FALSE(fine.Broken());
  EXPECT_EQ(fine.Count(), 1u);
}

TEST(NetLimits, ProtocolWithoutALinkByteForLongerThanAReplyTimeOutBreaksTheLink) {
  const Bytes nop = {kIac, kNop};
  const Bytes nop_and_data = {kIac, kNop, 0x41};
  struct Case {
    const char* what;
    uint32_t every_ms;   // one read each
    uint32_t for_ms;
    bool data_each_300;  // a link byte every 300 ms
    bool broken;
  };
  const Case cases[] = {
      {"a flood: a read every millisecond", 1, 1000, false, true},
      {"a note every 90 ms", 90, 1000, false, true},
      {"just a reply time-out of flood", 1, kChatterMs, false, false},
      {"a keep-alive every 150 ms", 150, 5000, false, false},
      {"a flood with a link byte every 300 ms", 1, 3000, true, false},
  };
  for (const Case& c : cases) {
    Link link;
    link.Reset(true);
    // Starts near the top of the counter: the run is measured across its wrap.
    const uint32_t t0 = 0xFFFFFF00u;
    uint32_t last_data = 0;
    for (uint32_t t = 0; t <= c.for_ms; t += c.every_ms) {
      const bool data = c.data_each_300 && t - last_data >= 300;
      if (data) last_data = t;
      const Bytes& b = data ? nop_and_data : nop;
      link.Take(b.data(), b.size(), t0 + t);
      uint8_t sink[16];
      link.Read(sink, sizeof sink);
    }
    EXPECT_EQ(link.Broken(), c.broken) << c.what;
  }
  // A raw byte stream has no protocol: 0xFF F1 is two link bytes.
  Link raw;
  raw.Reset(false);
  for (uint32_t t = 0; t < 2000; ++t) {
    raw.Take(nop.data(), nop.size(), t);
    uint8_t sink[4];
    raw.Read(sink, sizeof sink);
  }
  EXPECT_FALSE(raw.Broken());
}

TEST(NetLimits, AfterAConnectionThatRanOutOfTimeTheSamePortWaitsOutAPause) {
  RedialPause pause;
  const char* url = "rfc2217://lab:4001";
  uint32_t error = 0;
  const uint32_t t0 = 0xFFFFF000u;  // across the counter's wrap
  EXPECT_TRUE(pause.MayConnect(3, url, t0, &error));
  pause.TimedOut(3, url, t0, 121);
  EXPECT_FALSE(pause.MayConnect(3, url, t0 + 1, &error));
  EXPECT_EQ(error, 121u);
  EXPECT_FALSE(pause.MayConnect(3, url, t0 + kRedialPauseMs - 1, &error));
  EXPECT_TRUE(pause.MayConnect(3, url, t0 + kRedialPauseMs, &error));
  // Another port, or another URL under the same name, is not held back.
  EXPECT_TRUE(pause.MayConnect(4, url, t0 + 1, &error));
  EXPECT_TRUE(pause.MayConnect(3, "rfc2217://other:4001", t0 + 1, &error));
  // A connection that succeeded ends the pause.
  pause.Connected(3);
  EXPECT_TRUE(pause.MayConnect(3, url, t0 + 2, &error));
}

TEST(NetLimits, AUrlThatNamesNoPortSaysWhatIsWrong) {
  struct Case {
    const char* value;
    const char* fault_has;  // null: a port
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:4001", nullptr},
      {"tcp://[::1]:5000", nullptr},
      {"rfc2217://::1:5000", nullptr},
      {"rfc2217://127.0.0.1", "no port"},
      {"rfc2217://127.0.0.1:", "no port number"},
      {"rfc2217://127.0.0.1:0", "port 0"},
      {"rfc2217://127.0.0.1:65536", "beyond 65535"},
      {"tcp://127.0.0.1:9999999", "beyond 65535"},
      {"rfc2217://127.0.0.1:4001/ttyUSB0", "path"},
      {"rfc2217://lab/box:4001", "path"},
      {"rfc2217://lab server:4001", "space"},
      {"rfc2217://lab:4001 x", "space"},
      {"tcp://:4001", "no host"},
      {"tcp://", "no host and no port"},
      {"tcp://lab:40x1", "after the port"},
      {"tcp://lab:x", "no number"},
      {"rfc2217://user@lab:4001", "host"},
      {"rfc2217://[::1:5000", "bracket"},
      {"rfc2217://[::1]5000", "other than :PORT"},
  };
  for (const Case& c : cases) {
    const char* fault = PortUrlFault(c.value);
    PortUrl u;
    if (c.fault_has == nullptr) {
      EXPECT_EQ(fault, nullptr) << c.value << ": " << fault;
      EXPECT_TRUE(ParsePortUrl(c.value, &u)) << c.value;
      continue;
    }
    ASSERT_NE(fault, nullptr) << c.value;
    EXPECT_NE(std::string(fault).find(c.fault_has), std::string::npos) << c.value << ": " << fault;
    EXPECT_FALSE(ParsePortUrl(c.value, &u)) << c.value;
  }
}

}  // namespace
}  // namespace tlv::net
