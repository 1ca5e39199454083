// The capture, end to end: the real library on the emulator, switched on by
// TALVO_CAPTURE or talvo --capture; the trace of the file, its replay as
// the box, and what is refused.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../cli/json_reader.h"
#include "../cli/tool_runner.h"

using namespace cli_test;

namespace {

// Run options with one extra environment entry, written NAME=value. The tests use it to name the
// capture's target through TALVO_CAPTURE, where Captured passes --capture instead. The two ways
// differ on a target that cannot be made: named by the environment it costs one message and the
// run still ends with status 0.
RunOptions WithEnv(const std::string& e) {
  RunOptions o;
  o.env = {e};
  return o;
}

// A login that has to find the box's rate (the box listens at 1200), then
// a setting, a reading and a refusal the script goes on after.
const char kScript[] =
    "SetProgrammableVoltageSupply 125\n"
    "SetEnableProgVoltageSupply 1\n"
    "GetMeasuredIOVoltageValue\n"
    "GetSystemStatus\n";

// Parses each line on its own. A line that does not parse fails the test but still adds a value,
// so an index into the result stays the line's place in the file.
std::vector<JsonValue> Records(const std::string& path) {
  std::vector<JsonValue> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    JsonValue v;
    std::string why;
    EXPECT_TRUE(ParseJson(line, &v, &why)) << why << ": " << line;
    out.push_back(v);
  }
  return out;
}

// Takes two digits at a time, so "4B7D" gives 0x4B, 0x7D. An odd last digit is dropped and an
// empty text gives no bytes; std::stoi throws on a pair that does not begin with a hexadecimal
// digit.
std::vector<unsigned char> Bytes(const std::string& hex) {
  std::vector<unsigned char> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Runs kScript against an emulated box at 1200 baud and returns the path of the capture. The name
// must be new in dir, because without --capture-append an existing file is refused. The options in
// extra go in before "run", ahead of the command and its script.
std::string Captured(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra = {}) {
  const std::string script = dir.File("script.txt", kScript);
  const std::string cap = dir.path() + "/" + name;
  std::vector<std::string> args = {"--emulate", "--emulate-rate", "1200", "--capture", cap};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"run", script});
  const Ran r = Talvo(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return cap;
}

// std::system returns a wait status, not an exit code, so it is taken apart here. A shell ended by
// a signal gives 128, which no caller expects. The command reaches the shell as it stands, so
// quoting is up to the caller.
int Shell(const std::string& command) {
  const int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string BoxBin() { return std::filesystem::path(TALVO_BIN).parent_path() / "talvo-box"; }

}  // namespace

