// Several boxes on one PC: COM5 to COM9 through the tool on Linux, and
// `talvo run --boxes` against eight emulators at once, with boxes that
// refuse, fall silent, vanish or hang among them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "json_reader.h"
#include "support/box_launcher.h"
#include "talvo.h"
#include "tool_runner.h"

namespace boxes_test {
namespace {

using cli_test::JsonValue;
using cli_test::Ran;
using cli_test::RunOptions;
using cli_test::TempDir;
using Clock = std::chrono::steady_clock;

// Ten calls; with every reply 60 ms late a box takes most of a second.
constexpr const char* kScript =
    "GetSystemStatus\n"
    "SetOutputVoltage 200\n"
    "GetMeasuredIOVoltageValue\n"
    "SetOutputVoltage 150\n"
    "GetSystemStatus\n"
    "SetOutputVoltage 100\n"
    "GetMeasuredIOVoltageValue\n"
    "GetSystemStatus\n"
    "SetOutputVoltage 120\n"
    "GetSystemStatus\n";
constexpr int kSteps = 11;  // the login and ten calls
const std::vector<std::string> kSlow = {"--extra-delay-ms", "60"};
// A box that refuses SetOutputVoltage (opcode 76) with its own code 33.
constexpr int kBoxRefusal = 33;
const std::vector<std::string> kRefuses = {"--target", "76", "--refuse", std::to_string(kBoxRefusal)};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Boxes : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.path() + "/config";
    ASSERT_EQ(std::system(("mkdir -p '" + config_ + "/talvo'").c_str()), 0);
    script_ = dir_.File("script.txt", kScript);
  }

  tlv::support::BoxLauncher& Start(const std::vector<std::string>& knobs) {
    const std::string link = dir_.path() + "/box" + std::to_string(boxes_.size() + 1);
    boxes_.push_back(std::make_unique<tlv::support::BoxLauncher>(TALVO_BOX_BIN));
    boxes_.back()->set_link(link);
    EXPECT_EQ(boxes_.back()->Start(knobs, ""), "") << link;  // the settings are the test's to write
    return *boxes_.back();
  }
  std::string List() const {
    std::string s;
    for (const auto& b : boxes_) s += (s.empty() ? "" : ",") + b->link();
    return s;
  }
  void Settings(const std::string& text) { std::ofstream(Ini(), std::ios::binary) << text; }
  std::string Ini() const { return config_ + "/talvo/TALVO.INI"; }

  // Runs the tool with this test's settings folder; the wall time in *ms.
  Ran Tool(const std::vector<std::string>& args, long long* ms = nullptr, RunOptions o = {}) {
    o.env.push_back("XDG_CONFIG_HOME=" + config_);
    const auto t0 = Clock::now();
    Ran r = cli_test::Talvo(args, o);
    if (ms) *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    return r;
  }
  static JsonValue Parse(const Ran& r) {
    JsonValue doc;
    std::string why;
    EXPECT_TRUE(cli_test::ParseJson(r.out, &doc, &why)) << why << "\n" << r.out << r.err;
    return doc;
  }

  TempDir dir_;
  std::string config_, script_;
  std::vector<std::unique_ptr<tlv::support::BoxLauncher>> boxes_;
};

// ---- COM5 to COM9 through the library on Linux ------------------------------

