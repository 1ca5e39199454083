// The log decoder's reading of the log: the markers of each direction,
// runs of traffic in raw or hexadecimal form, the text elements (banner,
// error codes, stray input, retransmissions), and what lies before the
// first marker, such as the start of a delayed log whose ring wrapped.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "decoder.h"

namespace talvo_tool {
namespace decoder {

// The line of a setting that the settings file did not take.
constexpr char kNotWritten[] = "\r\nSettings file not written: ";

std::vector<LogItem> Decoder::Run() {
  while (p_ < d_.size()) {
    const size_t start = p_;
    Step();
    if (p_ == start) Unparsed();
  }
  return std::move(items_);
}

bool Decoder::At(size_t q, const char* s) const {
  const size_t n = std::strlen(s);
  return q + n <= d_.size() && std::memcmp(d_.data() + q, s, n) == 0;
}

bool Decoder::HexTokenAt(size_t q) const {
  return q + 3 <= d_.size() && IsHexDigit(d_[q]) && IsHexDigit(d_[q + 1]) && d_[q + 2] == ' ';
}

// "Error=" with its code in decimal and CR LF; the length, or 0.
size_t Decoder::ErrorLineAt(size_t q, int* code) const {
  if (!At(q, "Error=")) return 0;
  size_t e = q + 6;
  int v = 0;
  while (e < d_.size() && d_[e] >= '0' && d_[e] <= '9' && e - q < 12) v = v * 10 + (d_[e++] - '0');
  if (e == q + 6 || !At(e, "\r\n")) return 0;
  if (code) *code = v;
  return e + 2 - q;
}

// Whether a text element of the log starts at q.
bool Decoder::ElementAt(size_t q) const {
  if (q >= d_.size()) return false;
  switch (d_[q]) {
    case '\r':
      return At(q, "\r\n>>") || At(q, "\r\n<<") || At(q, "\r\nExtra chars(\r\n") ||
             At(q, "\r\nDebug Log to TALVO driver ") || At(q, kNotWritten);
    case 'E': return ErrorLineAt(q) != 0;
    case 'W': return At(q, "WriteComm failed with error: ");
    case 'C': return At(q, "CommError: Error=0x");
    case 'R': return At(q, "Retransmitting: ");
    case '.': return At(q, "... succeded\r\n") || At(q, "... failed");
    default: return false;
  }
}

// Hexadecimal when the run starts with "XX " tokens that reach a
// boundary; raw otherwise.
bool Decoder::DetectHex(size_t q) const {
  if (!HexTokenAt(q)) return false;
  while (HexTokenAt(q)) q += 3;
  return BoundaryAt(q);
}

// Whether a frame can start at q (after stray input in the sending direction).
bool Decoder::FrameStartAt(size_t q) const {
  if (q >= d_.size()) return false;
  if (HexTokenAt(q)) return FindOp(HexValue(d_[q]) * 16 + HexValue(d_[q + 1])) != nullptr;
  return FindOp(d_[q]) != nullptr || d_[q] == '@';
}

void Decoder::Step() {
  int code = 0;
  if (At(p_, "\r\nDebug Log to TALVO driver ")) return Banner();
  if (At(p_, "\r\n>>")) {
    p_ += 4;
    dir_ = kSend;
    return Traffic();
  }
  if (At(p_, "\r\n<<")) {
    p_ += 4;
    dir_ = kRecv;
    return Traffic();
  }
  if (At(p_, "\r\nExtra chars(\r\n")) return Stray();
  if (At(p_, kNotWritten)) return NotWritten();
  if (size_t n = ErrorLineAt(p_, &code)) {
    LogItem it;
    it.kind = LogItem::Kind::Error;
    it.offset = p_;
    it.code = code;
    items_.push_back(it);
    p_ += n;
    return;
  }
  if (ElementAt(p_)) return Retransmit();
  if (dir_ != kNone) return Traffic();
}

void Decoder::Banner() {
  LogItem it;
  it.kind = LogItem::Kind::Banner;
  it.offset = p_;
  p_ += std::strlen("\r\nDebug Log to TALVO driver ");
  const size_t s = p_;
  while (p_ < d_.size() && p_ - s < 40 && ((d_[p_] >= '0' && d_[p_] <= '9') || d_[p_] == '.')) ++p_;
  it.meaning = std::string(d_.begin() + static_cast<long>(s), d_.begin() + static_cast<long>(p_));
  items_.push_back(it);
  // A process that has just loaded the library.  Its traffic starts with
  // a marker; bytes before one are the start of a delayed log whose ring
  // wrapped (it begins inside an element), or bytes received before any
  // frame was sent.
  dir_ = kNone;
  pending_ = nullptr;
  ascii_pending_ = false;
  reply_due_ = false;
}

void Decoder::Traffic() {
  const bool hex = DetectHex(p_);
  TrafficRun run(*this, hex);
  if (dir_ == kSend) {
    while (run.More()) {
      LogItem it = Frame(run);
      it.hex = hex;
      items_.push_back(it);
    }
  } else {
    const size_t start = run.pos();
    if (reply_due_ && run.More()) {
      // A raw reply is first read whole by its shape; it stands when a
      // boundary follows it.  Else it was cut short (a time-out) and ends
      // where the next element begins.
      LogItem it;
      bool whole = false;
      if (!hex) {
        TrafficRun trial = run;
        trial.Through(true);
        it = Reply(trial);
        whole = BoundaryAt(trial.pos());
        if (whole) run = trial;
        run.Through(false);
      }
      if (!whole) it = Reply(run);
      it.offset = start;
      it.hex = hex;
      items_.push_back(it);
      reply_due_ = false;
    }
    if (run.More()) {
      LogItem it;
      it.kind = LogItem::Kind::Reply;
      it.offset = run.pos();
      it.hex = hex;
      unsigned char b;
      while (run.Next(&b)) it.bytes.push_back(b);
      it.meaning = pending_ || ascii_pending_ ? "received after the reply was read" : "received with no frame before it";
      it.complete = true;
      items_.push_back(it);
    }
  }
  run.Commit();
}

void Decoder::Stray() {
  LogItem it;
  it.kind = LogItem::Kind::Stray;
  it.offset = p_;
  p_ += std::strlen("\r\nExtra chars(\r\n");
  size_t end = std::string::npos, first = std::string::npos;
  for (size_t q = p_; q + 3 <= d_.size(); ++q) {
    if (!At(q, ")\r\n")) continue;
    if (first == std::string::npos) first = q;
    if (BoundaryAt(q + 3) || (dir_ == kSend && FrameStartAt(q + 3))) {
      end = q;
      break;
    }
  }
  if (end == std::string::npos) end = first;
  if (end == std::string::npos) {
    it.bytes.assign(d_.begin() + static_cast<long>(p_), d_.end());
    it.complete = false;
    p_ = d_.size();
  } else {
    it.bytes.assign(d_.begin() + static_cast<long>(p_), d_.begin() + static_cast<long>(end));
    p_ = end + 3;
  }
  items_.push_back(it);
}

// Reads a decimal number (with an optional sign) at p_.
bool Decoder::Number(long long* v) {
  size_t q = p_;
  bool neg = false;
  if (q < d_.size() && d_[q] == '-') {
    neg = true;
    ++q;
  }
  const size_t s = q;
  long long x = 0;
  while (q < d_.size() && d_[q] >= '0' && d_[q] <= '9' && q - s < 18) x = x * 10 + (d_[q++] - '0');
  if (q == s) return false;
  *v = neg ? -x : x;
  p_ = q;
  return true;
}

bool Decoder::HexNumber(unsigned long long* v) {
  size_t q = p_;
  unsigned long long x = 0;
  while (q < d_.size() && q - p_ < 16 && std::isxdigit(d_[q])) {
    const unsigned char c = d_[q++];
    x = x * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  if (q == p_) return false;
  *v = x;
  p_ = q;
  return true;
}

bool Decoder::Lit(const char* s) {
  if (!At(p_, s)) return false;
  p_ += std::strlen(s);
  return true;
}

// The lines of a retransmission; tolerant of a block that is cut short.
void Decoder::Retransmit() {
  LogItem it;
  it.kind = LogItem::Kind::Retransmit;
  it.offset = p_;
  long long v = 0;
  unsigned long long h = 0;
  if (Lit("WriteComm failed with error: ") && Number(&v)) {
    it.fields.Set("writeError", v);
    Lit("\r\n");
  }
  if (Lit("CommError: Error=0x")) {
    if (HexNumber(&h)) {
      char t[16];
      std::snprintf(t, sizeof t, "0x%08llX", h);
      it.fields.Set("commError", t);
    }
    if (Lit(" InQue=") && Number(&v)) it.fields.Set("inQueue", v);
    if (Lit(" OutQue=") && Number(&v)) it.fields.Set("outQueue", v);
    if (Lit(" Mode=0x") && HexNumber(&h)) {
      char t[16];
      std::snprintf(t, sizeof t, "0x%08llX", h);
      it.fields.Set("lineStatus", t);
    }
    Lit("\r\n");
  }
  if (Lit("Retransmitting: ")) {
    while (HexTokenAt(p_)) {
      it.bytes.push_back(static_cast<unsigned char>(HexValue(d_[p_]) * 16 + HexValue(d_[p_ + 1])));
      p_ += 3;
    }
  }
  if (Lit("... succeded\r\n")) {
    it.meaning = "succeeded";
  } else if (Lit("... failed with error: ")) {
    Number(&v);
    Lit("\r\n");
    it.fields.Set("secondWriteError", v);
    it.meaning = "failed with error " + std::to_string(v);
  } else if (Lit("... failed - retry buffer overflow\r\n")) {
    it.meaning = "not sent again: the frame fills all 499 bytes of the buffer";
  } else {
    it.complete = false;
    it.meaning = "outcome not in the log";
  }
  if (!it.bytes.empty()) {
    // Decode the frame that was sent again; it does not change which
    // reply is awaited.
    const OpDef* keep = pending_;
    const bool keep_ascii = ascii_pending_, keep_due = reply_due_;
    VectorSource vs(it.bytes);
    LogItem f = Frame(vs, it.offset);
    it.opcode = f.opcode;
    it.name = f.name;
    it.args = f.args;
    it.sum_ok = f.sum_ok;
    it.sum_expected = f.sum_expected;
    pending_ = keep;
    ascii_pending_ = keep_ascii;
    reply_due_ = keep_due;
  }
  items_.push_back(it);
}

// A setting the library could not keep in the settings file: its key, to
// the end of the line.
void Decoder::NotWritten() {
  LogItem it;
  it.kind = LogItem::Kind::Unparsed;
  it.offset = p_;
  p_ += std::strlen(kNotWritten);
  const size_t s = p_;
  while (p_ < d_.size() && p_ - s < 64 && d_[p_] != '\r') ++p_;
  it.meaning = "the settings file could not be written (" +
               std::string(d_.begin() + static_cast<long>(s), d_.begin() + static_cast<long>(p_)) + ")";
  Lit("\r\n");
  items_.push_back(it);
}

void Decoder::Unparsed() {
  LogItem it;
  it.kind = LogItem::Kind::Unparsed;
  it.offset = p_;
  do {
    it.bytes.push_back(d_[p_++]);
  } while (p_ < d_.size() && !ElementAt(p_));
  it.meaning = dir_ == kNone ? "before the first marker (a delayed log whose ring wrapped, or input before any frame)"
                             : "not understood";
  if (!items_.empty() && items_.back().kind == LogItem::Kind::Unparsed) {
    auto& last = items_.back();
    last.bytes.insert(last.bytes.end(), it.bytes.begin(), it.bytes.end());
    return;
  }
  items_.push_back(it);
}

}  // namespace decoder

std::vector<LogItem> DecodeLog(const std::vector<unsigned char>& log) { return decoder::Decoder(log).Run(); }

std::vector<LogItem> DecodeLog(const std::vector<unsigned char>& log, DecodeState* state) {
  decoder::Decoder d(log);
  d.Resume(*state);
  std::vector<LogItem> items = d.Run();
  d.Save(state);
  return items;
}

}  // namespace talvo_tool