// One pass over the records in file order checks their times against each other and gathers the
// bytes written, the bytes read, the outer calls and the line rates. What the script should have
// caused is then looked up in those four lists.
TEST(Capture, HoldsEveryFrameAndReplyWithWireConsistentTimes) {
  TempDir dir;
  const std::string cap = Captured(dir, "session.jsonl");
  struct stat st {};
  ASSERT_EQ(stat(cap.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<JsonValue> recs = Records(cap);
  ASSERT_GT(recs.size(), 10u);
  EXPECT_EQ(recs[0]["type"].string, "start");
  EXPECT_EQ(recs[0]["library"].string, "2.25");
  EXPECT_GT(recs[0]["pid"].Int(), 0);

  std::vector<unsigned char> out, in;
  std::vector<std::string> exports;
  std::vector<long long> rates;
  // The -1 values mean that no write has been seen yet. The rate comes from the latest line
  // record, and one has to come before the first write, whose wire time is divided by it.
  long long rate = 0, last_write_t = -1, last_wire_us = 0, last_write_end = -1;
  long long prev_done = 0;
  for (const JsonValue& r : recs) {
    EXPECT_EQ(r["v"].Int(), 1);
    const std::string type = r["type"].string;
    const long long t = r["t"].Int();
    // A record without an "end" stands for a moment, so its start counts as its end too.
    const long long done = r.Has("end") ? r["end"].Int() : t;
    // Starts may go backwards: a call's record is written when the call returns, after the records
    // of its frames, though the call began before them. Only the ends never decrease.
    EXPECT_GE(done, prev_done) << "records are written in the order they ended";
    prev_done = done;
    if (type == "line") {
      // Only a change of rate is added, so setting the line again at the same rate leaves the list
      // as it is.
      if (rates.empty() || rates.back() != r["rate"].Int()) rates.push_back(r["rate"].Int());
      rate = r["rate"].Int();
    } else if (type == "write") {
      const std::vector<unsigned char> b = Bytes(r["data"].string);
      EXPECT_EQ(b.size(), static_cast<size_t>(r["n"].Int()));
      // A frame cannot start before the one before it has been on the wire.
      if (last_write_t >= 0) {
        EXPECT_GE(t - last_write_t, last_wire_us) << "write at " << t;
      }
      last_write_t = t;
      last_write_end = r["end"].Int();
      // Ten bits a byte on the line, start and stop bit included, in microseconds: two bytes at
      // 1200 baud take 2 * 10,000,000 / 1200 = 16666. The division rounds down, so the check on
      // the next write never asks for more than the true wire time.
      last_wire_us = static_cast<long long>(b.size()) * 10'000'000 / rate;
      out.insert(out.end(), b.begin(), b.end());
    } else if (type == "read") {
      // A reply byte comes after its frame went out.
      ASSERT_GE(last_write_t, 0);
      // Measured from the end of the write call, not from its start as the spacing of the frames
      // is.
      EXPECT_GE(t, last_write_end);
      const std::vector<unsigned char> b = Bytes(r["data"].string);
      in.insert(in.end(), b.begin(), b.end());
    } else if (type == "export") {
      EXPECT_LE(t, r["end"].Int());
      // Calls marked as nested are left out; otherwise the first and last entries need not be the
      // script's own Login and Logout.
      if (!r.Has("nested")) {
        std::string e = r["name"].string;
        e += '=';
        e += std::to_string(r["result"].Int());
        exports.push_back(e);
      }
    }
  }
  // Every frame of the script, in order, and its replies.
  auto find = [](const std::vector<unsigned char>& hay, std::vector<unsigned char> needle, size_t from) {
    // Returns the place just past the match, so the next search can go on from there. In A5 A5 A6
    // 00 A6, looking for A5 A5 from 0 gives 2. The needle's size is added to i, not taken from the
    // size of hay, which would wrap around when hay is the shorter one.
    for (size_t i = from; i + needle.size() <= hay.size(); ++i)
      if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) return i + needle.size();
    return std::string::npos;
  };
  size_t at = 0;
  // The third frame is the script's setting: 7D is 125, and C8 is the sum of 4B and 7D.
  for (auto frame :
       std::vector<std::vector<unsigned char>>{{0xA5, 0xA5}, {0xA6, 0x00, 0xA6}, {0x4B, 0x7D, 0xC8}, {0x20, 0x20}}) {
    // Each search starts where the last match ended, which enforces the order; other bytes, such
    // as those of the rate search, may lie between.
    at = find(out, frame, at);
    ASSERT_NE(at, std::string::npos);
  }
  EXPECT_NE(find(in, {0x44, 0x00, 0x00, 0x00, 0x44}, 0), std::string::npos);  // the reading's reply
  EXPECT_EQ(exports.front(), "Login=1");
  EXPECT_NE(std::find(exports.begin(), exports.end(), "SetProgrammableVoltageSupply=1"), exports.end());
  EXPECT_NE(std::find(exports.begin(), exports.end(), "GetSystemStatus=1"), exports.end());
  EXPECT_EQ(exports.back(), "Logout=1");
  // The rate search: from 19200 down to the box's 1200, then up again.
  ASSERT_GE(rates.size(), 3u);
  EXPECT_EQ(rates[0], 19200);
  EXPECT_NE(std::find(rates.begin(), rates.end(), 1200), rates.end());
  EXPECT_EQ(rates.back(), 19200);
}

TEST(Capture, TraceDecodesEachCallAndSummarizes) {
  TempDir dir;
  const std::string cap = Captured(dir, "t.jsonl");
  const Ran text = Talvo({"trace", cap});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("ms  Login 1 -> 1"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(">> SetProgrammableVoltageSupply 125"), std::string::npos);
  EXPECT_NE(text.out.find("rate change to 1200 baud"), std::string::npos);
  // The probe at 19200 baud that the box at 1200 does not answer is part of the login.
  EXPECT_NE(text.out.find("-- time-out: nothing came in 200 ms (as the protocol waits)"), std::string::npos);
  const Ran json = Talvo({"trace", "--json", cap});
  ASSERT_EQ(json.status, 0);
  JsonValue doc;
  std::string why;
  ASSERT_TRUE(ParseJson(json.out, &doc, &why)) << why;
  bool reading = false;
  for (const auto& c : doc["calls"].items) {
    if (c["name"].string != "GetMeasuredIOVoltageValue") continue;
    reading = true;
    ASSERT_GE(c["events"].size(), 2u);
    // Points into doc, which outlives it. With several replies in the call, the last one is kept.
    const JsonValue* reply = nullptr;
    for (const auto& e : c["events"].items)
      if (e["kind"].string == "reply") reply = &e;
    ASSERT_NE(reply, nullptr);
    EXPECT_GT((*reply)["replyUs"].Int(), 0);
    // Both sides are in microseconds: a reply cannot take longer than the call that waited for it.
    EXPECT_LE((*reply)["replyUs"].Int(), c["end"].Int() - c["t"].Int());
  }
  EXPECT_TRUE(reading);
  bool login_row = false;
  for (const auto& r : doc["summary"].items)
    if (r["export"].string == "Login") {
      login_row = true;
      EXPECT_EQ(r["calls"].Int(), 1);
      EXPECT_GE(r["worstReplyUs"].Int(), r["medianReplyUs"].Int());
    }
  EXPECT_TRUE(login_row);
}

// The trace without its times: each call and the bytes of its frames and replies.
std::string Untimed(const std::string& json) {
  JsonValue doc;
  std::string why;
  // The parser's reason is returned as the text, so a failed comparison shows it.
  if (!ParseJson(json, &doc, &why)) return "not JSON: " + why;
  std::string s;
  for (const auto& c : doc["calls"].items) {
    s += c["text"].string;
    s += '\n';
    for (const auto& e : c["events"].items) {
      if (e["kind"].string != "frame" && e["kind"].string != "reply") continue;
      // The bytes come out in decimal: the frame 4B 7D C8 becomes "  frame 75 125 200".
      s += "  ";
      s += e["kind"].string;
      for (const auto& b : e["bytes"].items) {
        s += ' ';
        s += std::to_string(b.Int());
      }
      s += "\n";
    }
  }
  return s;
}

// Replays one capture three ways: with the same script at full speed, with the same script at half
// speed, and with a script whose setting differs.
TEST(Capture, ReplayGivesTheSameSessionAndReportsTheFirstDifference) {
  TempDir dir;
  const std::string cap = Captured(dir, "orig.jsonl");
  // Captured returns only the capture's path, so the same script is written again to have its path
  // here.
  const std::string script = dir.File("script.txt", kScript);
  const std::string again = dir.path() + "/again.jsonl";
  const Ran same = Talvo({"--emulate-replay", cap, "--capture", again, "run", script});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(Untimed(Talvo({"trace", "--json", again}).out), Untimed(Talvo({"trace", "--json", cap}).out));

  // At half speed every recorded delay doubles.
  auto median = [](const std::string& json, const std::string& name) {
    JsonValue doc;
    std::string why;
    if (!ParseJson(json, &doc, &why)) return -1LL;
    for (const auto& row : doc["summary"].items)
      if (row["export"].string == name) return row["medianReplyUs"].Int();
    return -1LL;
  };
  const std::string slow = dir.path() + "/slow.jsonl";
  ASSERT_EQ(Talvo({"--emulate-replay", cap, "--emulate-replay-speed", "0.5", "--capture", slow, "run", script}).status,
            0);
  const long long at_1 = median(Talvo({"trace", "--json", cap}).out, "SetProgrammableVoltageSupply");
  const long long at_half = median(Talvo({"trace", "--json", slow}).out, "SetProgrammableVoltageSupply");
  ASSERT_GT(at_1, 0);
  // Asks for one and a half times, not the full double: a median of 10000 us must become at least
  // 15000.
  EXPECT_GE(at_half, at_1 * 3 / 2) << at_1 << " us at speed 1";

  const std::string other = dir.File("other.txt", "SetProgrammableVoltageSupply 126\n");
  const Ran differs = Talvo({"--emulate-replay", cap, "run", other});
  EXPECT_NE(differs.status, 0);
  EXPECT_NE(differs.err.find("differs from the capture"), std::string::npos) << differs.err;
  // 126 is 7E, and the last byte, being a sum, moves with it from C8 to C9.
  EXPECT_NE(differs.err.find("expected 4B 7D C8, came 4B 7E C9"), std::string::npos) << differs.err;
}

// The trace and the box must both refuse each file with status 3, and the trace must also name the
// reason.
TEST(Capture, BadFilesEndTraceAndReplayWithStatus3) {
  TempDir dir;
  const std::string good = ReadFile(Captured(dir, "good.jsonl"));
  // The offsets at which the second, third and fourth lines begin, each just past a newline.
  const size_t second = good.find('\n') + 1, third = good.find('\n', second) + 1, fourth = good.find('\n', third) + 1;
  // Two records swapped: the later one's end comes first.
  std::string reordered = good.substr(0, second) + good.substr(third, fourth - third) +
                          good.substr(second, third - second) + good.substr(fourth);
  // The length is given because the text holds zero bytes, at the first of which a plain literal
  // would end. The literal is split after \x7f because E is a hexadecimal digit and would be read
  // as part of the escape.
  std::string binary(
      "\x7f"
      "ELF\0\0\x01\x02\xff\xfe\n",
      11);
  struct Case {
    const char* name;
    std::string content;
    const char* says;
  } cases[] = {
      {"cut", good.substr(0, good.size() / 2), "line"},
      {"reordered", reordered, "out of order"},
      {"binary", binary, "not a capture record"},
      {"empty", "", "empty"},
      {"no-start", good.substr(second), "does not begin"},
      {"version", "{\"v\":9,\"type\":\"start\",\"t\":0}\n", "format version 9"},
      {"bad-hex", "{\"v\":1,\"type\":\"start\",\"t\":0}\n{\"v\":1,\"type\":\"write\",\"t\":1,\"data\":\"A5G\"}\n",
       "hexadecimal"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string(c.name) + ".jsonl", c.content);
    const Ran r = Talvo({"trace", path});
    EXPECT_EQ(r.status, 3) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(Shell(BoxBin() + " --link " + dir.path() + "/L --replay " + path + " 2>/dev/null"), 3) << c.name;
  }
  // Huge: a sparse file past the limit is refused without being read.
  const std::string huge = dir.path() + "/huge.jsonl";
  // Grows the file to 300 MiB. Its beginning is still a good capture, so the size is what has to
  // get it refused.
  std::filesystem::resize_file(dir.File("huge.jsonl", good), 300ull << 20);
  const Ran r = Talvo({"trace", huge});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
  EXPECT_EQ(Shell(BoxBin() + " --link " + dir.path() + "/L --replay " + huge + " 2>/dev/null"), 3);
}

TEST(Capture, RefusedTargetsGiveOneMessageAndTheCallsGoOn) {
  TempDir dir;
  const std::string script = dir.File("s.txt", "GetSystemStatus\n");
  const std::string victim = dir.File("victim", "keep");
  // The link leads to a file that exists, so a capture that followed it would change "keep", which
  // is read back at the end.
  ASSERT_EQ(symlink(victim.c_str(), (dir.path() + "/link.jsonl").c_str()), 0);
  dir.File("exists.jsonl", "old");
  struct Case {
    std::string target;
    const char* says;
  } cases[] = {
      {dir.path() + "/link.jsonl", "symbolic link"},
      {dir.path() + "/exists.jsonl", "exists"},
      {dir.path() + "/no-such-folder/x.jsonl", "No such file"},
      {"/dev/full", "exists"},
      // A folder no one may create files in (sysfs: not even the superuser).
      {"/sys", "Permission denied"},
  };
  for (const Case& c : cases) {
    const Ran r = Talvo({"--emulate", "run", script}, WithEnv("TALVO_CAPTURE=" + c.target));
    EXPECT_EQ(r.status, 0) << c.target << ": " << r.err;
    EXPECT_NE(r.out.find("GetSystemStatus"), std::string::npos);
    size_t n = 0;
    // Counts the messages by their prefix, searching again from one past each hit. More than one
    // would mean that the refusal is repeated while the calls go on.
    for (size_t p = r.err.find("capture:"); p != std::string::npos; p = r.err.find("capture:", p + 1)) ++n;
    EXPECT_EQ(n, 1u) << c.target << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.target << ": " << r.err;
  }
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(ReadFile(dir.path() + "/exists.jsonl"), "old");
}

TEST(Capture, AppendAddsASecondProcessAndAFolderGetsOneFileEach) {
  TempDir dir;
  const std::string cap = Captured(dir, "both.jsonl");
  const std::string script = dir.File("s.txt", "GetSystemStatus\n");
  const Ran again = Talvo({"--emulate", "--capture", cap, "--capture-append", "run", script});
  ASSERT_EQ(again.status, 0) << again.err;
  const Ran json = Talvo({"trace", "--json", cap});
  ASSERT_EQ(json.status, 0) << json.err;
  JsonValue doc;
  std::string why;
  ASSERT_TRUE(ParseJson(json.out, &doc, &why));
  // Each run is a process of its own, and the trace must keep them apart though they share a file.
  EXPECT_EQ(doc["processes"].size(), 2u);

  const std::string folder = dir.path() + "/captures";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(Talvo({"--emulate", "run", script}, WithEnv("TALVO_CAPTURE=" + folder)).status, 0);
  ASSERT_EQ(Talvo({"--emulate", "run", script}, WithEnv("TALVO_CAPTURE=" + folder)).status, 0);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".jsonl");
    // Each file must be a complete capture by itself, with its own start record, or the trace
    // would refuse it.
    EXPECT_EQ(Talvo({"trace", e.path().string()}).status, 0);
  }
  EXPECT_EQ(files, 2);
}