TEST_F(Boxes, AStoredCOM7IsUsedAndSetComSettingsReachesCOM9) {
  tlv::support::BoxLauncher& on7 = Start({});
  const std::string log9 = dir_.path() + "/box9.log";
  tlv::support::BoxLauncher& on9 = Start({"--log", log9});
  const std::string ini =
      "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM7\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\n"
      "Baudrate=19200\r\n[Ports]\r\nCOM7=" +
      on7.link() + "\r\nCOM9=" + on9.link() + "\r\n";
  Settings(ini);
  Ran r = Tool({"--no-progress", "info"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("COM7 at 19200 baud"), std::string::npos) << r.out;
  EXPECT_EQ(cli_test::ReadFile(log9), "");  // nothing went to COM9

  const std::string moves = dir_.File("moves.txt", "SetComSettings COM9,9600 0\nGetComSettings\nGetSystemStatus\n");
  r = Tool({"--no-progress", "run", moves});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("COM9,9600"), std::string::npos) << r.out;
  EXPECT_NE(cli_test::ReadFile(log9), "");    // COM9's box was talked to
  EXPECT_EQ(cli_test::ReadFile(Ini()), ini);  // without persist the file stays

  // The settings verb on COM9, which failed with a bare 217 before.
  r = Tool({"--no-progress", "settings", "--port", "COM9", "--persist"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(cli_test::ReadFile(Ini()).find("COMPort=COM9\r\n"), std::string::npos);
}

TEST_F(Boxes, NamesBeyondTheRangeAreRefusedWithWhatIsAccepted) {
  tlv::support::BoxLauncher& box = Start({});
  Settings("[Settings]\r\nCOMPort=COM1\r\n[Ports]\r\nCOM1=" + box.link() + "\r\n");
  for (const char* bad : {"COM10,9600", "COM0,9600", "COMA,9600", "COM,9600"}) {
    const Ran r = Tool({"--no-progress", "set", "ComSettings", bad, "0"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("failed with error " + std::to_string(TALVO_ERR_BAD_ARGUMENT)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a port COM1 to COM9 (exactly four characters)"), std::string::npos) << r.err;
  }
}

// ---- the runner --------------------------------------------------------------

TEST_F(Boxes, EightBoxesPassInTheTimeOfOne) {
  Start(kSlow);
  long long one_ms = 0;
  Ran r = Tool({"--json", "run", "--boxes", List(), script_}, &one_ms);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  JsonValue doc = Parse(r);
  ASSERT_EQ(doc["boxes"].size(), 1u);
  EXPECT_TRUE(doc["boxes"][0]["passed"].boolean);
  EXPECT_GT(one_ms, 500);  // the script takes its time on a box

  for (int i = 1; i < 8; ++i) Start(kSlow);
  long long eight_ms = 0;
  r = Tool({"--json", "run", "--boxes", List(), script_}, &eight_ms);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  doc = Parse(r);
  ASSERT_EQ(doc["boxes"].size(), 8u);
  EXPECT_EQ(doc["passed"].Int(), 8);
  EXPECT_EQ(doc["failed"].Int(), 0);
  for (std::size_t i = 0; i < 8; ++i) {
    const JsonValue& b = doc["boxes"][i];
    EXPECT_TRUE(b["passed"].boolean) << i;
    EXPECT_EQ(b["steps"].Int(), kSteps) << i;
    EXPECT_EQ(b["device"].string, boxes_[i]->link());
    EXPECT_EQ(b["port"].string, "COM1");
  }
  // Side by side, not one after the other (eight in a row would take 8x).
  EXPECT_LT(eight_ms, one_ms * 3 / 2 + 300) << "one box " << one_ms << " ms, eight " << eight_ms << " ms";

  // The table of the same run.
  r = Tool({"--no-progress", "run", "--boxes", List(), script_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("8 boxes: 8 passed, 0 failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(boxes_[7]->link()), std::string::npos) << r.out;
}

// A line of boxes larger than the soft limit of open files allows when each
// box costs the runner two descriptors: the runner raises the soft limit to
// the hard one and needs one a box; where the hard limit itself is reached,
// the boxes that could not start say which limit it was.
TEST_F(Boxes, ALineOfBoxesBeyondTheSoftLimitOfOpenFilesRuns) {
  constexpr int kBoxes = 30;
  for (int i = 0; i < kBoxes; ++i) Start(kSlow);
  RunOptions soft;
  soft.open_files_soft = 48;  // fewer than two a box, more than one
  Ran r = Tool({"--json", "run", "--boxes", List(), script_}, nullptr, soft);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  JsonValue doc = Parse(r);
  EXPECT_EQ(doc["passed"].Int(), kBoxes);
  EXPECT_EQ(doc["failed"].Int(), 0);

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to test memory),
  // which a process at its hard limit does not have: they then report
  // faults that are not there.
  GTEST_SKIP() << "the hard limit of open files is not tried under the sanitizers";
#endif
  RunOptions hard;
  hard.open_files_soft = hard.open_files_hard = 20;  // not even one a box
  r = Tool({"--json", "run", "--boxes", List(), script_}, nullptr, hard);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  doc = Parse(r);
  EXPECT_GT(doc["passed"].Int(), 0);  // those that could start ran
  EXPECT_GT(doc["failed"].Int(), 0);
  bool said = false;
  for (std::size_t i = 0; i < doc["boxes"].size(); ++i) {
    const JsonValue& b = doc["boxes"][i];
    if (b["passed"].boolean) continue;
    const std::string cause = b["failure"]["cause"].string;
    EXPECT_NE(cause.find("may have 20 files open at once"), std::string::npos) << cause;
    said = true;
  }
  EXPECT_TRUE(said);
}

TEST_F(Boxes, EachFailingBoxHasItsOwnCauseAndTheOthersDoNotWait) {
  Start(kSlow);
  long long one_ms = 0;
  ASSERT_EQ(Tool({"--json", "run", "--boxes", List(), script_}, &one_ms).status, 0);

  for (int i = 1; i < 8; ++i) {
    if (i == 2)
      Start(With(kSlow, kRefuses));
    else if (i == 4)
      Start(With(kSlow, {"--silent-from", "9"}));  // stops answering mid-script
    else
      Start(kSlow);
  }
  // Box 7's device vanishes while the script runs.
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(one_ms / 2));
    boxes_[6]->Stop();
  });
  long long ms = 0;
  const Ran r = Tool({"--json", "run", "--boxes", List(), script_}, &ms);
  unplug.join();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const JsonValue doc = Parse(r);
  ASSERT_EQ(doc["boxes"].size(), 8u) << r.out;
  EXPECT_EQ(doc["passed"].Int(), 5) << r.out;
  EXPECT_EQ(doc["failed"].Int(), 3) << r.out;

  const JsonValue& refused = doc["boxes"][2];
  EXPECT_FALSE(refused["passed"].boolean);
  EXPECT_EQ(refused["failure"]["code"].Int(), kBoxRefusal) << r.out;
  EXPECT_EQ(refused["failure"]["line"].Int(), 2);
  EXPECT_EQ(refused["failure"]["call"].string, "SetOutputVoltage 200");
  EXPECT_EQ(refused["failure"]["export"].string, "SetOutputVoltage");

  const JsonValue& silent = doc["boxes"][4];
  EXPECT_FALSE(silent["passed"].boolean);
  EXPECT_EQ(silent["failure"]["code"].Int(), TALVO_ERR_NO_REPLY) << r.out;
  EXPECT_GE(silent["failure"]["line"].Int(), 1);
  EXPECT_EQ(silent["failure"]["kind"].string, "failed");

  const JsonValue& gone = doc["boxes"][6];
  EXPECT_FALSE(gone["passed"].boolean);
  EXPECT_EQ(gone["failure"]["kind"].string, "failed") << r.out;
  EXPECT_GE(gone["failure"]["line"].Int(), 1) << r.out;  // it had come some way
  EXPECT_NE(gone["failure"]["code"].Int(), kBoxRefusal);
  EXPECT_NE(gone["failure"]["cause"].string, silent["failure"]["cause"].string);

  for (std::size_t i : {0u, 1u, 3u, 5u, 7u}) {
    const JsonValue& b = doc["boxes"][i];
    EXPECT_TRUE(b["passed"].boolean) << i << r.out;
    // No passing box waited for a failing one.
    EXPECT_LT(b["ms"].Int(), one_ms * 3 / 2 + 300) << i << ": one box alone took " << one_ms << " ms";
  }
  EXPECT_LT(ms, one_ms * 3 / 2 + 800) << "one box alone took " << one_ms << " ms";
}

TEST_F(Boxes, ABoxThatHangsIsStoppedAfterTheStepTimeOut) {
  Start({});
  // StartIICWrite waits up to 2 s for its answer, which comes after 1.8 s.
  Start({"--target", "141", "--extra-delay-ms", "1800"});
  const std::string script = dir_.File("iic.txt", "GetSystemStatus\nStartIICWrite 1 2\n");
  long long ms = 0;
  const Ran r = Tool({"--json", "run", "--boxes", List(), "--timeout", "1", script}, &ms);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const JsonValue doc = Parse(r);
  ASSERT_EQ(doc["boxes"].size(), 2u);
  EXPECT_TRUE(doc["boxes"][0]["passed"].boolean) << r.out;
  const JsonValue& hung = doc["boxes"][1]["failure"];
  EXPECT_EQ(hung["kind"].string, "hung") << r.out;
  EXPECT_EQ(hung["line"].Int(), 2);
  EXPECT_EQ(hung["call"].string, "StartIICWrite 1 2");
  EXPECT_LT(ms, 1700) << "the runner waited for the hanging box";
}

TEST_F(Boxes, EveryBoxHasSettingsOfItsOwnAndTheUsersStayUntouched) {
  tlv::support::BoxLauncher& a = Start({});
  tlv::support::BoxLauncher& b = Start({});
  // COM names of the user's [Ports]; the user's own port is another one.
  const std::string ini =
      "[Settings]\r\nCOMPort=COM2\r\nBaudrate=9600\r\n[Ports]\r\nCOM5=" + a.link() + "\r\nCOM9=" + b.link() + "\r\n";
  Settings(ini);
  const Ran r = Tool({"--json", "run", "--boxes", "COM5,com9", script_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const JsonValue doc = Parse(r);
  ASSERT_EQ(doc["boxes"].size(), 2u);
  EXPECT_EQ(doc["boxes"][0]["port"].string, "COM5");
  EXPECT_EQ(doc["boxes"][0]["device"].string, a.link());
  EXPECT_EQ(doc["boxes"][1]["port"].string, "COM9");
  EXPECT_EQ(doc["boxes"][1]["device"].string, b.link());
  EXPECT_EQ(cli_test::ReadFile(Ini()), ini);
}

TEST_F(Boxes, CaptureGivesEveryBoxAFileOfItsOwn) {
  Start({});
  Start(kRefuses);
  const std::string captures = dir_.path() + "/captures";
  Ran r = Tool({"--json", "--capture", captures, "run", "--boxes", List(), script_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const JsonValue doc = Parse(r);
  ASSERT_EQ(doc["boxes"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string file = captures + "/box" + std::to_string(i + 1) + ".jsonl";
    EXPECT_EQ(doc["boxes"][i]["capture"].string, file);
    EXPECT_NE(cli_test::ReadFile(file), "") << file;
  }
  // Each capture holds its own box's traffic: the refusal is in box 2's only.
  const std::string refusal = "<< refused: box error " + std::to_string(kBoxRefusal);
  r = Tool({"trace", captures + "/box2.jsonl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find(boxes_[1]->link()), std::string::npos);  // opened its own box's device
  r = Tool({"trace", captures + "/box1.jsonl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(refusal), std::string::npos);
  EXPECT_NE(r.out.find(boxes_[0]->link()), std::string::npos);
  // A file where the folder should be is refused before any box starts.
  const std::string file = dir_.File("not-a-folder", "x");
  r = Tool({"--capture", file, "run", "--boxes", List(), script_});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("names a folder"), std::string::npos) << r.err;
}

TEST_F(Boxes, ListsThatCannotBeRunAreRefusedBeforeAnyBoxStarts) {
  tlv::support::BoxLauncher& a = Start({});
  const struct {
    std::string list;
    const char* said;
  } cases[] = {
      {"COM10", "COM10 is out of the library's reach: it opens COM1 to COM9"},
      {"COM0", "COM0 is out of the library's reach"},
      {a.link() + "," + a.link(), "is in the list twice"},
      {a.link() + "," + dir_.path() + "/./" + a.link().substr(a.link().rfind('/') + 1), "is in the list twice"},
      {a.link() + ",", "an empty item"},
  };
  for (const auto& c : cases) {
    const Ran r = Tool({"run", "--boxes", c.list, script_});
    EXPECT_EQ(r.status, 2) << c.list;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.list;
  }
  const std::string bad = dir_.File("bad.txt", "GetSystemStatus\nNoSuchExport 1\n");
  const Ran r = Tool({"run", "--boxes", a.link(), bad});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad.txt:2: no export is called NoSuchExport"), std::string::npos) << r.err;
}

TEST_F(Boxes, AnInterruptStopsEveryBoxReportsThemAndCleansUp) {
  // Every answer 150 ms late: the script would take about two seconds.
  Start({"--extra-delay-ms", "150"});
  Start({"--extra-delay-ms", "150"});
  const std::string tmp = dir_.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::string> argv = {TALVO_BIN, "--json", "run", "--boxes", List(), script_};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text = {"XDG_CONFIG_HOME=" + config_, "TMPDIR=" + tmp, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  ASSERT_EQ(kill(pid, SIGINT), 0);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));  // at once, not after the script
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  JsonValue doc;
  std::string why;
  ASSERT_TRUE(cli_test::ParseJson(text, &doc, &why)) << why << text;
  ASSERT_EQ(doc["boxes"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(doc["boxes"][i]["passed"].boolean);
    EXPECT_EQ(doc["boxes"][i]["failure"]["kind"].string, "stopped") << text;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the boxes' settings folder was left behind";
}

TEST_F(Boxes, OnATerminalALineForEachBoxShowsItsStep) {
  Start(kSlow);
  Start(With(kSlow, kRefuses));
  RunOptions o;
  o.stderr_on_tty = true;
  const Ran r = Tool({"run", "--boxes", List(), script_}, nullptr, o);
  EXPECT_EQ(r.status, 1) << r.out << r.tty;
  EXPECT_NE(r.tty.find("box 1"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("box 2"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("line 1: GetSystemStatus"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("[####################]  11/11"), std::string::npos) << r.tty;  // box 1 at the end
  EXPECT_NE(r.tty.find("FAILED"), std::string::npos) << r.tty;
  // The table on standard output names the failed step, its code and text.
  EXPECT_NE(r.out.find("FAILED: failed at line 2 SetOutputVoltage 200: error " + std::to_string(kBoxRefusal)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("2 boxes: 1 passed, 1 failed"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace boxes_test
