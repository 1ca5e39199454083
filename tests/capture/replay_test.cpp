// Replays fit for automation: talvo-box --replay ends by itself once the
// capture has played out and its client has closed, with the first
// difference when the client left the capture; a cut write replays by its
// length; bytes read without a wait are there when the client looks; the
// tool reports a difference first; an explicit capture that cannot be made
// ends the tool before anything is sent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../cli/tool_runner.h"

using namespace cli_test;

namespace {

std::string BoxBin() { return std::filesystem::path(TALVO_BIN).parent_path() / "talvo-box"; }

std::string Hex(const std::vector<unsigned char>& b) {
  std::string s;
  char x[3];
  for (unsigned char c : b) {
    std::snprintf(x, sizeof x, "%02X", c);
    s += x;
  }
  return s;
}

// A capture's lines: its start record and the records given.
std::string Capture(const std::vector<std::string>& records) {
  std::string s =
      "{\"v\":1,\"type\":\"start\",\"t\":0,\"library\":\"2.25\",\"platform\":\"posix\",\"wall\":\"2027-01-01T00:00:00."
      "000000Z\",\"pid\":7,\"program\":\"app\",\"file\":\"c.jsonl\"}\n";
  for (const auto& r : records) s += "{\"v\":1," + r + "}\n";
  return s;
}
std::string Write(uint64_t t, const std::vector<unsigned char>& data, size_t n = 0, bool cut = false) {
  if (n == 0) n = data.size();
  return "\"type\":\"write\",\"t\":" + std::to_string(t) + ",\"end\":" + std::to_string(t + 100) +
         ",\"h\":4,\"n\":" + std::to_string(n) + ",\"sent\":" + std::to_string(n) + ",\"data\":\"" + Hex(data) +
         "\"" + (cut ? ",\"cut\":true" : "") + ",\"ok\":1";
}
std::string Wait(uint64_t t, uint64_t end) {
  return "\"type\":\"wait\",\"t\":" + std::to_string(t) + ",\"end\":" + std::to_string(end) +
         ",\"h\":4,\"ms\":200,\"ended\":\"byte\"";
}
std::string Read(uint64_t t, const std::vector<unsigned char>& data) {
  return "\"type\":\"read\",\"t\":" + std::to_string(t) + ",\"end\":" + std::to_string(t + 2) + ",\"h\":4,\"n\":" +
         std::to_string(data.size()) + ",\"data\":\"" + Hex(data) + "\",\"ok\":1";
}
std::string Sleep(uint64_t t, uint64_t ms) {
  return "\"type\":\"sleep\",\"t\":" + std::to_string(t) + ",\"end\":" + std::to_string(t + ms * 1000) +
         ",\"ms\":" + std::to_string(ms);
}

// talvo-box --replay on a link, and the client's end of its terminal.
class Replay {
 public:
  Replay(const TempDir& dir, const std::string& capture) : err_(dir.path() + "/box.err") {
    const std::string cap = dir.File("cap.jsonl", capture), link = dir.path() + "/L";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, STDERR_FILENO);
      execl(BoxBin().c_str(), "talvo-box", "--link", link.c_str(), "--replay", cap.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    fd_ = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Replay() {
    Close();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && fd_ >= 0; }
  void Send(const std::vector<unsigned char>& b) {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = write(fd_, b.data() + done, b.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The bytes that come within ms (at most n).
  std::vector<unsigned char> Take(size_t n, int ms) {
    std::vector<unsigned char> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
      unsigned char b[64];
      const ssize_t k = read(fd_, b, std::min(sizeof b, n - got.size()));
      if (k <= 0) break;
      got.insert(got.end(), b, b + k);
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The box's exit status once it ended within ms by itself; -1 when it
  // did not.
  int Ended(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string err_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

const std::vector<unsigned char> kPing = {0xA5, 0xA5}, kAnswer = {0x41};

TEST(Replay, EndsByItselfWithTheFirstDifference) {
  const std::string capture = Capture({Write(1000, kPing), Wait(1100, 3000), Read(3000, kAnswer),
                                       Write(4000, {0xA6, 0x00, 0xA6}), Wait(4100, 6000), Read(6000, kAnswer)});
  struct Case {
    const char* name;
    std::vector<unsigned char> second;  // the client's second frame
    int status;
    const char* report;
  } cases[] = {
      {"followed", {0xA6, 0x00, 0xA6}, 0, "all 2 frames as captured"},
      {"left", {0xA6, 0x01, 0xA7}, 1, "frame 2 differs from the capture (line 5) at byte 2: expected A6 00 A6, came A6 01"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Replay r(dir, capture);
    ASSERT_TRUE(r.ok()) << c.name;
    r.Send(kPing);
    EXPECT_EQ(r.Take(1, 2000), kAnswer) << c.name;
    r.Send(c.second);
    if (c.status == 0) {
      EXPECT_EQ(r.Take(1, 2000), kAnswer) << c.name;
    }
    r.Close();
    // No signal: the replay ends on its own.
    EXPECT_EQ(r.Ended(5000), c.status) << c.name << ": " << r.Err();
    EXPECT_NE(r.Err().find(c.report), std::string::npos) << c.name << ": " << r.Err();
  }
}

TEST(Replay, ACutWriteMatchesByItsKeptBytesAndItsLength) {
  // A write of 8202 bytes of which the capture kept 8192; the box refused it (05).
  std::vector<unsigned char> frame(8202);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::vector<unsigned char> kept(frame.begin(), frame.begin() + 8192);
  const std::string capture = Capture({Write(1000, kept, frame.size(), true), Wait(1100, 9000),
                                       Read(9000, {0x05}), Write(10000, kPing), Wait(10100, 12000),
                                       Read(12000, kAnswer)});
  struct Case {
    const char* name;
    size_t changed;  // the byte the client sends otherwise (SIZE_MAX: none)
    int status;
  } cases[] = {{"the same", SIZE_MAX, 0}, {"a kept byte differs", 8000, 1}, {"a byte past the cut differs", 8195, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    Replay r(dir, capture);
    ASSERT_TRUE(r.ok()) << c.name;
    std::vector<unsigned char> sent = frame;
    if (c.changed != SIZE_MAX) sent[c.changed] ^= 0xFF;
    r.Send(sent);
    if (c.status == 0) {
      EXPECT_EQ(r.Take(1, 3000), std::vector<unsigned char>{0x05}) << c.name;
      r.Send(kPing);
      EXPECT_EQ(r.Take(1, 3000), kAnswer) << c.name;
    }
    r.Close();
    EXPECT_EQ(r.Ended(5000), c.status) << c.name << ": " << r.Err();
    if (c.status == 1) {
      // Shown from a little before the byte that differs, with where that is.
      char around[64];
      std::snprintf(around, sizeof around, "at byte 8001: expected %02X", frame[7992]);
      EXPECT_NE(r.Err().find("frame 1 differs from the capture (line 2) " + std::string(around)), std::string::npos)
          << r.Err();
      EXPECT_NE(r.Err().find("(bytes 7993 to 8056 of 8202), came"), std::string::npos) << r.Err();
    }
  }
}

TEST(Replay, BytesReadWithoutAWaitAreThereWhenTheClientLooks) {
  // The rate command's answer, a sleep of 100 ms, and after it a read with no
  // wait before it that found 00 (it had come during the sleep, the captured
  // library read it 150 ms after the command); then a ping and its answer.
  const std::string capture =
      Capture({Write(1000, {0xA6, 0x00, 0xA6}), Wait(1100, 3000), Read(3000, kAnswer), Sleep(3100, 100),
               "\"type\":\"line\",\"t\":103200,\"h\":4,\"rate\":9600,\"bits\":8,\"parity\":0,\"stop\":0,\"dtr\":1,"
               "\"rts\":0,\"ok\":1",
               Read(151000, {0x00}), Write(152000, kPing), Wait(152100, 154000), Read(154000, kAnswer)});
  TempDir dir;
  Replay r(dir, capture);
  ASSERT_TRUE(r.ok());
  r.Send({0xA6, 0x00, 0xA6});
  ASSERT_EQ(r.Take(1, 2000), kAnswer);
  // The replayed library sleeps its 100 ms and drains what came meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.Take(8, 0), std::vector<unsigned char>{0x00});
  r.Send(kPing);
  EXPECT_EQ(r.Take(1, 2000), kAnswer);
  r.Close();
  EXPECT_EQ(r.Ended(5000), 0) << r.Err();
}

// A write that took 30 ms in the captured process (held up inside the
// call) and its answer read 1 ms after the call returned: the answer comes
// 31 ms after the frame's start, as it did, not 1 ms after the frame, which
// would be sooner than a line could bring it.
TEST(Replay, AnAnswerKeepsItsTimeFromTheStartOfItsFrame) {
  std::string write = Write(1000, kPing);
  write.replace(write.find("\"end\":1100"), 10, "\"end\":31000");
  const std::string capture = Capture({write, Wait(31010, 32000), Read(32000, kAnswer)});
  TempDir dir;
  Replay r(dir, capture);
  ASSERT_TRUE(r.ok());
  r.Send(kPing);
  EXPECT_TRUE(r.Take(1, 20).empty()) << "the answer came within 20 ms of its frame";
  EXPECT_EQ(r.Take(1, 2000), kAnswer);
  r.Close();
  EXPECT_EQ(r.Ended(5000), 0) << r.Err();
}

TEST(Replay, TheToolReportsTheDifferenceFirst) {
  TempDir dir;
  const std::string cap = dir.path() + "/orig.jsonl";
  const std::string script = dir.File("script.txt", "SetProgrammableVoltageSupply 125\n");
  ASSERT_EQ(Talvo({"--capture", cap, "--emulate", "run", script}).status, 0);
  const std::string other = dir.File("other.txt", "SetProgrammableVoltageSupply 126\n");
  const Ran differs = Talvo({"--emulate-replay", cap, "run", other});
  EXPECT_EQ(differs.status, 1);
  const std::string difference = "frame 3 differs from the capture (line ";
  // The first line on standard error, and the run's line of the call, name the difference.
  const std::string first = differs.err.substr(0, differs.err.find('\n'));
  EXPECT_EQ(first.rfind("talvo: the calls left the replayed capture: " + difference, 0), 0u) << differs.err;
  EXPECT_NE(first.find("expected 4B 7D C8, came 4B 7E C9"), std::string::npos) << differs.err;
  EXPECT_NE(differs.out.find("FAILED: the calls left the replayed capture: " + difference), std::string::npos)
      << differs.out;
  // Said once.
  EXPECT_EQ(differs.err.find(difference, differs.err.find('\n')), std::string::npos) << differs.err;
  // Under --json it is the error's reason.
  const Ran json = Talvo({"--json", "--emulate-replay", cap, "run", other});
  EXPECT_NE(json.out.find("\"reason\": \"the calls left the replayed capture: " + difference), std::string::npos)
      << json.out;
}

TEST(Replay, AnExplicitCaptureThatCannotBeMadeEndsTheToolFirst) {
  TempDir dir;
  const std::string existing = dir.File("existing.jsonl", "kept\n");
  const std::string link = dir.path() + "/link.jsonl";
  ASSERT_EQ(symlink((dir.path() + "/elsewhere.jsonl").c_str(), link.c_str()), 0);
  const std::string locked = dir.path() + "/locked";
  mkdir(locked.c_str(), 0500);
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    std::string reason;
    bool needs_user = false;  // the folder's mode stops anyone but the superuser
  } cases[] = {
      {existing, {}, "the file exists (--capture-append adds to it)"},
      {link, {}, "it is a symbolic link"},
      {link, {"--capture-append"}, "it is a symbolic link"},
      {dir.path() + "/missing/c.jsonl", {}, "its folder " + dir.path() + "/missing does not exist"},
      {locked + "/c.jsonl", {}, "its folder " + locked + " cannot be written", true},
  };
  for (const auto& c : cases) {
    if (c.needs_user && geteuid() == 0) {
      chown(dir.path().c_str(), 65534, 65534);
      chown(locked.c_str(), 65534, 65534);
    }
    const std::string log = dir.path() + "/traffic.log";
    std::vector<std::string> args = {"--capture", c.target};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {"--emulate", "--log", log, "info"});
    RunOptions o;
    if (c.needs_user && geteuid() == 0) o.user = "nobody";
    const Ran ran = Talvo(args, o);
    EXPECT_EQ(ran.status, 3) << c.target << ": " << ran.err;
    EXPECT_NE(ran.err.find("cannot capture into " + c.target + ": " + c.reason), std::string::npos)
        << c.target << ": " << ran.err;
    // Nothing was sent: no library traffic at all.
    EXPECT_FALSE(std::filesystem::exists(log)) << c.target;
  }
  EXPECT_EQ(ReadFile(existing), "kept\n");
  // Appending to an existing capture of one's own is not refused.
  const std::string cap = dir.path() + "/mine.jsonl";
  EXPECT_EQ(Talvo({"--capture", cap, "--emulate", "info"}).status, 0);
  EXPECT_EQ(Talvo({"--capture", cap, "--capture-append", "--emulate", "info"}).status, 0);
}

TEST(Trace, TellsTheProtocolsWaitsFromFailuresAndFoldsRepeatedPortLines) {
  auto timeout = [](uint64_t t, uint64_t ms) {
    return "\"type\":\"wait\",\"t\":" + std::to_string(t) + ",\"end\":" + std::to_string(t + ms * 1000) +
           ",\"h\":4,\"ms\":" + std::to_string(ms) + ",\"ended\":\"time-out\"";
  };
  auto open_again = [](uint64_t t) {
    return "\"type\":\"open\",\"t\":" + std::to_string(t) + ",\"end\":" + std::to_string(t + 5) +
           ",\"port\":\"COM1\",\"device\":\"/dev/ttyUSB0\",\"through\":\"relay\",\"output\":45,\"h\":-1,\"ok\":0,"
           "\"error\":536870913";
  };
  auto call = [](const char* name, const char* args, uint64_t t, uint64_t end, int result, int error) {
    return std::string("\"type\":\"export\",\"t\":") + std::to_string(t) + ",\"end\":" + std::to_string(end) +
           ",\"name\":\"" + name + "\",\"args\":" + args + ",\"result\":" + std::to_string(result) +
           ",\"last_error\":" + std::to_string(error);
  };
  const std::vector<unsigned char> status = {0xA1, 0xA1};
  TempDir dir;
  // A login whose drain after the ping times out, as it always does; a call
  // that succeeds; one that fails because nothing came; one that the box
  // refused (5) after a drain that timed out.
  const std::string cap = dir.File(
      "t.jsonl", Capture({Write(1000, kPing), Wait(1100, 3000), Read(3000, kAnswer), timeout(3100, 20),
                          call("Login", "[1]", 0, 23200, 1, 0), open_again(30010), Write(30100, status),
                          Wait(30200, 32000), Read(32000, {0x44, 0x01, 0x45}),
                          call("GetSystemStatus", "[{\"ptr\":1}]", 30000, 33000, 1, 0), open_again(40010),
                          Write(40100, status), timeout(40200, 200),
                          call("GetSystemStatus", "[{\"ptr\":1}]", 40000, 240300, 0, 200),
                          timeout(300000, 30), Write(330100, {0x4C, 0x03, 0x4F}), Wait(330200, 332000),
                          Read(332000, {0x4E, 0x05, 0x4B}), call("SetOutputVoltage", "[3]", 300000, 333000, 0, 5)}));
  const Ran text = Talvo({"trace", cap});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("-- time-out: nothing came in 20 ms (as the protocol waits)"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("!! time-out: nothing came in 20 ms"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("!! time-out: nothing came in 200 ms\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("-- time-out: nothing came in 30 ms (as the protocol waits)"), std::string::npos) << text.out;
  // The second "open already" is the first one again.
  const std::string again = "open COM1 (/dev/ttyUSB0): open already";
  const size_t first = text.out.find(again);
  EXPECT_NE(first, std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(again, first + 1), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(1 port lines the same as the one above them are not repeated)"), std::string::npos);
  // Call time and reply time side by side: the login took 23.2 ms, its reply 1.902 ms.
  EXPECT_NE(text.out.find("call ms            reply ms"), std::string::npos) << text.out;
  const size_t row = text.out.find("\nLogin ");
  ASSERT_NE(row, std::string::npos) << text.out;
  const std::string login = text.out.substr(row + 1, text.out.find('\n', row + 1) - row - 1);
  EXPECT_NE(login.find("23.200    23.200     1.902     1.902"), std::string::npos) << login;

  const Ran json = Talvo({"trace", "--json", cap});
  ASSERT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"ok\": true"), std::string::npos);
  EXPECT_NE(json.out.find("\"text\": \"time-out: nothing came in 20 ms\",\n          \"expected\": true"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"text\": \"time-out: nothing came in 200 ms\",\n          \"bad\": true"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"medianCallUs\": 23200"), std::string::npos) << json.out;
  // A file that is not a capture: the reader's reason, not a bare "failed".
  const std::string bad = dir.File("bad.jsonl", "not json\n");
  const Ran refused = Talvo({"--json", "trace", bad});
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.out.find("\"text\": \"" + bad + ": line 1"), std::string::npos) << refused.out;
}

}  // namespace
