// Files the tools create and name: the diagnostic log and the emulator's
// log are for their owner only, and `talvo settings` names the settings
// file the library uses, by the library's own rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace cli_test {
namespace {

namespace fs = std::filesystem;

std::string Show(const Ran& r) { return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

// Restores the umask when it goes.
struct Umask {
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

TEST(ToolMends, DiagnosticLogsAreForTheirOwnerOnly) {
  TempDir dir;
  const Umask open_to_all(0);
  const std::string driver_log = dir.path() + "/driver.log";
  const Ran r = Talvo({"--emulate", "--log", driver_log, "status"});
  EXPECT_EQ(r.status, 0) << Show(r);
  ASSERT_TRUE(fs::exists(driver_log));
  EXPECT_EQ(ModeOf(driver_log), 0600u);

  // talvo-box --log creates its log when it starts.
  const std::string box_log = dir.path() + "/box.log";
  const std::string box = fs::path(TALVO_BIN).parent_path().string() + "/talvo-box";
  const std::string cmd = "'" + box + "' --link '" + dir.path() + "/COM1' --log '" + box_log + "' & pid=$!; " +
                          "for i in $(seq 100); do [ -e '" + box_log + "' ] && break; sleep 0.05; done; kill $pid";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(fs::exists(box_log));
  EXPECT_EQ(ModeOf(box_log), 0600u);
}

// The settings file named by `talvo settings --json` for one environment.
std::string NamedSettingsFile(const std::vector<std::string>& env) {
  RunOptions o;
  o.env = env;
  const Ran r = Talvo({"settings", "--json"}, o);
  const size_t key = r.out.find("\"settingsFile\": \"");
  if (key == std::string::npos) return "(not named) " + Show(r);
  const size_t from = key + std::strlen("\"settingsFile\": \"");
  return r.out.substr(from, r.out.find('"', from) - from);
}

TEST(ToolMends, SettingsNamesTheFileTheLibraryUses) {
  TempDir home;
  // A relative XDG_CONFIG_HOME is ignored by the library, which then uses
  // ~/.config: the tool names that file, and it is the one written.
  EXPECT_EQ(NamedSettingsFile({"HOME=" + home.path(), "XDG_CONFIG_HOME=relative/config"}),
            home.path() + "/.config/talvo/TALVO.INI");
  EXPECT_TRUE(fs::exists(home.path() + "/.config/talvo/TALVO.INI"));
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(NamedSettingsFile({"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/x"}),
            home.path() + "/x/talvo/TALVO.INI");
}

TEST(ToolMends, WithAnEmptyHomeTheUsersHomeFolderCounts) {
  if (getuid() != 0) GTEST_SKIP() << "runs the tool as nobody, whose home folder is known";
  const passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const std::string expected = std::string(pw->pw_dir) + "/.config/talvo/TALVO.INI";
  TempDir out;
  chmod(out.path().c_str(), 0777);
  const std::string file = out.path() + "/out.json";
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(3);
    setenv("HOME", "", 1);
    unsetenv("XDG_CONFIG_HOME");
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    execl(TALVO_BIN, TALVO_BIN, "settings", "--json", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const std::string json = ReadFile(file);
  EXPECT_NE(json.find("\"settingsFile\": \"" + expected + "\""), std::string::npos) << json;
}

// The talvo-* folders in dir.
std::vector<std::string> EmulatorFolders(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("talvo-", 0) == 0) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ToolMends, AFolderLeftByAKilledEmulateIsRemovedAtTheNextStart) {
  TempDir tmp;
  // talvo --emulate killed while it runs a script from a pipe that stays open.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const pid_t tool = fork();
  if (tool == 0) {
    dup2(in[0], 0);
    close(in[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    execl(TALVO_BIN, TALVO_BIN, "--emulate", "run", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  std::vector<std::string> left;
  for (int i = 0; i < 200 && left.empty(); ++i) {
    usleep(20000);
    left = EmulatorFolders(tmp.path());
  }
  ASSERT_EQ(left.size(), 1u);
  usleep(200000);  // its settings written, the emulator ready
  kill(tool, SIGKILL);
  waitpid(tool, nullptr, 0);
  close(in[1]);
  ASSERT_EQ(EmulatorFolders(tmp.path()), left);  // nobody removed it

  // Folders that are not a dead emulate's stay: this process's own, and one
  // without an owner.
  fs::create_directory(tmp.path() + "/talvo-alive1");
  std::ofstream(tmp.path() + "/talvo-alive1/owner") << getpid() << "\n";
  fs::create_directory(tmp.path() + "/talvo-other1");
  RunOptions o;
  o.env = {"TMPDIR=" + tmp.path()};
  const Ran r = Talvo({"--emulate", "status"}, o);
  EXPECT_EQ(r.status, 0) << Show(r);
  EXPECT_EQ(EmulatorFolders(tmp.path()), (std::vector<std::string>{"talvo-alive1", "talvo-other1"}));
}

}  // namespace
}  // namespace cli_test
