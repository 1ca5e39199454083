// An application that unloads the library while logged in, and loads it
// again: the new load must be able to use its port.  The unload leaves the
// port open with its lock (unloading never logs out), so the new load's
// stand-in switch library finds the device locked, or held exclusively,
// by a descriptor of this very process that no port of its own knows.
//
// Against talvo-box on a pseudo-terminal; each load is a copy of the
// library under a new file name, so that every load starts with fresh
// state whatever the loader keeps mapped.  Run as root, the kernel lets
// root past an exclusive terminal, so the case is run a second time as an
// ordinary user (nobody), who meets the exclusive hold itself.
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/box_launcher.h"

namespace {

namespace fs = std::filesystem;

using LoginFn = int (*)(int);
using VoidFn = int (*)();
using UserIdFn = int (*)(char*);
using ErrorFn = unsigned (*)();

// Loads a copy of the library, logs in, reads the user id; unloads without
// logging out unless `logout`.  "" when all went well, else what failed.
std::string Session(const std::string& library, bool logout) {
  void* m = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) return std::string("dlopen: ") + dlerror();
  auto login = reinterpret_cast<LoginFn>(dlsym(m, "Login"));
  auto out = reinterpret_cast<VoidFn>(dlsym(m, "Logout"));
  auto user_id = reinterpret_cast<UserIdFn>(dlsym(m, "GetTalvoUserID"));
  auto error = reinterpret_cast<ErrorFn>(dlsym(m, "GetLastTalvoError"));
  std::string failed;
  char id[16] = {};
  if (login == nullptr || out == nullptr || user_id == nullptr || error == nullptr) failed = "exports missing";
  else if (login(3) != 1) failed = "Login: error " + std::to_string(error());
  else if (user_id(id) != 1 || std::strcmp(id, "EMU001") != 0) failed = "GetTalvoUserID: error " + std::to_string(error());
  else if (logout && out() != 1) failed = "Logout: error " + std::to_string(error());
  dlclose(m);
  return failed;
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-reload.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // for the run as nobody
    link_ = dir_ + "/com1";
    for (const char* copy : {"a.so", "b.so", "c.so", "d.so", "e.so", "f.so"})
      fs::copy_file(TLV_LIBRARY, dir_ + "/" + copy);
    box_ = std::make_unique<tlv::support::BoxLauncher>(TLV_BOX, dir_ + "/config");
    box_->set_link(link_);
    ASSERT_TRUE(box_->WriteSettings("[Settings]\nCOMPort=COM1\nBaudrate=19200\n"));
    ASSERT_EQ(box_->Start({"--rate", "19200"}), "");
  }

  void TearDown() override {
    box_.reset();
    fs::remove_all(dir_);
  }

  // Logged in, unloaded, loaded again: the second load's login works, and
  // after its logout a third load's too.
  std::string Sequence(const std::string& first, const std::string& second, const std::string& third) {
    std::string failed = Session(dir_ + "/" + first, false);
    if (failed.empty()) failed = Session(dir_ + "/" + second, true);
    if (failed.empty()) failed = Session(dir_ + "/" + third, true);
    return failed;
  }

  std::string dir_, link_;
  std::unique_ptr<tlv::support::BoxLauncher> box_;
};

TEST_F(Reload, ALoadAfterAnUnloadWhileLoggedInUsesItsPort) {
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  EXPECT_EQ(Sequence("a.so", "b.so", "c.so"), "");
  if (getuid() != 0) return;  // an ordinary user has met the exclusive hold already

  // As nobody: the terminal and the settings folder become theirs.
  char pts[PATH_MAX];
  const ssize_t n = readlink(link_.c_str(), pts, sizeof pts - 1);
  ASSERT_GT(n, 0);
  pts[n] = 0;
  const uid_t nobody = 65534;
  ASSERT_EQ(chown(pts, nobody, nobody), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/config"))
    ASSERT_EQ(chown(e.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(chown((dir_ + "/config").c_str(), nobody, nobody), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string failed;
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) failed = "cannot become nobody";
    if (failed.empty()) failed = Sequence("d.so", "e.so", "f.so");
    if (failed.empty()) failed = "ok";
    (void)!write(report[1], failed.data(), failed.size());
    _exit(0);
  }
  close(report[1]);
  std::string said;
  char buffer[256];
  ssize_t got;
  while ((got = read(report[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(got));
  close(report[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(said, "ok") << "as nobody";
}

}  // namespace
