// The POSIX platform layer on the real host: serial calls on
// pseudo-terminals, the stand-in switch libraries' open rules and stream
// locks, the settings folder, files, pointer tests and the clock.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace tlv::posix {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a wait of 599.9 ms counts as 599.
long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Binary mode keeps "\r\n" and NUL bytes as they are on disk. A file that cannot be opened gives
// an empty string, not a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// In order: the read interval, the read multiplier and constant, then the write multiplier and
// constant. The largest interval with zero read totals makes ReadFile return at once with what is
// queued. Writes get 8 ms a byte plus 1500 ms, so 2 bytes may take up to 1516 ms.
constexpr CommTimeouts kNoWait = {0xFFFFFFFFu, 0, 0, 8, 1500};

// A temporary settings folder (XDG_CONFIG_HOME and HOME point into it) and
// a pseudo-terminal whose slave end is COM3 in the settings file.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-platform.XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The environment belongs to the whole process and is not put back in TearDown; each test of
    // this fixture sets both variables again here.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    link_ = dir_ + "/com3";
    // Needs link_ to be set already, because the symbolic link is made under that name.
    NewTerminal();
    mkdir((dir_ + "/config").c_str(), 0700);
    mkdir((dir_ + "/config/talvo").c_str(), 0700);
    settings_ = dir_ + "/config/talvo/TALVO.INI";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test can open a port through it.
    std::ofstream(settings_) << "[Settings]\nCOMPort=COM3\n[Ports]\nCOM3=" << link_ << "\n";
  }

  void TearDown() override {
    // A test that closes the port itself has to set handle_ back to kInvalidHandle, or it would be
    // closed a second time here.
    if (handle_ != kInvalidHandle) CloseHandle(handle_);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    const std::string rm = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(rm.c_str()), 0);
  }

  // A fresh pseudo-terminal behind the link (the emulator keeps the slave
  // end open too, as talvo-box does).
  void NewTerminal() {
    // Both ends of the former terminal go first. The link is then removed before it is made again,
    // since symlink fails on a name that exists; COM3 in the settings file thus leads to the new
    // terminal without a change to that file.
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    char name[PATH_MAX];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    unlink(link_.c_str());
    ASSERT_EQ(symlink(name, link_.c_str()), 0);
  }

  // The final flag matters only when this process already holds the port: 0 refuses with
  // kOpenPortInPlace, 1 gives back the handle it holds.
  Handle Open(int final_flag = 1) {
    return SwitchCreateFile("COM3", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', final_flag);
  }

  void OpenPort() {
    handle_ = Open();
    ASSERT_NE(handle_, kInvalidHandle) << "last error " << LastError();
    ASSERT_EQ(SetCommTimeouts(handle_, &kNoWait), 1);
  }

  // The mode text only supplies a complete Dcb; its 9600 is overwritten by the rate asked for. A
  // failed ASSERT leaves just this helper, so the calling test runs on with the failure recorded.
  void Apply(uint32_t rate) {
    Dcb dcb{};
    ASSERT_EQ(BuildCommDCB("COM3:9600,n,8,1", &dcb), 1);
    dcb.BaudRate = rate;
    dcb::SetRtsControl(dcb, dcb::kRtsControlDisable);
    dcb::SetDtrControl(dcb, dcb::kDtrControlEnable);
    ASSERT_EQ(SetCommState(handle_, &dcb), 1) << "last error " << LastError();
  }

  void MasterWrite(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size())); }

  // The size is checked between reads and each read takes up to 256 bytes, so the result can be
  // longer than n when more is queued.
  std::string MasterRead(std::size_t n) {
    std::string s;
    const auto t = Clock::now();
    while (s.size() < n && MsSince(t) < 2000) {
      char b[256];
      const ssize_t r = read(master_, b, sizeof b);
      if (r > 0) s.append(b, static_cast<std::size_t>(r));
    }
    return s;
  }

  uint32_t InQueue() {
    ComStat stat{};
    uint32_t flags = 0;
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. If the
    // call fails, the zeroed stat gives a count of 0.
    EXPECT_EQ(ClearCommError(handle_, &flags, &stat), 1);
    return stat.cbInQue;
  }

  std::string dir_, link_, settings_;
  // -1 marks an end that is not open; TearDown and NewTerminal skip it.
  int master_ = -1, slave_ = -1;
  Handle handle_ = kInvalidHandle;
};

