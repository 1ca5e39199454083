// `talvo trace`: the capture read as a stream of records (the checks and
// messages of capture_read::Parse, by its Lines, one line in memory at a
// time), the first reading that learns the processes of the file, and the
// temporary spool of the JSON output.
#include <algorithm>

#include "trace.h"

namespace talvo_tool {

namespace {

using capture_read::kMaxFileBytes;
using capture_read::kMaxLineBytes;
using capture_read::Record;

constexpr size_t kChunk = 1024 * 1024;

std::string Ms(long long us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(us) / 1000.0);
  return b;
}

}  // namespace

CaptureStream::~CaptureStream() {
  if (f_ != nullptr) std::fclose(f_);
}

bool CaptureStream::Open(const std::string& path, std::string* why) {
  path_ = path;
  bool regular = false;
  uint64_t size = 0;
  if (!capture_read::CheckPath(path, &regular, &size, why)) return false;
  f_ = std::fopen(path.c_str(), "rb");
  if (f_ == nullptr) {
    *why = path + ": cannot be read";
    return false;
  }
  bool last_is_newline = false;
  if (regular) {
    // The zero bytes that close a capture whose process died, found from
    // the end.
    used_ = size;
    char block[4096];
    bool found = false;
    while (used_ > 0 && !found) {
      const uint64_t n = std::min<uint64_t>(used_, sizeof block);
      if (std::fseek(f_, static_cast<long>(used_ - n), SEEK_SET) != 0 || std::fread(block, 1, n, f_) != n) {
        *why = path + ": cannot be read";
        return false;
      }
      const size_t k = capture_read::WithoutClosingZeros(block, n);
      used_ -= n - k;
      if (k > 0) {
        found = true;
        last_is_newline = block[k - 1] == '\n';
      }
    }
  } else {
    // A pipe: read whole, as it cannot be read twice.
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f_)) > 0) {
      whole_.append(block, n);
      if (whole_.size() > kMaxFileBytes) break;
    }
    whole_.resize(capture_read::WithoutClosingZeros(whole_.data(), whole_.size()));
    used_ = whole_.size();
    last_is_newline = !whole_.empty() && whole_.back() == '\n';
    from_memory_ = true;
    std::fclose(f_);
    f_ = nullptr;
  }
  if (!capture_read::CheckWhole(used_, last_is_newline, why)) {
    *why = path + ": " + *why;
    return false;
  }
  return Rewind(why);
}

bool CaptureStream::Rewind(std::string* why) {
  want_ = 0;
  return RestartPass(why);
}

bool CaptureStream::RestartPass(std::string* why) {
  pos_ = 0;
  read_ = 0;
  lines_.Restart();
  buf_.clear();
  if (!from_memory_ && std::fseek(f_, 0, SEEK_SET) != 0) {
    *why = path_ + ": cannot be read";
    return false;
  }
  return true;
}

// More of the file into the buffer; false at its end.
bool CaptureStream::Fill() {
  if (read_ >= used_) return false;
  buf_.erase(0, pos_);
  pos_ = 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, used_ - read_));
  const size_t had = buf_.size();
  buf_.resize(had + want);
  const size_t n = std::fread(&buf_[had], 1, want, f_);
  buf_.resize(had + n);
  read_ += n;
  return n > 0;
}

bool CaptureStream::Next(Record* r, std::string* why) {
  why->clear();
  const std::string& text = from_memory_ ? whole_ : buf_;
  for (;;) {
    size_t e;
    for (;;) {
      const size_t limit = from_memory_ ? static_cast<size_t>(used_) : buf_.size();
      // Zero bytes before a line are no part of it (capture_read::Lines):
      // passed over here, so that they need not fit in the buffer with it.
      while (pos_ < limit && text[pos_] == '\0') ++pos_;
      if (pos_ >= limit) {
        if (!from_memory_ && Fill()) continue;
        // The file's end: on to the next section's reading, if any.
        if (static_cast<size_t>(want_) + 1 >= lines_.Sections()) return false;
        ++want_;
        if (!RestartPass(why)) return false;
        continue;
      }
      const size_t nl = text.find('\n', pos_);
      if (nl != std::string::npos && nl < limit) {
        e = nl;
        break;
      }
      // No line end yet: a line longer than the limit is not read further.
      if (from_memory_ || limit - pos_ > kMaxLineBytes || !Fill()) {
        *why = path_ + ": " + lines_.TooLong();
        return false;
      }
    }
    const size_t b = pos_;
    pos_ = e + 1;
    switch (lines_.Take(text, b, e, r, why, want_)) {
      case capture_read::Lines::Step::kRecord: return true;
      case capture_read::Lines::Step::kNone: continue;
      case capture_read::Lines::Step::kBad: *why = path_ + ": " + *why; return false;
    }
  }
}

bool ReadOverview(CaptureStream& in, TraceOverview* out, std::string* why) {
  *out = TraceOverview();
  Record r;
  uint64_t offset = 0, last = 0, calls_ended = 0;
  TraceProcess* p = nullptr;
  auto close = [&] {
    if (p != nullptr) offset = p->base + last + 1000;
  };
  while (in.Next(&r, why)) {
    if (r.type == "start") {
      close();
      out->processes.emplace_back();
      p = &out->processes.back();
      p->base = offset;
      last = 0;
      calls_ended = 0;
      Json start = Json::Object();
      for (size_t m = 0; m < r.fields.keys.size(); ++m) start.Set(r.fields.keys[m], TraceValueJson(r.fields.values[m]));
      p->start = start;
      p->line = "capture of process " + std::to_string(r.Int("pid")) + " (" + r.Str("program") + "), library " +
                r.Str("library") + " on " + r.Str("platform") + ", started " + r.Str("wall") + ", at " +
                Ms(static_cast<long long>(p->base)) + " ms on this trace";
    }
    last = std::max(last, r.end);
    if (r.t < calls_ended) p->in_turn = false;
    if (r.type == "export" && r.fields.Get("nested") == nullptr) {
      ++p->calls;
      ++out->calls;
      calls_ended = std::max(calls_ended, r.end);
    }
  }
  if (!why->empty()) return false;
  close();
  out->end = offset;
  return true;
}

Spool::Spool() : f_(std::tmpfile()) {}

Spool::~Spool() {
  if (f_ != nullptr) std::fclose(f_);
}

void Spool::Add(const std::string& s) {
  empty_ = false;
  if (f_ != nullptr) {
    if (std::fwrite(s.data(), 1, s.size(), f_) == s.size()) {
      size_ += s.size();
      return;
    }
    // The temporary file failed (a full disk): what it holds goes on in memory.
    std::fflush(f_);
    std::rewind(f_);
    char block[65536];
    size_t n;
    while (mem_.size() < size_ && (n = std::fread(block, 1, sizeof block, f_)) > 0) mem_.append(block, n);
    mem_.resize(std::min(mem_.size(), size_));
    std::fclose(f_);
    f_ = nullptr;
  }
  mem_ += s;
}

void Spool::CopyTo(const std::function<void(const std::string&)>& put) {
  if (f_ == nullptr) {
    put(mem_);
    return;
  }
  std::fflush(f_);
  std::rewind(f_);
  std::string block(65536, '\0');
  size_t n;
  while ((n = std::fread(&block[0], 1, block.size(), f_)) > 0) put(block.substr(0, n));
}

}  // namespace talvo_tool
