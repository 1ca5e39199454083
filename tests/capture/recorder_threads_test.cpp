// The recorder's lock: records from threads that want it at the same time
// (each waits, blocked, for the one that has it), every one whole in the
// file and none lost.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/recorder.h"

namespace {

using tlv::capture::Head;
using tlv::capture::Line;
using tlv::capture::RecordHead;
using tlv::capture::TheRecorder;

constexpr Head kProbe = RecordHead("probe");

TEST(CaptureRecorder, RecordsOfThreadsAtOnceAreEachWholeAndNoneLost) {
  char dir[] = "/tmp/tlv-recorder-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/capture.jsonl";
  ASSERT_EQ(setenv("TALVO_CAPTURE", path.c_str(), 1), 0);
  auto& r = TheRecorder();
  r.MaybeStart(0);
  ASSERT_TRUE(r.On()) << "no capture started at " << path;

  constexpr int kThreads = 8, kRecords = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < kRecords; ++i) {
        if (Line l = r.Begin(kProbe, 0, 16)) {
          // A record that takes a while to fill, so that others wait.
          l.Next("thread").Uint(static_cast<unsigned>(t)).Next("i").Uint(static_cast<unsigned>(i));
          l.Next("data").Hex("0123456789abcdef", 16);
          r.Commit(l);
        }
        if (i % 64 == 0) r.Flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  r.Close();

  std::ifstream in(path);
  std::string line;
  std::map<int, int> next;  // each thread's records in its own order
  int probes = 0;
  while (std::getline(in, line)) {
    if (line.find("\"type\":\"probe\"") == std::string::npos) continue;
    unsigned t = 0, i = 0;
    char hex[40] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"v\":1,\"type\":\"probe\",\"t\":0,\"thread\":%u,\"i\":%u,\"data\":\"%32[0-9A-F]\"",
                          &t, &i, hex),
              3)
        << line;
    EXPECT_EQ(std::string(hex), "30313233343536373839616263646566") << line;
    EXPECT_EQ(line.back(), '}') << line;
    EXPECT_EQ(static_cast<int>(i), next[static_cast<int>(t)]) << "thread " << t << ": " << line;
    next[static_cast<int>(t)] = static_cast<int>(i) + 1;
    ++probes;
  }
  EXPECT_EQ(probes, kThreads * kRecords);
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