// ------------------------------------------------------------------ serial

TEST_F(PlatformTest, LineSettingsReachTheTerminalAtEveryRate) {
  OpenPort();
  const struct {
    uint32_t rate;
    speed_t speed;
  } kRates[] = {{19200, B19200}, {9600, B9600}, {4800, B4800}, {2400, B2400}, {1200, B1200}};
  for (const auto& r : kRates) {
    Apply(r.rate);
    termios t{};
    // On Linux, tcgetattr on the master end reports the settings of the slave end, so this sees
    // what SetCommState did from the peer's side.
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), r.speed) << r.rate;
    EXPECT_EQ(cfgetispeed(&t), r.speed) << r.rate;
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    // No parity, one stop bit and no RTS/CTS handshake: all three flags have to be clear for
    // "n,8,1".
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    // With any of these set, binary data would change on its way: XON/XOFF bytes would be
    // swallowed, a carriage return turned into a newline, or the eighth bit cleared.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), tcflag_t(0));
    // Canonical mode would hold input back until a line end, echo would send it back to the peer,
    // and ISIG would turn some bytes into signals.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(0));
  }
  // A rate the terminal does not have is refused; the port stays usable.
  Dcb odd{};
  ASSERT_EQ(BuildCommDCB("COM3:9600,n,8,1", &odd), 1);
  // termios has no B constant for 14400, unlike the five rates in the table.
  odd.BaudRate = 14400;
  EXPECT_EQ(SetCommState(handle_, &odd), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  Apply(9600);
}

TEST_F(PlatformTest, ReadsReturnAtOnceWithWhatIsQueued) {
  OpenPort();
  Apply(19200);
  unsigned char buffer[16];
  // Starts at a value no read here can give, so the 0 checked below must have been stored by
  // ReadFile.
  uint32_t got = 99;
  auto t = Clock::now();
  ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_LT(MsSince(t), 250);
  EXPECT_EQ(InQueue(), 0u);

  MasterWrite("abcde");
  t = Clock::now();
  // Bytes written to the master may take a moment to show up at the port, so the queue is polled
  // for up to a second before the exact count is asserted.
  while (InQueue() < 5 && MsSince(t) < 1000) {
  }
  ASSERT_EQ(InQueue(), 5u);
  // Asking for 2 of the 5 queued bytes leaves 3. The next read asks for 16 and still succeeds at
  // once with those 3, and the one after it succeeds with 0.
  ASSERT_EQ(ReadFile(handle_, buffer, 2, &got), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "ab");
  EXPECT_EQ(InQueue(), 3u);
  ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "cde");
  ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(got, 0u);
}

// A read takes what the terminal has queued in one call and keeps the rest:
// those bytes stay queued input for every call (counted, waited for, read
// in order), also after the device has hung up behind them, and go with a
// close.
TEST_F(PlatformTest, BytesReadAheadStayQueuedInputInOrder) {
  OpenPort();
  Apply(19200);
  MasterWrite("abcdef");
  auto t = Clock::now();
  while (InQueue() < 6 && MsSince(t) < 1000) {
  }
  unsigned char buffer[16];
  uint32_t got = 0;
  ASSERT_EQ(ReadFile(handle_, buffer, 1, &got), 1);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(InQueue(), 5u);
  t = Clock::now();
  EXPECT_EQ(WaitReadable(handle_, 2000), 1);
  EXPECT_LT(MsSince(t), 100);
  ASSERT_EQ(ReadFile(handle_, buffer, 2, &got), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "bc");

  close(master_);  // the device hangs up behind the bytes
  master_ = -1;
  EXPECT_FALSE(HungUp(handle_));
  EXPECT_EQ(InQueue(), 3u);
  ASSERT_EQ(ReadFile(handle_, buffer, 1, &got), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "d");
  ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "ef");
  // Then the hang-up is told: by the query, and at once by a wait and the
  // read after it.
  EXPECT_TRUE(HungUp(handle_));
  t = Clock::now();
  EXPECT_EQ(WaitReadable(handle_, 2000), -1);
  EXPECT_LT(MsSince(t), 100);
  EXPECT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(LastError(), kErrorGenFailure);
  CloseHandle(handle_);
  handle_ = kInvalidHandle;

  // What a port read ahead goes with its close: a new open starts empty.
  NewTerminal();
  OpenPort();
  Apply(19200);
  MasterWrite("xyz");
  t = Clock::now();
  while (InQueue() < 3 && MsSince(t) < 1000) {
  }
  ASSERT_EQ(ReadFile(handle_, buffer, 1, &got), 1);
  CloseHandle(handle_);
  handle_ = kInvalidHandle;
  NewTerminal();
  OpenPort();
  Apply(19200);
  EXPECT_EQ(InQueue(), 0u);
  ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(got, 0u);
}

