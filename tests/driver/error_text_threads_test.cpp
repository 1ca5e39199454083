// GetErrorString of the real library from several threads: each thread
// reads its texts from a buffer of its own, which only that thread's next
// call overwrites.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/real_library.h"

namespace {

namespace fs = std::filesystem;
using TextFn = char* (*)(int);

class ErrorTextThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // A settings folder of its own, so that the machine's settings play no part.
    dir_ = fs::temp_directory_path() / ("tlv-texts-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "talvo");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    lib_ = dlopen(tlv_test::LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    text_ = reinterpret_cast<TextFn>(dlsym(lib_, "GetErrorString"));
    ASSERT_NE(text_, nullptr);
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  void* lib_ = nullptr;
  TextFn text_ = nullptr;
};

TEST_F(ErrorTextThreads, EachThreadKeepsItsOwnText) {
  // The codes' texts as one thread sees them.
  const int codes[] = {200, 202, 205, 215};
  std::string expected[4];
  for (int i = 0; i < 4; ++i) expected[i] = text_(codes[i]);
  ASSERT_NE(expected[0], expected[1]);

  std::atomic<int> wrong{0};
  std::vector<char*> pointers(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5000; ++k) {
        const char* p = text_(codes[t]);
        pointers[t] = const_cast<char*>(p);
        // Another thread's call comes in between: the text stays.
        std::this_thread::yield();
        if (expected[t] != p) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) EXPECT_NE(pointers[a], pointers[b]) << a << " and " << b;
}

TEST_F(ErrorTextThreads, TheTextStaysUntilTheSameThreadsNextCall) {
  const char* mine = text_(200);
  const std::string kept = mine;
  std::thread other([&] { (void)text_(202); });
  other.join();
  EXPECT_EQ(kept, mine);
  EXPECT_NE(std::string(text_(202)), kept);  // this thread's next call
}

}  // namespace
