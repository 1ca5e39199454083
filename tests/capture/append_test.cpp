// Appending to a capture: several processes on one file at once, the
// files appending refuses (another user's, one others may use, a FIFO), the
// reader on interleaved sections, and the folder `run --boxes` makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../cli/json_reader.h"
#include "../cli/tool_runner.h"

using namespace cli_test;

namespace {

RunOptions New(const std::string& target) {
  RunOptions o;
  o.env = {"TALVO_CAPTURE=" + target};
  return o;
}

RunOptions Appending(const std::string& target) {
  RunOptions o;
  o.env = {"TALVO_CAPTURE=" + target, "TALVO_CAPTURE_APPEND=1"};
  return o;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line + "\n");
  return out;
}

JsonValue Json(const std::string& line) {
  JsonValue v;
  std::string why;
  EXPECT_TRUE(ParseJson(line, &v, &why)) << why << ": " << line;
  return v;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The export records of each process in a capture file, by the pid of the
// section they are in (its "start", or the "part" that goes on with it);
// *turns: how often the file went from one process's records to another's.
std::map<long long, size_t> ExportsByPid(const std::string& text, size_t* turns = nullptr) {
  std::map<long long, size_t> n;
  long long pid = -1;
  size_t changes = 0;
  for (const std::string& line : Lines(text)) {
    const JsonValue r = Json(line);
    const std::string type = r["type"].string;
    if (type == "start" || type == "part") {
      if (pid != -1 && r["pid"].Int() != pid) ++changes;
      pid = r["pid"].Int();
    }
    if (type == "export") ++n[pid];
  }
  if (turns != nullptr) *turns = changes;
  return n;
}

// The calls of a trace, as "Name args -> result", in its order.
std::vector<std::string> TraceCalls(const std::string& path, size_t* processes = nullptr) {
  const Ran r = Talvo({"trace", "--json", path});
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  const JsonValue doc = Json(r.out);
  if (processes != nullptr) *processes = doc["processes"].size();
  std::vector<std::string> calls;
  for (const JsonValue& c : doc["calls"].items) calls.push_back(c["text"].string);
  return calls;
}

std::string Script(const TempDir& dir, const std::string& name, const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return dir.File(name, s);
}

}  // namespace

// Two processes append to one file at the same time, each flushing its
// records at the end of every call: every export record of both is in the
// file, and the trace reads both sections whole.
TEST(CaptureAppend, TwoProcessesAtOnceKeepEveryRecordAndTheTraceReadsBoth) {
  TempDir dir;
  const std::string script = Script(dir, "s.txt", "GetSystemStatus\n", 300);
  // One run alone: the export records and calls of one process.
  const std::string alone = dir.path() + "/alone.jsonl";
  ASSERT_EQ(Talvo({"--emulate", "run", script}, Appending(alone)).status, 0);
  const std::map<long long, size_t> one = ExportsByPid(ReadFile(alone));
  ASSERT_EQ(one.size(), 1u);
  const size_t exports = one.begin()->second;
  ASSERT_GT(exports, 300u);
  const std::vector<std::string> calls = TraceCalls(alone);

  const std::string both = dir.path() + "/both.jsonl";
  Ran a, b;
  std::thread ta([&] { a = Talvo({"--emulate", "run", script}, Appending(both)); });
  std::thread tb([&] { b = Talvo({"--emulate", "run", script}, Appending(both)); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.err.find("capture:"), std::string::npos) << a.err;
  EXPECT_EQ(b.err.find("capture:"), std::string::npos) << b.err;
  const std::string text = ReadFile(both);
  size_t turns = 0;
  const std::map<long long, size_t> two = ExportsByPid(text, &turns);
  ASSERT_EQ(two.size(), 2u) << "the sections of two processes";
  for (const auto& [pid, n] : two) EXPECT_EQ(n, exports) << "export records of process " << pid;
  // The two did write at the same time: their records take turns in the
  // file more than once.
  EXPECT_GE(turns, 2u);
  size_t processes = 0;
  const std::vector<std::string> traced = TraceCalls(both, &processes);
  EXPECT_EQ(processes, 2u);
  std::vector<std::string> twice = calls;
  twice.insert(twice.end(), calls.begin(), calls.end());
  EXPECT_EQ(traced, twice);
}

// Hand-made files of two processes' sections, cut into parts and
// interleaved as two appenders write them: the trace gives each process's
// calls as its capture alone does, or refuses a part whose section it
// cannot name.
TEST(CaptureAppend, TheReaderTakesInterleavedSections) {
  TempDir dir;
  const std::string first = dir.path() + "/a.jsonl", second = dir.path() + "/b.jsonl";
  ASSERT_EQ(Talvo({"--emulate", "run", Script(dir, "a.txt", "GetSystemStatus\n", 3)}, New(first)).status, 0);
  ASSERT_EQ(Talvo({"--emulate", "run", Script(dir, "b.txt", "GetMeasuredIOVoltageValue\n", 2)}, New(second)).status, 0);
  const std::vector<std::string> a = Lines(ReadFile(first)), b = Lines(ReadFile(second));
  ASSERT_GT(a.size(), 20u);
  ASSERT_GT(b.size(), 20u);
  auto part = [](const std::string& start, const char* t) {
    const JsonValue s = Json(start);
    return "{\"v\":1,\"type\":\"part\",\"t\":" + std::string(t) + ",\"pid\":" + std::to_string(s["pid"].Int()) +
           ",\"wall\":\"" + s["wall"].string + "\"}\n";
  };
  auto join = [](const std::vector<std::string>& l, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to && i < l.size(); ++i) s += l[i];
    return s;
  };
  const size_t ha = a.size() / 2, hb = b.size() / 3;
  // A's first half, B's first third, A's rest, B's rest: the times of A's
  // rest lie before those at the end of B's first third.
  const std::string interleaved = join(a, 0, ha) + join(b, 0, hb) + part(a[0], "999999999") + join(a, ha, a.size()) +
                                  part(b[0], "0") + join(b, hb, b.size());
  // A process that died while writing through its window left zero bytes
  // after its last record; another appended after them.
  const std::string after_zeros = join(a, 0, a.size()) + std::string(4096, '\0') + join(b, 0, b.size());
  // Nearly a whole window (1 MiB) of them: with the start record after
  // them, more than the longest line, yet the zero bytes are no part of it.
  const std::string after_a_window =
      join(a, 0, a.size()) + std::string(1024 * 1024 - 16, '\0') + join(b, 0, b.size());
  std::vector<std::string> want = TraceCalls(first);
  const std::vector<std::string> of_b = TraceCalls(second);
  want.insert(want.end(), of_b.begin(), of_b.end());
  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{
           {"interleaved", interleaved}, {"after-zeros", after_zeros}, {"after-a-window", after_a_window}}) {
    size_t processes = 0;
    EXPECT_EQ(TraceCalls(dir.File(name + ".jsonl", content), &processes), want) << name;
    EXPECT_EQ(processes, 2u) << name;
  }
  // A part that names no section above it: not a capture.
  std::string stray = part(b[0], "5");
  const std::string orphan = dir.File("orphan.jsonl", join(a, 0, ha) + stray + join(b, 1, b.size()));
  const Ran r = Talvo({"trace", orphan});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("line " + std::to_string(ha + 1) + ": a \"part\""), std::string::npos) << r.err;
}

