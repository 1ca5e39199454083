// Files the tools create and name: the diagnostic log and the emulator's
// log are for their owner only, and `talvo settings` names the settings
// file the library uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

}  // namespace
}  // namespace cli_test
