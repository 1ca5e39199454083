// The real shared library's load and unload: unloading it really unloads
// it (a new load starts from the state at load), also after other threads
// have called into it, and a thread that outlives the library ends safely.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/real_library.h"

#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using tlv_test::LibraryPath;
using tlv_test::Mapped;

using IntFn = int (*)();
using CodeFn = unsigned char (*)();

class UnloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = LibraryPath();
    if (access(path_.c_str(), R_OK) != 0) GTEST_SKIP() << "shared library not built: " << path_;
    ASSERT_FALSE(Mapped());
  }
  void* Load() {
    void* h = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
  }
  std::string path_;
};

TEST_F(UnloadTest, UnloadingAfterCallsUnloadsAndANewLoadStartsFresh) {
  void* h = Load();
  ASSERT_NE(h, nullptr);
  auto reset = reinterpret_cast<IntFn>(dlsym(h, "SystemReset"));
  auto any = reinterpret_cast<IntFn>(dlsym(h, "AnyLoggedIn"));
  ASSERT_NE(reset, nullptr);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(reset(), 0);  // nobody logged in: 205 stays in the last-error byte
  std::thread([&] { EXPECT_EQ(any(), 0); }).join();  // another thread's first call and end
  ASSERT_EQ(dlclose(h), 0);
  EXPECT_FALSE(Mapped());

  h = Load();
  ASSERT_NE(h, nullptr);
  auto last = reinterpret_cast<CodeFn>(dlsym(h, "GetLastTalvoError"));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last(), 0);
  ASSERT_EQ(dlclose(h), 0);
  EXPECT_FALSE(Mapped());
}

TEST_F(UnloadTest, AThreadThatOutlivesTheLibraryEndsSafely) {
  void* h = Load();
  ASSERT_NE(h, nullptr);
  auto any = reinterpret_cast<IntFn>(dlsym(h, "AnyLoggedIn"));
  ASSERT_NE(any, nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool called = false, go = false;
  std::thread t([&] {
    EXPECT_EQ(any(), 0);
    std::unique_lock<std::mutex> lock(m);
    called = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return called; });
  }
  ASSERT_EQ(dlclose(h), 0);
  EXPECT_FALSE(Mapped());
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  t.join();  // its end must not call into the unloaded library
}

}  // namespace