TEST_F(PlatformTest, ReadTimeoutsWaitForTheBytes) {
  OpenPort();
  Apply(19200);
  // A total time-out of 600 ms for bytes that never come.
  const CommTimeouts total = {0, 0, 600, 0, 0};
  ASSERT_EQ(SetCommTimeouts(handle_, &total), 1);
  unsigned char buffer[4];
  uint32_t got = 99;
  auto t = Clock::now();
  ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(MsSince(t), 590);
  EXPECT_LT(MsSince(t), 2000);
  // Bytes that come during the wait are delivered as soon as all have come.
  std::thread peer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    MasterWrite("wxyz");
  });
  t = Clock::now();
  ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
  peer.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "wxyz");
  EXPECT_LT(MsSince(t), 400);
  // Bytes that wake the wait early do not shorten it: with half of the
  // bytes come, the read still ends at its total time-out, to the
  // microsecond (a deadline kept in whole milliseconds ended up to 1 ms
  // early, nearly every time).
  const CommTimeouts short_total = {0, 0, 150, 0, 0};
  ASSERT_EQ(SetCommTimeouts(handle_, &short_total), 1);
  // The bytes come at a different fraction of a millisecond each round.
  for (int i = 0; i < 8; ++i) {
    std::thread half([this, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(20000 + 370 * i));
      MasterWrite("wx");
    });
    t = Clock::now();
    ASSERT_EQ(ReadFile(handle_, buffer, sizeof buffer, &got), 1);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
    half.join();
    EXPECT_EQ(got, 2u);
    EXPECT_GE(us, 150000) << "round " << i;
  }
}

TEST_F(PlatformTest, WritesReachThePeerAndAStalledPeerBoundsThem) {
  OpenPort();
  Apply(19200);
  uint32_t put = 0;
  // 0xA5 has its top bit set, so this also fails if the line passes only seven bits.
  ASSERT_EQ(WriteFile(handle_, "\xA5\xA5", 2, &put), 1);
  EXPECT_EQ(put, 2u);
  EXPECT_EQ(MasterRead(2), "\xA5\xA5");

  // Nobody reads: fill the terminal's buffer within a constant bound.
  std::vector<char> lots(1 << 20, 'x');
  const CommTimeouts constant = {0xFFFFFFFFu, 0, 0, 0, 200};
  ASSERT_EQ(SetCommTimeouts(handle_, &constant), 1);
  auto t = Clock::now();
  // One mebibyte is more than the terminal buffers, so the write stops part-way after 0 * n + 200
  // ms. It still returns 1; only the count in put shows that bytes are left over.
  ASSERT_EQ(WriteFile(handle_, lots.data(), static_cast<uint32_t>(lots.size()), &put), 1);
  EXPECT_LT(put, lots.size());
  EXPECT_GE(MsSince(t), 190);
  EXPECT_LT(MsSince(t), 1500);
  // With the buffer full, multiplier * n + constant: 3 * 100 + 100 ms.
  const CommTimeouts per_byte = {0xFFFFFFFFu, 0, 0, 3, 100};
  ASSERT_EQ(SetCommTimeouts(handle_, &per_byte), 1);
  t = Clock::now();
  // Relies on the buffer still being full from the write before, which is why not one byte goes
  // out. MasterRead must not be called in between.
  ASSERT_EQ(WriteFile(handle_, lots.data(), 100, &put), 1);
  EXPECT_EQ(put, 0u);
  EXPECT_GE(MsSince(t), 390);
  EXPECT_LT(MsSince(t), 1500);
  // A pseudo-terminal keeps no count of unsent bytes.
  ComStat stat{};
  // The pointer for the error flags may be null when only the queue counts are wanted.
  EXPECT_EQ(ClearCommError(handle_, nullptr, &stat), 1);
  EXPECT_EQ(stat.cbOutQue, 0u);
}