// The superuser may write into any folder: run by it, the tool runs as
// nobody, in a folder of nobody's that holds a locked folder of root's.
TEST(Capture, AFolderWithoutWritePermissionIsRefused) {
  TempDir dir;
  // Looked up only when the test runs as the superuser; otherwise the pointer stays null and is
  // not used.
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0) {
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string folder = dir.path() + "/locked";
  // Made after the chown above, so under the superuser it belongs to root, and mode 0500 gives
  // nobody no access at all. Under an ordinary user the owner is the one who lacks the write
  // permission.
  std::filesystem::create_directory(folder);
  chmod(folder.c_str(), 0500);
  const std::string script = dir.File("s.txt", "GetSystemStatus\n");
  RunOptions o = WithEnv("TALVO_CAPTURE=" + folder);
  o.user = "nobody";
  const Ran r = Talvo({"--emulate", "run", script}, o);
  chmod(folder.c_str(), 0700);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// A disk that fills while the capture is written (a file size limit stands
// in for it): one message, the capture stops, the calls go on.
TEST(Capture, AFullDiskStopsTheCaptureWithOneMessage) {
  TempDir dir;
  const std::string script = dir.File("s.txt", "SetProgrammableVoltageSupply 125\nGetMeasuredIOVoltageValue\n");
  const std::string cap = dir.path() + "/full.jsonl";
  const std::string err = dir.path() + "/err.txt", out = dir.path() + "/out.txt";
  // Bash gets the three paths as $0, $1 and $2. Its ulimit -f counts blocks of 1024 bytes.
  // Ignoring XFSZ, which lasts through exec, makes a write past the limit fail with an error;
  // otherwise the signal would end the tool. The limit holds for each file the tool writes, so its
  // redirected output must stay under 4 KiB too.
  const std::string talvo = TALVO_BIN;
  // 4 KiB: the login's records fit (about 3.4 KiB), the rest does not.
  const int status = Shell(
      "bash -c 'ulimit -f 4; trap \"\" XFSZ; exec \"$0\" --emulate --emulate-rate 1200 "
      "--capture \"$1\" run \"$2\"' " +
      talvo + " " + cap + " " + script + " >" + out + " 2>" + err);
  EXPECT_EQ(status, 0) << ReadFile(err);
  EXPECT_NE(ReadFile(out).find("GetMeasuredIOVoltageValue"), std::string::npos);
  const std::string e = ReadFile(err);
  size_t n = 0;
  for (size_t p = e.find("capture:"); p != std::string::npos; p = e.find("capture:", p + 1)) ++n;
  EXPECT_EQ(n, 1u) << e;
  EXPECT_NE(e.find("writing failed"), std::string::npos) << e;
  // What was written before is whole records.
  const std::string written = ReadFile(cap);
  // Four blocks of 1024 bytes.
  EXPECT_LE(written.size(), 4096u);
  // A call's record is written when it returns, so finding this one shows that the whole login
  // fitted.
  EXPECT_NE(written.find("\"name\":\"Login\""), std::string::npos);
  ASSERT_FALSE(written.empty());
  // A record cut by the limit would leave the file without a newline at its end.
  EXPECT_EQ(written.back(), '\n');
  EXPECT_EQ(Talvo({"trace", cap}).status, 0);
}