// Appending adds to a file of the user's own that no one else may read or
// write: another user's file (made 0666 in a folder of theirs, it would
// hand them the traffic), or one that others may read or write, is refused
// with one message and left as it was, and the calls go on.
TEST(CaptureAppend, AnotherUsersFileOrOneOthersMayUseIsRefused) {
  TempDir dir;
  const std::string script = dir.File("s.txt", "GetSystemStatus\n");
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0) {
    ASSERT_NE(nobody, nullptr);
    // nobody reaches the files and the script.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  struct Case {
    std::string name;
    mode_t mode;
    bool nobodys;     // the file and its folder are nobody's (the tests run as root)
    std::string run;  // the user the tool runs as ("": the tests' own)
  };
  std::vector<Case> cases = {{"everyone.jsonl", 0666, false, ""}, {"group-reads.jsonl", 0640, false, ""},
                             {"others-write.jsonl", 0602, false, ""}};
  if (nobody != nullptr) {
    // Root appending to a file of nobody's, that no one else may use, and
    // to one that nobody made for everyone in a folder of theirs; nobody
    // appending to root's file for everyone.
    cases.push_back({"theirs/alone.jsonl", 0600, true, ""});
    cases.push_back({"theirs/everyone.jsonl", 0666, true, ""});
    cases.push_back({"roots.jsonl", 0666, false, "nobody"});
    const std::string theirs = dir.path() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name, "{\"kept\":1}\n");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.nobodys) {
      ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    RunOptions o = Appending(path);
    o.user = c.run;
    const Ran r = Talvo({"--emulate", "run", script}, o);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("GetSystemStatus"), std::string::npos) << c.name;
    EXPECT_EQ(Count(r.err, "capture:"), 1u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("another user's, or others may read or write it"), std::string::npos) << c.name << ": "
                                                                                               << r.err;
    const std::string after = ReadFile(path);
    EXPECT_TRUE(after == "{\"kept\":1}\n") << c.name << " was written: " << after.substr(0, 300);
  }
  // The user's own file of mode 0600 is appended to.
  const std::string own = dir.path() + "/own.jsonl";
  ASSERT_EQ(Talvo({"--emulate", "run", script}, Appending(own)).status, 0);
  ASSERT_EQ(Talvo({"--emulate", "run", script}, Appending(own)).status, 0);
  EXPECT_EQ(Count(ReadFile(own), "\"type\":\"start\""), 2u);
}

// A FIFO named as the capture with appending: the open does not wait for
// a reader, and with a reader nothing is written to it; the calls go on.
TEST(CaptureAppend, AFifoIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string script = dir.File("s.txt", "GetSystemStatus\n");
  const std::string fifo = dir.path() + "/fifo.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool reader : {false, true}) {
    const int rd = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (reader) {
      ASSERT_GE(rd, 0);
    }
    RunOptions o = Appending(fifo);
    o.timeout_s = 30;
    const Ran r = Talvo({"--emulate", "run", script}, o);
    EXPECT_EQ(r.status, 0) << "reader " << reader << ": " << r.err;
    EXPECT_EQ(Count(r.err, "capture:"), 1u) << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    if (reader) {
      char b[64];
      EXPECT_EQ(read(rd, b, sizeof b), 0) << "bytes were written to the FIFO";
      close(rd);
    }
  }
}

// `run --boxes` with --capture makes the captures' folder, and those above
// it that are missing, for the user alone whatever the umask.
TEST(CaptureAppend, TheBoxesCaptureFolderIsTheUsersAlone) {
  TempDir dir;
  const std::string script = dir.File("s.txt", "GetSystemStatus\n");
  const std::string above = dir.path() + "/captures", folder = above + "/today";
  const mode_t old = umask(0);
  const Ran r = Talvo({"--capture", folder, "run", "--boxes", dir.path() + "/no-such-device", script});
  umask(old);
  EXPECT_NE(r.status, 2) << "the run went past the folder: " << r.err;
  for (const std::string& f : {above, folder}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f << ": " << r.err;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
  }
}
