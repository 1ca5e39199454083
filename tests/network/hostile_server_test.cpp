// Network ports against servers that misbehave: one that sends nothing but
// telnet commands, one that opens a sub-negotiation and never ends it, a
// name no name server answers for, and a server whose SYNs go unanswered.
// Each must cost a call no more than its own time, and the port must
// recover as after a server that went away.
#include "platform/net/pause.h"
#include "network_peer.h"

namespace tlv::posix {
namespace {

using namespace nettest;

TEST_F(NetworkPortTest, AServerSendingOnlyTelnetCommandsHoldsNoCallAndCountsAsGone) {
  Peer peer(Peer::Mode::kAgree);
  Map("rfc2217://127.0.0.1:" + std::to_string(peer.port()));
  OpenAndSet(19200);
  peer.Flood({0xFF, net::kNop}, 8000);
  ASSERT_EQ(WaitReadable(h_, 20), 0);  // the flood has begun
  // The check before a command looks at the socket and returns.
  auto t = Clock::now();
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_LT(MsSince(t), 200);
  // Commands and nothing else for longer than a reply time-out: the
  // server is gone, and a wait for the reply says so within its time.
  t = Clock::now();
  EXPECT_EQ(WaitReadable(h_, 3000), -1);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorGenFailure));
  EXPECT_LT(MsSince(t), 1000);
  uint32_t flags = 0;
  EXPECT_EQ(ClearCommError(h_, &flags, nullptr), 0);
  // Recovery as after a server that went away: the next open connects anew.
  peer.Calm();
  const Handle again = Open(0);
  ASSERT_NE(again, kInvalidHandle) << LastError();
  h_ = again;
  EXPECT_EQ(peer.clients(), 2);
  peer.Send({0x41});
  EXPECT_EQ(WaitReadable(h_, 1000), 1);
}

TEST_F(NetworkPortTest, ASubnegotiationWithoutEndDropsTheConnection) {
  Peer peer(Peer::Mode::kAgree);
  Map("rfc2217://127.0.0.1:" + std::to_string(peer.port()));
  OpenAndSet(19200);
  // IAC SB COM-PORT-OPTION and no IAC SE: every later byte would be its body.
  Bytes unended(4 + 5000, 0x41);
  const uint8_t opening[] = {0xFF, net::kSb, net::kOptionComPort, 106};
  std::copy(opening, opening + 4, unended.begin());
  peer.Send(unended);
  const auto t = Clock::now();
  EXPECT_EQ(WaitReadable(h_, 2000), -1);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorGenFailure));
  EXPECT_LT(MsSince(t), 500);
  EXPECT_EQ(InQueueOrFail(), -1);  // none of the swallowed bytes is a link byte
  const Handle again = Open(0);
  ASSERT_NE(again, kInvalidHandle) << LastError();
  h_ = again;
  EXPECT_EQ(peer.clients(), 2);
  peer.Send({0x42});
  ASSERT_EQ(WaitReadable(h_, 1000), 1);
  uint8_t b = 0;
  uint32_t got = 0;
  ASSERT_EQ(ReadFile(h_, &b, 1, &got), 1);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(b, 0x42);
}

// A lookup that no name server answers: it blocks until released.
std::mutex lookup_m;
std::condition_variable lookup_cv;
bool lookup_released = false;
int lookups_started = 0;
int SlowLookup(const char*, const char*, const addrinfo*, addrinfo** out) {
  std::unique_lock<std::mutex> l(lookup_m);
  ++lookups_started;
  lookup_cv.wait_for(l, std::chrono::seconds(20), [] { return lookup_released; });
  *out = nullptr;
  return EAI_AGAIN;
}

TEST_F(NetworkPortTest, ANameNoServerAnswersForCostsTheConnectionTimeOnlyThenAPause) {
  ResolverCalls& calls = TheResolverCalls();
  const ResolverCalls saved = calls;
  calls.lookup = SlowLookup;
  Map("rfc2217://lab-server.invalid:4001");
  auto t = Clock::now();
  EXPECT_EQ(Open(), kInvalidHandle);
  const long first = MsSince(t);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorSemTimeout));
  EXPECT_GE(first, 2900);
  EXPECT_LT(first, 3400);
  // The next open (the check before a command) fails at once, with no lookup.
  t = Clock::now();
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorSemTimeout));
  EXPECT_LT(MsSince(t), 50);
  {
    std::lock_guard<std::mutex> l(lookup_m);
    EXPECT_EQ(lookups_started, 1);
    lookup_released = true;
  }
  lookup_cv.notify_all();
  calls = saved;
  // An address in digits needs no lookup; another URL under the name is tried at once.
  Peer peer(Peer::Mode::kAgree);
  Map("rfc2217://127.0.0.1:" + std::to_string(peer.port()));
  OpenAndSet(19200);
}

TEST_F(NetworkPortTest, UnansweredSynsCostTheConnectionTimeOnceThenTheOpenWaitsOutAPause) {
  FullBacklog hole;
  Map("rfc2217://127.0.0.1:" + std::to_string(hole.port()));
  auto t = Clock::now();
  EXPECT_EQ(Open(), kInvalidHandle);
  EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorSemTimeout));
  const long first = MsSince(t);
  EXPECT_GE(first, 2900);
  EXPECT_LT(first, 3400);
  const auto failed = Clock::now();
  // Within the pause every open fails at once, as an unplugged adapter's.
  for (int i = 0; i < 3; ++i) {
    t = Clock::now();
    EXPECT_EQ(Open(0), kInvalidHandle);
    EXPECT_EQ(LastError(), static_cast<uint32_t>(kErrorSemTimeout));
    EXPECT_LT(MsSince(t), 50);
  }
  // After it, the open tries again (and waits its time again).
  std::this_thread::sleep_until(failed + std::chrono::milliseconds(net::kRedialPauseMs + 50));
  t = Clock::now();
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_GE(MsSince(t), 2900);
}

}  // namespace
}  // namespace tlv::posix