TEST_F(PlatformTest, AVanishedDeviceFailsAtOnceAndCanBeOpenedAgain) {
  OpenPort();
  Apply(19200);
  close(master_);  // the emulator ends: the terminal hangs up
  // Without the reset, NewTerminal would close this number again, and by then it could belong to
  // another open file.
  master_ = -1;
  close(slave_);
  slave_ = -1;
  unsigned char buffer[8];
  uint32_t n = 0;
  ComStat stat{};
  Dcb dcb{};
  ASSERT_EQ(BuildCommDCB("COM3:9600,n,8,1", &dcb), 1);
  const auto t = Clock::now();
  // A hang-up is told apart from a quiet line by the result: a quiet line gives 1 with no bytes, a
  // dead one gives 0 and kErrorGenFailure.
  EXPECT_EQ(ReadFile(handle_, buffer, sizeof buffer, &n), 0);
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(WriteFile(handle_, "x", 1, &n), 0);
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(ClearCommError(handle_, nullptr, &stat), 0);
  EXPECT_EQ(LastError(), kErrorGenFailure);
  EXPECT_EQ(SetCommState(handle_, &dcb), 0);
  // One bound for all four calls. A write that waited out its time-out would alone take 8 * 1 +
  // 1500 = 1508 ms.
  EXPECT_LT(MsSince(t), 500);
  // The stand-in lets the dead handle go instead of answering "in place":
  // the open fails as the port's own open does, and the handle is closed.
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_EQ(ClearCommError(handle_, nullptr, &stat), 0);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  // The failed open above has already closed the handle, so TearDown must not try it again.
  handle_ = kInvalidHandle;

  NewTerminal();  // the emulator is back
  OpenPort();
  Apply(19200);
  EXPECT_EQ(WriteFile(handle_, "ok", 2, &n), 1);
  EXPECT_EQ(MasterRead(2), "ok");
}

TEST_F(PlatformTest, HandlesThatAreNoOpenPortAreRefused) {
  OpenPort();
  // The old value is kept to show that a handle which was once good is refused after its close,
  // like one that never was.
  const Handle closed = handle_;
  ASSERT_EQ(CloseHandle(handle_), 1);
  handle_ = kInvalidHandle;
  unsigned char b[1];
  uint32_t n = 0;
  Dcb dcb{};
  for (Handle h : {kInvalidHandle, Handle{1}, Handle{99999}, closed}) {
    // Clears the code left by the previous round, so that the check below sees the one
    // ClearCommError sets.
    SetLastError(0);
    EXPECT_EQ(ClearCommError(h, nullptr, nullptr), 0) << h;
    EXPECT_EQ(LastError(), kErrorInvalidHandle) << h;
    EXPECT_EQ(ReadFile(h, b, 1, &n), 0) << h;
    EXPECT_EQ(WriteFile(h, b, 1, &n), 0) << h;
    EXPECT_EQ(SetCommTimeouts(h, &kNoWait), 0) << h;
    EXPECT_EQ(SetCommState(h, &dcb), 0) << h;
    EXPECT_EQ(SetupComm(h, 1024, 2048), 0) << h;
    EXPECT_EQ(CloseHandle(h), 0) << h;
    EXPECT_EQ(LastError(), kErrorInvalidHandle) << h;
  }
  // Standard output was not a port, and is still open.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
}

