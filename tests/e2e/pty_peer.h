// A scripted peer on the master end of a pseudo-terminal, standing where the
// TALVO box would be.  It knows nothing of the driver's code: it reads the
// bytes the driver writes to the slave end, notes when they came and at
// which line rate the slave was set at that moment (tcgetattr), and answers
// with the bytes a script returns, each piece at its own delay, and never
// before the chunk and the answer's first byte could have crossed the line
// at its rate (the driver takes bytes that come sooner for strays).
//
// Every write of the driver arrives as one chunk: bytes that follow one
// another within a few milliseconds are taken together, and the driver
// always waits for a reply or a time-out between two frames.
//
// The peer keeps the slave end open itself, as a real line stays there when
// the driver closes its port, so the master never sees a hang-up.  A script
// can end the line instead (Send::hang_up): the peer then closes both of its
// ends, and the driver's port is left on a terminal that has hung up, as
// when an adapter is pulled out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace conformance {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline long MsBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

inline Bytes B(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(static_cast<uint8_t>(v));
  return b;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string Hex(const Bytes& b) {
  std::string s;
  char h[4];
  for (uint8_t v : b) {
    std::snprintf(h, sizeof h, "%02X ", v);
    s += h;
  }
  return s;
}

// The baud rate of a termios speed value, 0 for one this peer does not know.
inline int BaudOf(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

// What the driver wrote in one go.
struct Chunk {
  Bytes bytes;
  Clock::time_point at;  // when its first byte was read
  int rate = 0;          // the slave's output rate at that moment
  int input_rate = 0;    // and its input rate
  termios tio{};         // the slave's whole line setting at that moment
};

// One piece of an answer: bytes sent at_ms after the chunk was read; with
// hang_up, the line ends after them (the peer closes its ends).
struct Send {
  long at_ms = 0;
  Bytes bytes;
  bool hang_up = false;
};
using Answer = std::vector<Send>;
using Script = std::function<Answer(const Chunk&)>;

class PtyPeer {
 public:
  // Makes the pseudo-terminal and puts a symbolic link to its slave at link.
  // hold_slave false: the slave end is closed at once, so the master sees
  // a hang-up whenever the driver has not opened it.
  explicit PtyPeer(std::string link, bool hold_slave = true) : link_(std::move(link)) {
    char name[PATH_MAX];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    if (!hold_slave) {
      close(slave_);
      slave_ = -1;
    }
    (void)fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The line's far end stays in this process: a program started from it
    // (the library's process under Wine) holding a copy would keep the
    // line up after a hang-up.
    (void)fcntl(master_, F_SETFD, FD_CLOEXEC);
    if (slave_ >= 0) (void)fcntl(slave_, F_SETFD, FD_CLOEXEC);
    (void)unlink(link_.c_str());
    if (symlink(name, link_.c_str()) != 0) return;
    ok_ = true;
  }
  ~PtyPeer() {
    Stop();
    (void)unlink(link_.c_str());
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  bool ok() const { return ok_; }

  // Starts answering with script (a peer with no script stays silent).
  void Start(Script script) {
    Stop();
    script_ = std::move(script);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_rate_ = CurrentRate();
      rates_.assign(1, last_rate_);
    }
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Everything the driver wrote so far, and forgetting it.
  std::vector<Chunk> Chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  std::vector<Chunk> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Chunk> c;
    c.swap(chunks_);
    return c;
  }
  // The distinct output rates the slave went through, as sampled every
  // millisecond while the peer runs (the rate at Start comes first).
  std::vector<int> Rates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rates_;
  }
  void ClearRates() {
    std::lock_guard<std::mutex> lock(mutex_);
    rates_.clear();
    if (last_rate_ != 0) rates_.push_back(last_rate_);
  }
  // Waits until at least n chunks have come, up to ms.
  bool WaitChunks(std::size_t n, long ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (chunks_.size() >= n) return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // When the line was ended by a script's hang-up; false while it was not.
  bool HungUpAt(Clock::time_point* at) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hung_up_) return false;
    *at = hung_up_at_;
    return true;
  }
  int CurrentRate() const {
    termios t{};
    return tcgetattr(LineFd(), &t) == 0 ? BaudOf(cfgetospeed(&t)) : 0;
  }

 private:
  // The descriptor whose line settings are the slave's: the slave itself,
  // else the master (whose termios calls reach the slave on Linux).
  int LineFd() const { return slave_ >= 0 ? slave_ : master_; }

  struct Pending {
    Clock::time_point at;
    Bytes bytes;
    bool hang_up;
  };

  // Closes both ends: the slave that the driver opened has hung up.
  void HangUp() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
    if (master_ >= 0) close(master_);
    master_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    hung_up_ = true;
    hung_up_at_ = Clock::now();
  }

  void SampleRate() {
    const int r = CurrentRate();
    if (r != last_rate_) {
      std::lock_guard<std::mutex> lock(mutex_);
      rates_.push_back(r);
      last_rate_ = r;
    }
  }

  void Run() {
    std::vector<Pending> pending;
    while (running_) {
      if (master_ < 0) {  // the line was ended: nothing more comes or goes
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      SampleRate();
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < pending.size() && master_ >= 0;) {
        if (pending[i].at <= now) {
          WriteAll(pending[i].bytes);
          if (pending[i].hang_up) HangUp();
          pending.erase(pending.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
      if (master_ < 0) continue;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0 || !(p.revents & POLLIN)) {
        // No slave open (a hang-up on the master): look again shortly.
        if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      Chunk c;
      c.at = Clock::now();
      termios t{};
      if (tcgetattr(LineFd(), &t) == 0) {
        c.tio = t;
        c.rate = BaudOf(cfgetospeed(&t));
        c.input_rate = BaudOf(cfgetispeed(&t));
      }
      // The rest of the same write follows at once.
      for (;;) {
        uint8_t buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
          c.bytes.insert(c.bytes.end(), buffer, buffer + n);
          continue;
        }
        pollfd q{master_, POLLIN, 0};
        if (poll(&q, 1, 3) <= 0 || !(q.revents & POLLIN)) break;
      }
      if (c.bytes.empty()) continue;
      Answer answer = script_ ? script_(c) : Answer{};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back(c);
      }
      // As on a line, no answer before the chunk has crossed the wire and
      // the answer's first byte after it (10 bits each at the line's rate).
      const Clock::time_point earliest =
          c.at + std::chrono::microseconds(c.rate > 0 ? static_cast<long>((c.bytes.size() + 1) * 10'000'000u / static_cast<unsigned>(c.rate)) : 0);
      for (Send& s : answer)
        pending.push_back({std::max(earliest, c.at + std::chrono::milliseconds(s.at_ms)), std::move(s.bytes), s.hang_up});
    }
  }

  void WriteAll(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = write(master_, b.data() + done, b.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{master_, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) return;
      }
    }
  }

  std::string link_;
  int master_ = -1;
  int slave_ = -1;
  bool ok_ = false;
  Script script_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Chunk> chunks_;
  std::vector<int> rates_;
  int last_rate_ = 0;
  bool hung_up_ = false;
  Clock::time_point hung_up_at_;
};

}  // namespace conformance
