// Rough edges of the talvo tool, each seen from outside: files it cannot
// read, a settings file it could not write, its version, an unknown
// emulator knob, an interrupt during --emulate, the meaning of the system
// status, and the text of error 253 in a list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"
#include "tool_runner.h"

namespace cli_test {
namespace {

namespace fs = std::filesystem;

std::string Show(const Ran& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

// A document that does not parse is recorded as a failure, with the reason and the whole text, but
// does not end the test. The caller can chain lookups such as v["error"]["text"], because a
// missing member reads as a null value.
JsonValue Json(const std::string& text) {
  JsonValue v;
  std::string why;
  EXPECT_TRUE(ParseJson(text, &v, &why)) << why << "\n" << text;
  return v;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// ---- files that cannot be read as a script or a log -------------------------

TEST(ToolMends, ScriptsAndLogsMustBeReadableFiles) {
  TempDir dir;
  const std::string empty = dir.File("empty.txt", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
  };
  const std::string folder = dir.path();
  const std::string missing = dir.path() + "/missing.txt";
  // For the missing file the expected text stops after the path, so whatever reason follows is
  // left open.
  const std::vector<Case> cases = {
      {{"log", "decode", folder}, 3, "cannot read " + folder + ": it is a folder"},
      {{"log", "decode", "/dev/null"}, 3, "cannot read /dev/null: it is a device"},
      {{"log", "decode", missing}, 3, "cannot read " + missing},
      {{"--emulate", "run", folder}, 3, "cannot read " + folder + ": it is a folder"},
      {{"--emulate", "run", "/dev/null"}, 3, "cannot read /dev/null: it is a device"},
      // An empty file is an empty script or log, not an error.
      {{"--emulate", "run", empty}, 0, ""},
      {{"log", "decode", empty}, 0, ""},
  };
  for (const Case& c : cases) {
    const Ran r = Talvo(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << Show(r);
    // An empty err means standard error is not checked, so the empty script and the empty log are
    // judged by status 0 alone.
    if (!c.err.empty()) {
      EXPECT_TRUE(Contains(r.err, c.err)) << line << "\n" << Show(r);
    }
  }
}

// ---- settings --persist reads the file back ----------------------------------

TEST(ToolMends, PersistReportsASettingsFileThatWasNotWritten) {
  // A settings file nobody can write, not even root: a kernel file.
  TempDir home;
  fs::create_directories(home.path() + "/talvo");
  // Taking away write permission would not do here, since root passes over file modes. The link
  // makes the tool's usual settings path end at a file that refuses the write itself.
  fs::create_symlink("/proc/version", home.path() + "/talvo/TALVO.INI");
  RunOptions o;
  // Talvo sets its own XDG_CONFIG_HOME first and applies these entries after it, so this folder
  // wins and both runs meet the same link.
  o.env = {"XDG_CONFIG_HOME=" + home.path()};
  const Ran r = Talvo({"settings", "--language", "TALVOWIN.DE", "--persist"}, o);
  EXPECT_EQ(r.status, 3) << Show(r);
  EXPECT_FALSE(Contains(r.out, "(written into the settings file)")) << Show(r);
  EXPECT_TRUE(Contains(r.err, "was not changed")) << Show(r);
  EXPECT_TRUE(Contains(r.err, "LanguageWIN")) << Show(r);

  const Ran j = Talvo({"--json", "settings", "--language", "TALVOWIN.DE", "--persist"}, o);
  EXPECT_EQ(j.status, 3) << Show(j);
  const JsonValue v = Json(j.out);
  EXPECT_FALSE(v["ok"].boolean);
  EXPECT_FALSE(v["persisted"].boolean);
  EXPECT_TRUE(Contains(v["error"]["text"].string, "was not changed")) << j.out;

  // A file that can be written still is, and says so.
  TempDir writable;
  RunOptions w;
  w.env = {"XDG_CONFIG_HOME=" + writable.path()};
  const Ran ok = Talvo({"settings", "--language", "TALVOWIN.DE", "--persist"}, w);
  EXPECT_EQ(ok.status, 0) << Show(ok);
  EXPECT_TRUE(Contains(ok.out, "(written into the settings file)")) << Show(ok);
  // The message is not enough: the entry must be found in the file itself, under the same
  // talvo/TALVO.INI path that was a link above.
  EXPECT_TRUE(Contains(ReadFile(writable.path() + "/talvo/TALVO.INI"), "LanguageWIN=TALVOWIN.DE"));
}

// ---- versions -----------------------------------------------------------------

TEST(ToolMends, VersionsOfTheToolTheEmulatorAndTheDriver) {
  const Ran info = Talvo({"--emulate", "--json", "info"});
  ASSERT_EQ(info.status, 0) << Show(info);
  // The version that info reports becomes the expected text for both programs, so the test holds
  // no driver number to keep in step. It must not be empty, or a version line with nothing after
  // "driver" would match.
  const std::string driver = Json(info.out)["driverVersion"].string;  // as the library reports it
  ASSERT_FALSE(driver.empty()) << info.out;

  const Ran tool = Talvo({"--version"});
  EXPECT_EQ(tool.status, 0) << Show(tool);
  EXPECT_EQ(tool.out, "talvo " TLV_VERSION "\ntlv32225 driver " + driver + "\n");

  const std::string box_bin = fs::path(TALVO_BIN).parent_path().string() + "/talvo-box";
  FILE* p = popen((box_bin + " --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, not an exit code, hence WIFEXITED and WEXITSTATUS. The loop before
  // it reads to the end of the output, so the program is not cut off while writing.
  const int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(out, "talvo-box " TLV_VERSION "\ntlv32225 driver " + driver + "\n");
}

// ---- emulator knobs ---------------------------------------------------------------

TEST(ToolMends, AnUnknownEmulatorKnobIsNamed) {
  const Ran r = Talvo({"--emulate-bogus", "1", "status"});
  EXPECT_EQ(r.status, 2) << Show(r);
  // The message names the knob without its "--emulate-" prefix. The check after it makes sure that
  // the "1" behind the unknown knob is not reported as a command.
  EXPECT_TRUE(Contains(r.err, "the emulator has no knob \"bogus\"")) << Show(r);
  EXPECT_FALSE(Contains(r.err, "unknown command")) << Show(r);
}

// ---- an interrupt during --emulate ----------------------------------------------

// The process whose command line names `part`, or -1.
pid_t FindProcess(const std::string& part) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only names made of digits are processes; entries such as /proc/meminfo are passed over,
    // which also keeps std::stol from throwing below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(e.path().string() + "/cmdline");
    // The kernel separates the arguments with zero bytes; as blanks they make one searchable line.
    // A process that ends during the scan reads as empty text and does not match. The first match
    // wins, so part has to be unique, like a path in a fresh temporary folder.
    for (char& c : cmd) c = c == 0 ? ' ' : c;
    if (Contains(cmd, part)) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  // The state letter follows the command name in parentheses: in "812 (talvo-box) Z 1" the last
  // ')' is at 14 and the Z at 16. The search runs from the back because a name may itself hold a
  // ')'. Empty text means that the process is gone.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Asks done at once and then about every 20 ms, so a condition that already holds costs no wait.
// The steady clock keeps the limit right when the system time is changed.
template <class F>
bool WaitFor(F done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ToolMends, AnInterruptStopsTheEmulatorAndRemovesItsFolder) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp, home;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // Waits for a script on standard input that never ends.
      dup2(in[0], 0);
      // This also closes the child's copy of in[1]. The parent then holds the write end until the
      // tool has ended, so it is the signal that stops the tool and not the end of its input.
      for (int fd = 3; fd < 256; ++fd) close(fd);
      setenv("TMPDIR", tmp.path().c_str(), 1);
      setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
      unsetenv("TALVO_BOX");
      execl(TALVO_BIN, TALVO_BIN, "--emulate", "run", "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    // The emulator's folder, once its settings file is written.
    std::string folder;
    const bool ready = WaitFor(
        [&] {
          for (const auto& e : fs::directory_iterator(tmp.path()))
            if (fs::exists(e.path() / "config/talvo/TALVO.INI")) folder = e.path().string();
          return !folder.empty();
        },
        10000);
    // The box is looked up while it still runs, by the link path in its command line, because its
    // id is needed after the tool is gone.
    const pid_t box = ready ? FindProcess(folder + "/COM1") : -1;
    // The signal is sent even when the emulator never got ready. The child is then reaped and the
    // pipe closed before ASSERT_TRUE(ready) can leave the test.
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    ASSERT_TRUE(ready);
    // The tool has to die of the signal itself; cleaning up and then exiting with a code of its
    // own would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << folder << " is left";
    ASSERT_GT(box, 0);
    // The box is not a child of this process, so waitpid cannot watch it and /proc is asked
    // instead. It gets up to 3 seconds, as it may end a little after the tool.
    EXPECT_TRUE(WaitFor([&] { return Ended(box); }, 3000)) << "talvo-box " << box << " still runs";
  }
}

// ---- what the system status means -------------------------------------------------

TEST(ToolMends, SystemStatusSaysWhatItMeans) {
  struct Case {
    std::vector<std::string> knobs;
    std::string shown;
    bool ok;
  };
  const std::vector<Case> cases = {{{}, "1 (no fault)", true},
                                   {{"--emulate-system-fault"}, "0 (the box reports a fault)", false}};
  for (const Case& c : cases) {
    for (const std::string command : {"status", "info"}) {
      std::vector<std::string> args = {"--emulate"};
      args.insert(args.end(), c.knobs.begin(), c.knobs.end());
      args.push_back(command);
      const Ran r = Talvo(args);
      // A reported fault still gives status 0: the query worked, and the fault is its answer.
      EXPECT_EQ(r.status, 0) << Show(r);
      EXPECT_TRUE(Contains(r.out, "System status:     " + c.shown + "\n")) << command << "\n" << Show(r);
      // The same arguments run again with --json in front, for example --json --emulate
      // --emulate-system-fault status, so the text and the object are checked for one setup.
      args.insert(args.begin(), "--json");
      const Ran j = Talvo(args);
      EXPECT_EQ(j.status, 0) << Show(j);
      const JsonValue v = Json(j.out);
      EXPECT_EQ(v["systemOk"].boolean, c.ok) << command << "\n" << j.out;
      EXPECT_EQ(v["systemStatus"].Int(), c.ok ? 1 : 0) << j.out;
    }
  }
}

// ---- error 253 in a list --------------------------------------------------------

TEST(ToolMends, ErrorListShows253WithAPlaceholderForTheFile) {
  const Ran r = Talvo({"errors", "253"});
  EXPECT_EQ(r.status, 0) << Show(r);
  // The second line of the text is indented by five blanks, the width of "253  ", so it lines up
  // under the first.
  EXPECT_EQ(r.out, "253  Could not load Language file <language file>\n     Error 253\n") << Show(r);
  const Ran j = Talvo({"--json", "errors", "252", "253"});
  EXPECT_EQ(j.status, 0) << Show(j);
  const JsonValue v = Json(j.out);
  // Index 1 is 253, the second code asked for. In JSON the line break stays in the text, without
  // the indent of the plain list.
  EXPECT_EQ(v["errors"][1]["text"].string, "Could not load Language file <language file>\nError 253");
  EXPECT_FALSE(Contains(j.out, "TALVOWIN")) << j.out;
}

}  // namespace
}  // namespace cli_test
