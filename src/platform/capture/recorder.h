// The capture's recorder: the capture file, the record buffer, and the
// writer that formats one JSON record into the buffer without allocating.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/capture/format.h"
#include "platform/capture/host.h"

namespace tlv::capture {

// The appends a record is made of, inlined where they are used: a call
// costs more than most of them.
#define TLV_CAPTURE_INLINE [[gnu::always_inline]] inline

// The buffer the records of one export call go into (allocated once).
inline constexpr std::size_t kBufferBytes = 256 * 1024;
// The part of the file mapped at a time.
inline constexpr std::size_t kWindowBytes = 1024 * 1024;

// One record being formatted: {"v":1,"type":"...","t":..., ...}.  Every
// append is bounded by the room the recorder made for the record.  The
// appends are inline and copy whole runs (a key, a number's digits, a
// byte's two digits) rather than one character a call: they run for every
// record of every call while a capture is on.  A record's line is a value
// of the code that fills it, and the appends that are not inline take and
// give back its position rather than the line: its position and end then
// stay in registers, where a store through a char pointer, which may be
// any object, would otherwise make the compiler reload them after each.
class Line {
 public:
  Line() = default;  // no line: no capture on
  Line(char* at, std::size_t room) : start_(at), p_(at), end_(at + room) {}
  explicit operator bool() const { return start_ != nullptr; }
  // A key given as a literal: its length is known where it is written.
  template <std::size_t N>
  TLV_CAPTURE_INLINE Line& Key(const char (&k)[N]) {
    char* p = p_;
    if (static_cast<std::size_t>(end_ - p) < N + 3) {
      p_ = SlowKeyAt(p, end_, !first_, k, N - 1);
      first_ = false;
      return *this;
    }
    if (!first_) *p++ = ',';
    first_ = false;
    *p++ = '"';
    std::memcpy(p, k, N - 1);
    p += N - 1;
    *p++ = '"';
    *p++ = ':';
    p_ = p;
    return *this;
  }
  // A key after the first, written as ,"k": in one run: the record's head
  // comes first, so every key a record adds after it is one of these.
  template <std::size_t N>
  TLV_CAPTURE_INLINE Line& Next(const char (&k)[N]) {
    char* p = p_;
    if (static_cast<std::size_t>(end_ - p) < N + 3) {
      p_ = SlowKeyAt(p, end_, true, k, N - 1);
      first_ = false;
      return *this;
    }
    p[0] = ',';
    p[1] = '"';
    std::memcpy(p + 2, k, N - 1);
    p[N + 1] = '"';
    p[N + 2] = ':';
    p_ = p + N + 3;
    return *this;
  }
  TLV_CAPTURE_INLINE Line& Int(long long v) {
    if (v < 0) {
      Put('-');
      return Uint(static_cast<unsigned long long>(-(v + 1)) + 1);
    }
    return Uint(static_cast<unsigned long long>(v));
  }
  // The digits go straight into the record, two at a time, the last first.
  TLV_CAPTURE_INLINE Line& Uint(unsigned long long v) {
    // Most numbers of a record (handles, counts, flags) are one digit.
    if (v < 10 && p_ < end_) {
      *p_++ = static_cast<char>('0' + v);
      return *this;
    }
    char* p = p_;
    if (v < 1000 && end_ - p >= 3) {
      // Counts and time limits: two or three digits without a division
      // loop.
      // (The mask changes nothing below 100; it shows a compiler that
      // follows paths it cannot rule out that the read is in the table.)
      const auto small = static_cast<unsigned>(v);
      if (small < 100) {
        std::memcpy(p, kPairs + (small * 2 & 0xFFu), 2);
        p_ = p + 2;
      } else {
        const unsigned high = small / 100;
        p[0] = static_cast<char>('0' + high);
        std::memcpy(p + 1, kPairs + (small - high * 100) * 2, 2);
        p_ = p + 3;
      }
      return *this;
    }
    p_ = DigitsAt(p, end_, v);
    return *this;
  }
  // A short run of one of a few words: n (at most 16) bytes of a 16-byte
  // block, copied as one block when there is room for it.
  TLV_CAPTURE_INLINE Line& Word(const char (&w)[16], std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= 16) {
      std::memcpy(p_, w, 16);
      p_ += n;
    } else {
      p_ = CutAt(p_, end_, w, n);
    }
    return *this;
  }
  // The leading digits of the time written last (its microseconds less the
  // last four digits), kept: the times of one stretch of records share
  // them, so only the last four are formatted anew.
  struct TimeDigits {
    unsigned long long high = ~0ull;
    char text[24] = {};
    std::size_t size = 0;
  };
  // A time in microseconds, as Uint writes it.
  TLV_CAPTURE_INLINE Line& Time(unsigned long long v, TimeDigits& kept) {
    const unsigned long long high = v / 10000;
    char* p = p_;
    if (high == 0 || static_cast<std::size_t>(end_ - p) < sizeof kept.text + 4) return Uint(v);
    if (high != kept.high) {
      kept.size = static_cast<std::size_t>(DigitsAt(kept.text, kept.text + sizeof kept.text, high) - kept.text);
      kept.high = high;
    }
    std::memcpy(p, kept.text, sizeof kept.text);
    p += kept.size;
    const auto low = static_cast<unsigned>(v - high * 10000);
    std::memcpy(p, kPairs + low / 100 * 2, 2);
    std::memcpy(p + 2, kPairs + low % 100 * 2, 2);
    p_ = p + 4;
    return *this;
  }
  // Quoted; bytes outside printable ASCII as \u00XX.
  TLV_CAPTURE_INLINE Line& Text(const char* s, std::size_t max) {
    p_ = TextAt(p_, end_, s, max);
    return *this;
  }
  // Quoted "A5 01" runs without blanks: "A501".
  TLV_CAPTURE_INLINE Line& Hex(const void* data, std::size_t n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto* b = static_cast<const unsigned char*>(data);
    char* p = p_;
    if (static_cast<std::size_t>(end_ - p) < 2 * n + 2) {
      p_ = HexCutAt(p, end_, b, n);
      return *this;
    }
    *p++ = '"';
    for (std::size_t i = 0; i < n; ++i) {
      p[0] = kHex[b[i] >> 4];
      p[1] = kHex[b[i] & 15];
      p += 2;
    }
    *p++ = '"';
    p_ = p;
    return *this;
  }
  template <std::size_t N>
  TLV_CAPTURE_INLINE Line& Raw(const char (&s)[N]) {
    if (static_cast<std::size_t>(end_ - p_) >= N - 1) {
      std::memcpy(p_, s, N - 1);
      p_ += N - 1;
    } else {
      p_ = CutAt(p_, end_, s, N - 1);
    }
    return *this;
  }
  // Bytes of a terminated text that is JSON already (a name the code
  // chose).  Not an overload of Raw: a literal would take it, the
  // conversion to a pointer counting as an exact match, and lose its
  // length known where it is written.
  Line& RawText(const char* s) {
    Bytes(s, std::strlen(s));
    return *this;
  }
  // Bytes that are JSON already (a value formatted once and kept).
  TLV_CAPTURE_INLINE Line& Json(const char* s, std::size_t n) {
    Bytes(s, n);
    return *this;
  }
  // The same from a buffer of at least B bytes: a run no longer than B
  // goes as one block of B, of a length known where it is written, when
  // there is room for the block.
  template <std::size_t B>
  TLV_CAPTURE_INLINE Line& Kept(const char* s, std::size_t n) {
    if (n <= B && static_cast<std::size_t>(end_ - p_) >= B) {
      std::memcpy(p_, s, B);
      p_ += n;
    } else {
      p_ = CutAt(p_, end_, s, n);
    }
    return *this;
  }
  std::size_t Length() const { return static_cast<std::size_t>(p_ - start_); }
  TLV_CAPTURE_INLINE std::size_t Finish() {  // closes the record with "}\n"; its length
    if (end_ - p_ >= 2) {
      p_[0] = '}';
      p_[1] = '\n';
      p_ += 2;
    } else {
      Put('}');
      Put('\n');
    }
    return Length();
  }

