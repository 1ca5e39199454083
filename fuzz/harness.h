// Shared pieces of the fuzz targets: a reader over the fuzzer's input, a
// driver with its port already open on a simulated line (as a login leaves
// it), and the failure exit for a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "sim/sim_platform.h"
#include "sim/sim_state.h"

namespace tlv::fuzz {

// A broken invariant: report it and abort, which libFuzzer records as a
// crash with the input that caused it.
[[noreturn]] inline void Fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "fuzz invariant broken: %s %s\n", what, detail);
  std::abort();
}

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  std::size_t Left() const { return n_; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  std::vector<uint8_t> Take(std::size_t k) {
    if (k > n_) k = n_;
    std::vector<uint8_t> v(p_, p_ + k);
    p_ += k;
    n_ -= k;
    return v;
  }
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const uint8_t* p_;
  std::size_t n_;
};

// The shipped English language file, read once from the source tree.
inline const std::string& ShippedLanguageFile() {
  static const std::string text = [] {
    std::ifstream f(TLV_SOURCE_DIR "/lang/TALVOWIN.UK", std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }();
  return text;
}

// Settings in memory and the port open on line 0 at 19200 baud with the
// driver's time-outs and line settings, a login id set: the state a login
// leaves, without its traffic.
inline void OpenPort(sim::SimPlatform& plat, Driver& d) {
  sim::OpenCom1(plat, d);
  std::snprintf(d.LanguageFile, sizeof d.LanguageFile, "%s", "C:\\TALVO\\TALVOWIN.UK");
}

// A text buffer of the driver must hold its NUL within its size.
inline void CheckTerminated(const char* p, std::size_t size, const char* what) {
  if (std::memchr(p, 0, size) == nullptr) Fail("text not terminated within its buffer:", what);
}

}  // namespace tlv::fuzz