TEST(BuildCommDcb, ParsesTheModeText) {
  // Parity counts n as 0, o as 1 and e as 2; stop holds 0 for one stop bit, 1 for 1.5 and 2 for
  // two. The port name may be left out, "96" is short for 9600, and text that ends after the rate
  // leaves size, parity and stop bits at the zeros of the fresh Dcb. Anything after the stop bits
  // is refused.
  const struct {
    const char* text;
    int ok;
    uint32_t rate;
    uint8_t bits, parity, stop;
  } kCases[] = {
      {"COM1:9600,n,8,1", 1, 9600, 8, 0, 0},   {"com4:19200,N,8,1", 1, 19200, 8, 0, 0},
      {"COM2:1200,e,7,2", 1, 1200, 7, 2, 2},   {"COM3: 4800 , o , 8 , 1", 1, 4800, 8, 1, 0},
      {"96,n,8,1", 1, 9600, 8, 0, 0},           {"COM1:2400", 1, 2400, 0, 0, 0},
      {"COM1:9600,n,8,1.5", 1, 9600, 8, 0, 1}, {"COM1:", 0, 0, 0, 0, 0},
      {"COM1:9600,q,8,1", 0, 0, 0, 0, 0},      {"COM1:9600,n,9,1", 0, 0, 0, 0, 0},
      {"COM1:9600,n,8,3", 0, 0, 0, 0, 0},      {"COM1:9600,n,8,1,z", 0, 0, 0, 0, 0},
      {"COM1:9600,n,8,1 junk", 0, 0, 0, 0, 0}, {"", 0, 0, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    Dcb d{};
    ASSERT_EQ(BuildCommDCB(c.text, &d), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(LastError(), kErrorInvalidParameter) << c.text;
      continue;
    }
    EXPECT_EQ(d.DCBlength, sizeof(Dcb));
    EXPECT_EQ(d.BaudRate, c.rate) << c.text;
    EXPECT_EQ(d.ByteSize, c.bits) << c.text;
    EXPECT_EQ(d.Parity, c.parity) << c.text;
    EXPECT_EQ(d.StopBits, c.stop) << c.text;
    EXPECT_TRUE(d.flags & dcb::kBinary);
    // The mode text never turns on a handshake, neither XON/XOFF nor CTS or DSR.
    EXPECT_EQ(d.flags & (dcb::kOutX | dcb::kInX | dcb::kOutxCtsFlow | dcb::kOutxDsrFlow), 0u) << c.text;
    EXPECT_EQ(dcb::DtrControl(d), dcb::kDtrControlEnable);
  }
  EXPECT_EQ(BuildCommDCB(nullptr, nullptr), 0);
}

// ---------------------------------------------------- stand-in switch libraries

TEST_F(PlatformTest, APortIsHeldExclusively) {
  OpenPort();
  // This process again: "in place" with the final flag 0, the handle it
  // holds with 1.
  EXPECT_EQ(Open(0), kInvalidHandle);
  EXPECT_EQ(LastError(), kOpenPortInPlace);
  // The same handle comes back and nothing is counted: the single CloseHandle further down is
  // enough to free the port.
  EXPECT_EQ(Open(1), handle_);

  // Another process gets a plain open failure, not a shared line.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the inherited record stayed, Open(1) would give the child the parent's handle back, as it
    // just did in the parent, and the lock would not be tested.
    CloseHandle(handle_);  // forget the inherited record; the lock stays with the parent
    const Handle h = Open(1);
    // _exit leaves at once, without returning into the test runner; otherwise the child would run
    // TearDown too and delete the folder the parent still uses. The verdict travels in the exit
    // status, 0 for the expected refusal.
    _exit(h == kInvalidHandle && LastError() == kErrorAccessDenied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Closed, it can be opened again; the new handle works.
  ASSERT_EQ(CloseHandle(handle_), 1);
  handle_ = Open(0);
  ASSERT_NE(handle_, kInvalidHandle);
  uint32_t n = 0;
  ASSERT_EQ(SetCommTimeouts(handle_, &kNoWait), 1);
  EXPECT_EQ(WriteFile(handle_, "z", 1, &n), 1);
  EXPECT_EQ(MasterRead(1), "z");
}

TEST_F(PlatformTest, PortNamesMapThroughTheSettingsFile) {
  char path[PATH_MAX];
  // COM3 has an entry under [Ports] and gives the link. COM2 has none, so it falls back to the
  // serial device numbered one lower: port 2 is /dev/ttyS1.
  DevicePath(3, path, sizeof path);
  EXPECT_EQ(std::string(path), link_);
  DevicePath(2, path, sizeof path);
  EXPECT_EQ(std::string(path), "/dev/ttyS1");
  const std::string before = ReadAll(settings_);
  // A number is required, 0 and 256 are out of range, and nothing may follow the digits. All of
  // these look like a missing port to the caller.
  for (const char* name : {"COM0", "COM", "LPT1", "COM3x", "COM256", ""}) {
    EXPECT_EQ(SwitchCreateFile(name, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', 1), kInvalidHandle)
        << name;
    EXPECT_EQ(LastError(), kErrorFileNotFound) << name;
  }
  EXPECT_EQ(SwitchCreateFile(nullptr, kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', 1), kInvalidHandle);
  // Any letter case; the default path is never written into the file.
  handle_ = SwitchCreateFile("com3", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', 1);
  EXPECT_NE(handle_, kInvalidHandle);
  (void)SwitchCreateFile("COM9", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, '-', 1);
  // Neither the successful open nor the failed ones, COM9 without an entry among them, may have
  // changed the file.
  EXPECT_EQ(ReadAll(settings_), before);
}

TEST_F(PlatformTest, TheSelectorNeedsAnOutputAndAMode) {
  // Output and mode must both be acceptable: the rows fail on the output character, on a null
  // mode, or on a mode that merely begins with a known word. The one row that opens shows that
  // letter case does not count. It comes last, and the code after the loop needs its handle.
  const struct {
    char output;
    const char* mode;
    bool opens;
  } kCases[] = {{'-', "INT", false}, {'5', "EXT", false}, {'0', "NONE", false},
                {'2', nullptr, false}, {'1', "EXTRA", false}, {'2', "ext", true}};
  for (const auto& c : kCases) {
    const Handle h =
        DvSwitchCreateFile("COM3", kGenericReadWrite, 0, nullptr, kOpenExisting, 0, 0, c.output, c.mode, 1);
    if (!c.opens) {
      EXPECT_EQ(h, kInvalidHandle) << c.output;
      EXPECT_EQ(LastError(), kOpenCodeFirst) << c.output;
      continue;
    }
    ASSERT_NE(h, kInvalidHandle);
    handle_ = h;
    EXPECT_EQ(DvGetCommError(), 0u);  // a quiet line
  }
  ASSERT_EQ(CloseHandle(handle_), 1);
  handle_ = kInvalidHandle;
  // The call takes no handle. It gave 0 while the port was open and gives kCeMode once the port is
  // closed.
  EXPECT_EQ(DvGetCommError(), uint32_t(kCeMode));
}

// Whether another process can take the stream lock of COM3 at once.
bool OtherProcessCanLock(const std::string& lock_path) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(lock_path.c_str(), O_RDONLY);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PlatformTest, StreamLocksAreSeenByOtherProcessesAndNest) {
  const std::string lock_path = dir_ + "/config/talvo/COM3.lock";
  EXPECT_EQ(ExitStream("COM3"), 0);  // nothing held
  EXPECT_EQ(EnterStream(""), 0);
  EXPECT_EQ(EnterStream(nullptr), 0);
  ASSERT_EQ(EnterStream("COM3"), 1);
  EXPECT_FALSE(OtherProcessCanLock(lock_path));
  // A second entry under another letter case counts on the same lock. Two entries need two exits:
  // after the first exit the other process is still kept out, after the second it gets in.
  ASSERT_EQ(EnterStream("com3"), 1);
  ASSERT_EQ(ExitStream("COM3"), 1);
  EXPECT_FALSE(OtherProcessCanLock(lock_path));
  ASSERT_EQ(ExitStream("COM3"), 1);
  // The lock file has to outlive the release, since the child opens it without creating it.
  EXPECT_TRUE(OtherProcessCanLock(lock_path));
  EXPECT_EQ(ExitStream("COM3"), 0);

  // Held by another process: EnterStream waits for it, and gives up.
  for (int hold_ms : {300, 4000}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = open(lock_path.c_str(), O_RDONLY);
      const bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
      (void)!write(ready[1], "r", 1);
      if (locked) usleep(static_cast<useconds_t>(hold_ms) * 1000);
      _exit(0);
    }
    char c;
    // The child writes its byte after it has the lock, so the parent cannot reach EnterStream
    // before the lock is taken.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const auto t = Clock::now();
    const int entered = EnterStream("COM3");
    const long waited = MsSince(t);
    if (hold_ms < static_cast<int>(kStreamLockWaitMs)) {
      EXPECT_EQ(entered, 1);
      // The child's sleep may begin before the parent's clock does, so the measured wait can be
      // somewhat shorter than the hold.
      EXPECT_GE(waited, hold_ms - 100);
      EXPECT_EQ(ExitStream("COM3"), 1);
    } else {
      EXPECT_EQ(entered, 0);
      EXPECT_GE(waited, static_cast<long>(kStreamLockWaitMs) - 50);
      // Returning before the hold is over proves that EnterStream gave up by itself and was not
      // let in late.
      EXPECT_LT(waited, hold_ms);
    }
    // In the long case the child is still asleep and holding the lock; killing it frees the lock,
    // and waitpid leaves no zombie behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
  }
}

// ------------------------------------------------------------------- files

TEST_F(PlatformTest, SettingsNamesAndTheSettingsFolder) {
  char out[PATH_MAX];
  // A bare name lives in $XDG_CONFIG_HOME/talvo, made when missing.
  setenv("XDG_CONFIG_HOME", (dir_ + "/fresh/deeper").c_str(), 1);
  // None of fresh, deeper and talvo exists yet, so the whole chain of folders has to be made, not
  // just the last one.
  ASSERT_EQ(SettingsPath("TALVO.INI", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir_ + "/fresh/deeper/talvo/TALVO.INI");
  struct stat st{};
  EXPECT_EQ(stat((dir_ + "/fresh/deeper/talvo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A relative or missing XDG_CONFIG_HOME: ~/.config/talvo.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  ASSERT_EQ(SettingsPath("TALVO.INI", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir_ + "/home/.config/talvo/TALVO.INI");
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(SettingsPath("X.INI", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir_ + "/home/.config/talvo/X.INI");
  // A name with a folder is used as it is.
  ASSERT_EQ(SettingsPath("sub/A.INI", out, sizeof out), 1);
  // The name comes back unchanged and is not joined to the settings folder.
  EXPECT_EQ(std::string(out), "sub/A.INI");
  EXPECT_EQ(SettingsPath("", out, sizeof out), 0);
  EXPECT_EQ(SettingsPath("TALVO.INI", out, 8), 0);  // does not fit

  // Through the platform: written, then read back, by the bare name.
  Platform& p = HostPlatform();
  // Set after HostPlatform() was fetched: the folder is looked up at each call and not remembered
  // from the first.
  setenv("XDG_CONFIG_HOME", (dir_ + "/other").c_str(), 1);
  EXPECT_EQ(p.WritePrivateProfileString("Settings", "COMPort", "COM2", "TALVO.INI"), 1);
  EXPECT_NE(ReadAll(dir_ + "/other/talvo/TALVO.INI").find("COMPort=COM2"), std::string::npos);
  char value[8] = {};
  // The result is the length without the terminator, 4 for "COM2".
  EXPECT_EQ(p.GetPrivateProfileString("Settings", "COMPort", "", value, sizeof value, "TALVO.INI"), 4u);
  EXPECT_STREQ(value, "COM2");
  // HEXLOG is not in the file, so the caller's default comes back.
  EXPECT_EQ(p.GetPrivateProfileInt("Settings", "HEXLOG", 7, "TALVO.INI"), 7u);
}

TEST_F(PlatformTest, AppendingCreatesAndNeverTruncates) {
  const std::string log = dir_ + "/log.txt";
  const mode_t old_mask = umask(022);
  ASSERT_EQ(AppendToFile(log.c_str(), "\r\nab", 4), 1);
  ASSERT_EQ(AppendToFile(log.c_str(), "c\0d", 3), 1);
  ASSERT_EQ(AppendToFile(log.c_str(), "", 0), 1);
  EXPECT_EQ(ReadAll(log), std::string("\r\nabc\0d", 7));
  struct stat st{};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the log holds all traffic: for its owner only
  umask(old_mask);
  EXPECT_EQ(AppendToFile((dir_ + "/missing/log.txt").c_str(), "x", 1), 0);
  EXPECT_EQ(AppendToFile("", "x", 1), 0);

  EXPECT_EQ(FileExists(log.c_str()), 1);
  EXPECT_EQ(FileExists(dir_.c_str()), 0);  // a folder is no file
  EXPECT_EQ(FileExists((dir_ + "/none").c_str()), 0);
  EXPECT_EQ(FileExists(nullptr), 0);
}

TEST(ModuleFileName, IsTheFullNameOfTheObjectThisCodeIsIn) {
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  char name[PATH_MAX];
  const uint32_t n = ModuleFileName(nullptr, name, sizeof name);
  // A null module stands for the object that contains this code, here the test program itself, so
  // the name equals the resolved /proc/self/exe.
  EXPECT_EQ(std::string(name), exe);
  EXPECT_EQ(n, std::strlen(exe));
  // Cut to the buffer, terminated, with the buffer's size as the result.
  char small[5];
  // Four characters and the terminator fill the 5 bytes. A name that fits gives its length, which
  // is below the buffer size, so a result equal to the size tells the caller it was cut.
  EXPECT_EQ(ModuleFileName(nullptr, small, sizeof small), 5u);
  EXPECT_EQ(std::string(small), std::string(exe, 4));
  // The folder rule of the seam: '/' starts a full name and separates folders.
  Platform& p = HostPlatform();
  EXPECT_TRUE(p.HasDrive("/usr/share/x.uk"));
  EXPECT_FALSE(p.HasDrive("lang/x.uk"));
  // A drive letter has no meaning here; such a name counts as relative.
  EXPECT_FALSE(p.HasDrive("C:x.uk"));
  EXPECT_TRUE(p.IsFolderSeparator('/'));
  EXPECT_FALSE(p.IsFolderSeparator('\\'));
}

// ----------------------------------------------------------- pointer tests

TEST(PointerTests, NeverFaultAndFollowTheMappings) {
  const long page = sysconf(_SC_PAGESIZE);
  // One mapping of three pages, so that pages with different rights lie side by side and a range
  // can cross from one into the next.
  auto* block = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  char* writable = block;
  char* read_only = block + page;
  char* none = block + 2 * page;
  ASSERT_EQ(mprotect(read_only, page, PROT_READ), 0);
  ASSERT_EQ(mprotect(none, page, PROT_NONE), 0);
  // Mapping a page and removing it again yields an address that is valid in form but has nothing
  // behind it.
  auto* unmapped = static_cast<char*>(mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_EQ(munmap(unmapped, page), 0);
  char stack[64];
  static const char kText[] = "constant";
  // 0 means the access is allowed, 1 that it is not. A range is as good as its worst page: 16
  // bytes from 8 before the end of the writable page can be read but not written. An empty range
  // passes everywhere, even at null. The last row starts 16 bytes below the top of the address
  // space, so 64 bytes run past the end.
  const struct {
    const char* what;
    void* p;
    std::size_t n;
    int bad_read, bad_write;
  } kCases[] = {
      {"null", nullptr, 1, 1, 1},
      {"null, empty", nullptr, 0, 0, 0},
      {"stack", stack, sizeof stack, 0, 0},
      {"constant text", const_cast<char*>(kText), sizeof kText, 0, 1},
      {"writable page", writable, static_cast<std::size_t>(page), 0, 0},
      {"read-only page", read_only, 16, 0, 1},
      {"writable into read-only", writable + page - 8, 16, 0, 1},
      {"read-only into none", read_only + page - 8, 16, 1, 1},
      {"no access", none, 1, 1, 1},
      {"no access, empty", none, 0, 0, 0},
      {"unmapped", unmapped, 1, 1, 1},
      {"wrapping around", reinterpret_cast<void*>(~uintptr_t{0} - 15), 64, 1, 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsBadReadPtr(c.p, c.n), c.bad_read) << c.what;
    EXPECT_EQ(IsBadWritePtr(c.p, c.n), c.bad_write) << c.what;
  }
  // The probed memory is left as it was.
  std::memset(writable, 0x5A, 16);
  EXPECT_EQ(IsBadWritePtr(writable, 16), 0);
  // A write test that stored some value of its own would be caught here.
  EXPECT_EQ(writable[0], 0x5A);
  munmap(block, 3 * page);
}

// ------------------------------------------------------- clock, desktop, version

TEST(HostPlatform, TicksInMillisecondsNoDesktopAndNoWin32s) {
  Platform& p = HostPlatform();
  const uint32_t t0 = p.GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x54 it gives 100.
  const uint32_t elapsed = p.GetTickCount() - t0;
  EXPECT_GE(elapsed, 99u);
  EXPECT_LT(elapsed, 1000u);

  testing::internal::CaptureStderr();
  const auto t = Clock::now();
  // With no desktop there is nobody to answer, so the call prints to standard error and returns 1
  // without waiting.
  EXPECT_EQ(p.MessageBox("DXLOG enabled in TALVO.INI", "WARNING"), 1);
  EXPECT_LT(MsSince(t), 500);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("WARNING"), std::string::npos);
  EXPECT_NE(said.find("DXLOG enabled in TALVO.INI"), std::string::npos);
  // Caption and text share one line, ended by the only newline.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);

  EXPECT_EQ(p.GetVersion() & 0x80000000u, 0u);  // the driver must not take the Win32s route
  // Starts as a non-null value, so the null checked below shows that the failing call cleared it.
  ThunkEntry entry = reinterpret_cast<ThunkEntry>(1);
  EXPECT_EQ(p.CallUTRegister(nullptr, nullptr, "TL32S225.DLL", "UTInit", "UTProc", &entry, nullptr, nullptr), 0);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(p.SetCursor(p.LoadWaitCursor()), nullptr);
}

}  // namespace
}  // namespace tlv::posix