 private:
  static constexpr unsigned long long kPowers[20] = {1ull,
                                                     10ull,
                                                     100ull,
                                                     1000ull,
                                                     10000ull,
                                                     100000ull,
                                                     1000000ull,
                                                     10000000ull,
                                                     100000000ull,
                                                     1000000000ull,
                                                     10000000000ull,
                                                     100000000000ull,
                                                     1000000000000ull,
                                                     10000000000000ull,
                                                     100000000000000ull,
                                                     1000000000000000ull,
                                                     10000000000000000ull,
                                                     100000000000000000ull,
                                                     1000000000000000000ull,
                                                     10000000000000000000ull};
  // The two digits of each number below 100 (room for any index the
  // mask below 256 gives: see Uint).
  static constexpr char kPairs[256] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // v's digits at p, or p moved to end when they do not fit (the record
  // is cut at its end, as with any other append); where they end.
  static char* DigitsAt(char* p, char* end, unsigned long long v) {
    // The number of digits from the highest bit set: log10(2) is close to
    // 1233/4096, and one comparison puts it right.
    const auto bits = static_cast<std::size_t>(64 - __builtin_clzll(v | 1));
    std::size_t n = (bits * 1233) >> 12;
    n = n + 1 - (v < kPowers[n] ? 1 : 0);
    if (n == 0) n = 1;
    if (static_cast<std::size_t>(end - p) < n) return end;
    char* d = p + n;
    while (v >= 100) {
      const auto two = static_cast<std::size_t>(v % 100) * 2;
      v /= 100;
      d -= 2;
      d[0] = kPairs[two];
      d[1] = kPairs[two + 1];
    }
    if (v >= 10) {
      d -= 2;
      d[0] = kPairs[v * 2];
      d[1] = kPairs[v * 2 + 1];
    } else {
      *--d = static_cast<char>('0' + v);
    }
    return p + n;
  }
  static char* TextAt(char* p, char* end, const char* s, std::size_t max);
  TLV_CAPTURE_INLINE void Put(char c) {
    if (p_ < end_) *p_++ = c;
  }
  // Bytes without the room for them whole: as many as fit (out of line,
  // so that a literal's copy stays one run of a known length).
  [[gnu::noinline]] static char* CutAt(char* p, char* end, const char* s, std::size_t n) {
    const auto room = static_cast<std::size_t>(end - p);
    if (n > room) n = room;
    std::memcpy(p, s, n);
    return p + n;
  }
  // A key without the room for it whole: as much of it as fits.
  [[gnu::noinline]] static char* SlowKeyAt(char* p, char* end, bool comma, const char* k, std::size_t n) {
    Line l(p, static_cast<std::size_t>(end - p));
    if (comma) l.Put(',');
    l.Put('"');
    l.Bytes(k, n);
    l.Put('"');
    l.Put(':');
    return l.p_;
  }
  // Bytes without the room for them whole: as many as fit.
  [[gnu::noinline]] static char* HexCutAt(char* p, char* end, const unsigned char* b, std::size_t n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (p < end) *p++ = '"';
    const std::size_t room = static_cast<std::size_t>(end - p) / 2;
    const std::size_t whole = n < room ? n : room;
    for (std::size_t i = 0; i < whole; ++i) {
      p[0] = kHex[b[i] >> 4];
      p[1] = kHex[b[i] & 15];
      p += 2;
    }
    if (p < end) *p++ = '"';
    return p;
  }
  TLV_CAPTURE_INLINE void Bytes(const char* s, std::size_t n) {
    const auto room = static_cast<std::size_t>(end_ - p_);
    if (n > room) n = room;
    std::memcpy(p_, s, n);
    p_ += n;
  }
  char* start_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool first_ = true;
  friend class Recorder;
};

