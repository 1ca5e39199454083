// The settings-file service on the host's files: a write that fails leaves
// the old file whole, two processes writing one file lose nothing and a
// reader never sees half a file, and only regular files of at most 1 MiB
// are read.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/profile/profile.h"
#include "platform/profile_fixture.h"

namespace {

namespace fs = std::filesystem;
using tlv::profile::GetString;
using tlv::profile::WriteString;

class ProfileFilesTest : public tlv::test::ProfileFileFixture {
 protected:
  ProfileFilesTest() : ProfileFileFixture("TALVO.INI") {}
  std::string Get(const char* section, const char* key) {
    char buf[256];
    GetString(section, key, "(none)", buf, sizeof buf, path_.c_str());
    return buf;
  }
  // A settings file of about 3 KiB whose [Ports] map comes last.
  static std::string Sample() {
    std::string t = "; kept as written\r\n[Settings]\r\nCOMPort=COM1\r\n";
    for (int i = 0; i < 60; ++i) t += "Note" + std::to_string(i) + "=a line of text that fills the file\r\n";
    t += "[Ports]\r\nCOM1=/dev/ttyUSB0\r\nCOM2=/dev/ttyS1\r\n";
    return t;
  }

};

// A bound on the memory of a child that might read an endless file (the
// sanitizers' shadow memory does not fit under one).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t kChildMemory = 0;
#else
constexpr rlim_t kChildMemory = rlim_t{1} << 30;
#endif

// Runs f in a child process with a 5 s alarm (and at most address_space
// bytes of memory, 0: no bound); true when it exited with 0.
template <typename F>
bool InChild(F f, rlim_t address_space = 0) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (address_space != 0) {
      rlimit r{address_space, address_space};
      setrlimit(RLIMIT_AS, &r);
    }
    alarm(5);
    _exit(f() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ProfileFilesTest, AFailedWriteLeavesTheOldFileWholeAndSaysSo) {
  Put(Sample());
  const std::string before = Text();
  // Files may not grow beyond 2 KiB: the write of the whole new text fails,
  // as on a full disk.
  const bool written = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{2048, 2048};
    setrlimit(RLIMIT_FSIZE, &r);
    return WriteString("Settings", "LanguageWIN", "TALVOWIN.DE", path_.c_str()) == 1;
  });
  EXPECT_FALSE(written);
  EXPECT_EQ(Text(), before);
  for (const auto& e : fs::directory_iterator(dir_))  // no temporary file left behind
    EXPECT_EQ(e.path().filename(), "TALVO.INI");
}

TEST_F(ProfileFilesTest, TwoWritersAndAReaderLoseNothing) {
  Put(Sample());
  const auto writer = [&](const char* key) {
    return InChild([&] {
      for (int i = 0; i < 150; ++i)
        if (WriteString("Settings", key, std::to_string(i).c_str(), path_.c_str()) != 1) return false;
      return true;
    });
  };
  const pid_t reader = fork();
  if (reader == 0) {
    alarm(20);
    // Every read while the others write sees a whole file.
    for (int i = 0; i < 400; ++i) {
      char buf[64];
      GetString("Ports", "COM2", "", buf, sizeof buf, path_.c_str());
      if (std::strcmp(buf, "/dev/ttyS1") != 0) _exit(1);
    }
    _exit(0);
  }
  const pid_t a = fork();
  if (a == 0) _exit(writer("A") ? 0 : 1);
  const bool b_ok = writer("B");
  int sa = 0, sr = 0;
  waitpid(a, &sa, 0);
  waitpid(reader, &sr, 0);
  EXPECT_TRUE(b_ok);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sr) && WEXITSTATUS(sr) == 0) << "a read saw part of the file";
  EXPECT_EQ(Get("Settings", "A"), "149");
  EXPECT_EQ(Get("Settings", "B"), "149");
  EXPECT_EQ(Get("Ports", "COM1"), "/dev/ttyUSB0");
  EXPECT_EQ(Text().rfind("; kept as written\r\n[Settings]\r\nCOMPort=COM1\r\n", 0), 0u);
}

TEST_F(ProfileFilesTest, AFailedWriteOfANewFileCreatesNone) {
  const bool written = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{8, 8};
    setrlimit(RLIMIT_FSIZE, &r);
    return WriteString("Settings", "LanguageWIN", "TALVOWIN.DE", path_.c_str()) == 1;
  });
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(WriteString("Settings", "Gone", nullptr, path_.c_str()), 1);  // nothing to remove
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ProfileFilesTest, AWriteKeepsTheLinkAndThePermissions) {
  const std::string real = (dir_ / "real.ini").string();
  {
    std::ofstream f(real, std::ios::binary);
    f << "[Settings]\r\nCOMPort=COM1\r\n";
  }
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, path_);
  EXPECT_EQ(WriteString("Settings", "COMPort", "COM2", path_.c_str()), 1);
  EXPECT_TRUE(fs::is_symlink(path_));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Get("Settings", "COMPort"), "COM2");
}

struct OddFile {
  const char* name;
  int kind;  // 0 FIFO, 1 the zero device, 2 a regular file over 1 MiB, 3 a folder
};

class OddFileTest : public ProfileFilesTest, public ::testing::WithParamInterface<OddFile> {};

// Read as missing, at once and without growing without bound, and never
// written over.
TEST_P(OddFileTest, ReadsAsMissingAndIsNotWrittenOver) {
  switch (GetParam().kind) {
    case 0: ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); break;
    case 1: fs::create_symlink("/dev/zero", path_); break;
    case 2: Put("[Settings]\r\nCOMPort=COM2\r\n" + std::string(tlv::profile::kMaxFileBytes, ';')); break;
    case 3: fs::create_directory(path_); break;
  }
  EXPECT_TRUE(InChild(
      [&] {
        char buf[32];
        GetString("Settings", "COMPort", "COM1", buf, sizeof buf, path_.c_str());
        return std::strcmp(buf, "COM1") == 0 &&
               WriteString("Settings", "COMPort", "COM3", path_.c_str()) == 0;
      },
      kChildMemory));
  if (GetParam().kind == 0) {
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  if (GetParam().kind == 2) {
    EXPECT_EQ(Text().size(), 26u + tlv::profile::kMaxFileBytes);
  }
}

const OddFile kOddFiles[] = {{"fifo", 0}, {"zero_device", 1}, {"over_1_MiB", 2}, {"folder", 3}};
INSTANTIATE_TEST_SUITE_P(Files, OddFileTest, ::testing::ValuesIn(kOddFiles),
                         [](const ::testing::TestParamInfo<OddFile>& p) { return std::string(p.param.name); });

TEST_F(ProfileFilesTest, AFileReadAsMissingIsNamedOnceOnStandardError) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  const std::string err = (dir_ / "err.txt").string();
  EXPECT_TRUE(InChild([&] {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    char buf[8];
    for (int i = 0; i < 3; ++i) GetString("Settings", "COMPort", "", buf, sizeof buf, path_.c_str());
    return true;
  }));
  std::ifstream f(err);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "tlv32225: " + path_ + " is not a regular file; it is read as missing\n");
}

}  // namespace
