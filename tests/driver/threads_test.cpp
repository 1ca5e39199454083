// The real shared library used from several threads: exports are
// serialized, a thread's end never waits for an export running on another
// thread, and threads that end while the library unloads end safely.
#include <dlfcn.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/real_library.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using tlv_test::LibraryPath;
using tlv_test::Mapped;

// A one-shot gate that threads wait at until it is opened.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

using IntFn = int (*)();
using LoginFn = int (*)(int);
using SetSwitchFn = int (*)(const char*, const char*, int);
using GetSwitchFn = int (*)(char*, char*);

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = LibraryPath();
    if (access(path_.c_str(), R_OK) != 0) GTEST_SKIP() << "shared library not built: " << path_;
    ASSERT_FALSE(Mapped());
    char tmpl[] = "/tmp/tlv-threads.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/config/talvo");
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void* Load() {
    void* h = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
  }
  template <class F>
  F Find(void* h, const char* name) {
    F f = reinterpret_cast<F>(dlsym(h, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // COM1 is a pseudo-terminal that nobody answers on.
  void SilentCom1() {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    const std::string link = dir_ + "/com1";
    ASSERT_EQ(symlink(ttyname(slave_), link.c_str()), 0);
    std::ofstream(dir_ + "/config/talvo/TALVO.INI") << "[Settings]\nCOMPort=COM1\nBaudrate=19200\n[Ports]\nCOM1="
                                                     << link << "\n";
  }

  std::string path_, dir_;
  int master_ = -1, slave_ = -1;
};

TEST_F(ThreadsTest, ASecondThreadSeesSettingsOnlyAsWholeCallsLeaveThem) {
  void* h = Load();
  ASSERT_NE(h, nullptr);
  auto set = Find<SetSwitchFn>(h, "SetSwitchSettings");
  auto get = Find<GetSwitchFn>(h, "GetSwitchSettings");
  ASSERT_TRUE(set && get);
  // Two writers store different pairs of port and mode; a reader must only
  // ever see one of the pairs (or the pair at load), never a mixture.
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, refused{0};
  auto writer = [&](const char* port, const char* mode) {
    while (!stop.load())
      if (set(port, mode, 0) != 1) refused.fetch_add(1);
  };
  std::thread a(writer, "OUT1", "INT");
  std::thread b(writer, "OUT3", "EXT");
  for (int i = 0; i < 20000; ++i) {
    char port[8] = {}, mode[8] = {};
    ASSERT_EQ(get(port, mode), 1);
    const std::string pair = std::string(port) + "/" + mode;
    if (pair != "OUT1/INT" && pair != "OUT3/EXT" && pair != "NONE/NONE") mixed.fetch_add(1);
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(dlclose(h), 0);
}

TEST_F(ThreadsTest, AThreadEndsWithoutWaitingForAnExportOnAnotherThread) {
  SilentCom1();
  void* h = Load();
  ASSERT_NE(h, nullptr);
  auto login = Find<LoginFn>(h, "Login");
  auto any = Find<IntFn>(h, "AnyLoggedIn");
  ASSERT_TRUE(login && any);

  Gate called, end;
  std::thread ender([&] {
    EXPECT_EQ(any(), 0);  // the library now knows this thread
    called.Open();
    end.Wait();
  });  // its end reaches the library while the login below runs
  called.Wait();

  std::atomic<bool> login_done{false};
  std::thread loginner([&] {
    EXPECT_EQ(login(1), 0);  // nobody answers: the whole rate search, for seconds
    login_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(login_done.load()) << "the login ended too soon to test anything";
  const Clock::time_point t0 = Clock::now();
  end.Open();
  ender.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_FALSE(login_done.load()) << "the thread's end waited for the login (" << ms << " ms)";
  loginner.join();
  ASSERT_EQ(dlclose(h), 0);
  EXPECT_FALSE(Mapped());
}

TEST_F(ThreadsTest, ThreadsThatEndWhileTheLibraryUnloadsEndSafely) {
  for (int round = 0; round < 20; ++round) {
    void* h = Load();
    ASSERT_NE(h, nullptr);
    auto any = Find<IntFn>(h, "AnyLoggedIn");
    ASSERT_NE(any, nullptr);
    Gate go;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        EXPECT_EQ(any(), 0);
        ready.fetch_add(1);
        go.Wait();
      });  // ends, with its thread-end call, as the unload runs
    }
    while (ready.load() != 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    go.Open();
    ASSERT_EQ(dlclose(h), 0);
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(Mapped()) << "round " << round;
  }
}

}  // namespace