inline char* Line::TextAt(char* p, char* end, const char* s, std::size_t max) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each byte takes six characters at most (\u00XX), the quotes two: with
  // that much room the text is written without a test per character.
  std::size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  if (static_cast<std::size_t>(end - p) < 6 * n + 2) {
    Line l(p, static_cast<std::size_t>(end - p));
    l.Put('"');
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        l.Put('\\');
        l.Put(static_cast<char>(c));
      } else if (c < 0x20 || c > 0x7E) {
        l.Raw("\\u00");
        l.Put(kHex[c >> 4]);
        l.Put(kHex[c & 15]);
      } else {
        l.Put(static_cast<char>(c));
      }
    }
    l.Put('"');
    return l.p_;
  }
  *p++ = '"';
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      *p++ = '\\';
      *p++ = static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      std::memcpy(p, "\\u00", 4);
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 15];
      p += 6;
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  *p++ = '"';
  return p;
}

// The head every record starts with, {"v":1,"type":"...","t":, spelt out
// once for each type where the type is named, and copied whole (one run of
// a fixed length) into each record.
struct Head {
  char text[48] = {};
  std::size_t size = 0;
};
constexpr Head RecordHead(const char* type) {
  static_assert(kFormatVersion == 1, "the head below spells the version");
  constexpr char kBefore[] = "{\"v\":1,\"type\":\"";
  constexpr char kAfter[] = "\",\"t\":";
  Head h;
  for (const char* s = kBefore; *s != 0; ++s) h.text[h.size++] = *s;
  for (const char* s = type; *s != 0 && h.size < sizeof h.text - sizeof kAfter; ++s) h.text[h.size++] = *s;
  for (const char* s = kAfter; *s != 0; ++s) h.text[h.size++] = *s;
  return h;
}

// The recorder's lock: a count of the threads that want it and a
// semaphore the later ones block on, so that taking and giving it back
// when no other thread wants it (the usual case: the exports take their
// own lock first) is one atomic step each.  Not recursive.
class RecorderLock {
 public:
  RecorderLock() : sem_(host::NewSemaphore()) {}
  // Whether the lock can be used (a host without a semaphore to give: the
  // capture does not start).
  bool Ready() const { return sem_ != nullptr; }
  void Lock() {
    if (count_.fetch_add(1, std::memory_order_acquire) != 0) host::WaitSemaphore(sem_);
  }
  void Unlock() {
    if (count_.fetch_sub(1, std::memory_order_release) != 1) host::PostSemaphore(sem_);
  }

 private:
  std::atomic<int> count_{0};
  void* sem_;
};

class Recorder {
 public:
  // Whether a capture is on (read without the lock: a hint for the fast path).
  bool On() const { return file_.load(std::memory_order_acquire) != host::kNoFile; }
  // Starts a capture when TALVO_CAPTURE asks for one and none is on.
  // call_start: the start of the export call under way (0: none).
  void MaybeStart(uint64_t call_start);
  // A record with the given head at time t (host::NowUs()) with room for
  // data_bytes bytes of data: the line to fill, then Commit; no line when
  // no capture is on.  The lock is held from a line given until its Commit.
  TLV_CAPTURE_INLINE Line Begin(const Head& head, uint64_t t, std::size_t data_bytes = 0) {
    if (!On()) return Line();
    lock_.Lock();
    const std::size_t need = kRecordRoom + 2 * data_bytes;
    // The usual case inline: room in the buffer, no "part" record due.
    if (kBufferBytes - used_ >= need && !(parts_ && used_ == 0) && On()) {
      char* at = buffer_ + used_;
      std::memcpy(at, head.text, sizeof head.text);
      Line l(at, need);
      l.p_ = at + head.size;
      l.first_ = false;
      l.Time(Since(t), time_digits_);
      return l;
    }
    // Through a copy: the line that Open fills is in memory, the one
    // returned stays in registers where the caller fills it.
    Line l;
    l = Open(head, t, need);
    if (!l) lock_.Unlock();
    return l;
  }
  TLV_CAPTURE_INLINE void Commit(Line& l) {
    l.Finish();
    used_ = static_cast<std::size_t>(l.p_ - buffer_);
    lock_.Unlock();
  }
  // Time t (host::NowUs()) in line l, as microseconds since the section's
  // start.
  TLV_CAPTURE_INLINE Line& Time(Line& l, uint64_t t) { return l.Time(Since(t), time_digits_); }
  void Flush() {
    if (!On()) return;
    lock_.Lock();
    FlushLocked();
    lock_.Unlock();
  }
  void Close();
  uint64_t Since(uint64_t t) const { return t >= epoch_ ? t - epoch_ : 0; }

 private:
  // The lock is held in these.
  Line Open(const Head& head, uint64_t t, std::size_t need);
  void FlushLocked();
  void Stop(const char* why);
  RecorderLock lock_;
  std::atomic<host::File> file_ = host::kNoFile;  // written under the lock
  char* buffer_ = nullptr;
  std::size_t used_ = 0;
  uint64_t epoch_ = 0;
  // The TALVO_CAPTURE value tried last: a capture that could not start, or
  // that stopped, is not tried again for it.
  char tried_[512] = {};
  uint64_t committed_ = 0;  // the file's size after the last whole write (shared: this process's bytes)
  // Other processes may write the file too: records go to its end with a
  // call, never through a window, and the file is never cut back.
  bool shared_ = false;
  // Each write of records begins with a "part" record (a shared file,
  // after the section's start).
  bool parts_ = false;
  // ,"pid":...,"wall":"..."}\n: what follows the time in a "part" record.
  char part_tail_[96] = {};
  std::size_t part_tail_size_ = 0;
  // The mapped window the records are copied into at the end of a call
  // (null: each call's records are written with a call).
  char* window_ = nullptr;
  std::size_t window_used_ = 0, window_size_ = 0;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  bool NextWindow(std::size_t need);
  void EndWindow();
  Line::TimeDigits time_digits_;
};

Recorder& TheRecorder();

}  // namespace tlv::capture
