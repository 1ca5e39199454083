/*
 * Turns the raw bytes of a debug log into a list of LogItem records and renders a record as one
 * text line or as JSON. The decoder walks the log with a single cursor: a step recognises what
 * starts there, reads it and appends a record. Direction and the command last sent are carried
 * from step to step, because a reply has no meaning without the frame before it. One table of
 * commands drives both halves, giving the argument layout for frames and the field list for
 * replies. The formatting functions at the end work from finished records alone and share no state
 * with the decoder.
 */
#include "decode.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "exports.h"

namespace talvo_tool {
namespace {

// ---- the protocol as the decoder needs it -------------------------------

// A field of a data reply.  Kinds: 'b' a byte, 'f' a flag (0 or 1), 'i' a
// flag the export inverts, 'k' n bytes, 't' a text of n bytes, 'm' the
// measured timing word (60 to 65535), 'I' the input data (a bit count of
// at most 3200, then its bytes).
struct Field {
  // The kind decides how many bytes Reply consumes. The count n is read for 'k' and 't' alone; the
  // other kinds have their sizes fixed in the code, so changing n for them has no effect on
  // parsing.
  char kind;
  int n;
  const char* name;
};

// Argument layouts: 'b' byte, 's' byte the export swaps (0 and 1 change
// places), 'h' the HI selection (any nonzero is sent as 1), 'r' a rate
// index, 'w' word, 't' a 6-byte text, 'p' a 64-byte page, 'S' the full
// bitstream header and block, 'P' a pin bitstream header and block.
struct OpDef {
  int op;
  const char* name;
  const char* args;
  std::vector<Field> reply;  // empty: an acknowledgement
};

// A new row needs letters and kinds that FrameRest and Reply have a case for, since their default
// branches consume no bytes and the checksum would then be taken from the wrong place. Row order
// does not matter as long as opcodes stay unique, because the first match wins. An empty reply
// list has a meaning of its own: it makes 'A' the good answer and 'D' error 214.
const std::vector<OpDef> kOps = {
    {32, "GetMeasuredIOVoltageValue", "", {{'k', 3, "value"}}},
    {33, "GetMeasuredIOCurrentValue", "", {{'k', 2, "value"}}},
    {34, "GetInputDataLines", "", {{'b', 1, "lines"}}},
    {35, "GetLogicIOCurrentData", "", {{'b', 1, "data"}}},
    {36, "GetMeasuredPin6CurrentValue", "", {{'b', 1, "value"}}},
    {64, "SetHIInterfaceToDefault", "", {}},
    {65, "SetHItoHighImp", "", {}},
    {66, "DisableAllTimeouts", "b", {}},
    {67, "SetVsupplyTimeout", "b", {}},
    {68, "SetEnable50mAbat", "b", {}},
    {69, "SetEnableProgVoltagePin4", "b", {}},
    {70, "SetSelectedHI", "h", {}},
    {71, "GetEnableProgVoltageSupply", "", {{'i', 1, "enabled"}}},
    {72, "SetEnableProgVoltageSupply", "s", {}},
    {73, "SetEnableIO", "s", {}},
    {74, "GetProgrammableVoltageSupply", "", {{'b', 1, "value"}}},
    {75, "SetProgrammableVoltageSupply", "b", {}},
    {76, "SetOutputVoltage", "b", {}},
    {77, "SetProgrammingVoltage", "b", {}},
    {78, "SetInputThresholdVoltage", "b", {}},
    {79, "SetOutput4Specification", "bbb", {}},
    {80, "SetOutput3Specification", "bbb", {}},
    {81, "SetOutput6Specification", "bbs", {}},
    {82, "SetNewInputSpecification", "bbb", {}},
    {83, "SetSynchComSpec", "bbb", {}},
    {84, "SetAsynchComSpec", "bbww", {}},
    {85, "SetInputTimingComSpec", "bbbwwww", {}},
    {86, "SetTimingSpec", "w", {}},
    {87, "SetIOCurrentThresholdSpec", "bb", {}},
    {88, "SetEnableResoundMode", "s", {}},
    {89, "SetTrilogyComSpec", "bbbbbbww", {}},
    {96, "SetOutputDataLines", "b", {}},
    {97, "ClearOutputBuffer", "", {}},
    {98, "SetOutputBitStream", "S", {}},
    {99, "SetPin3DataOutputBitStream", "P", {}},
    {100, "SetDSDComSpec", "ww", {}},
    {101, "SetDSDComSpecRO", "bww", {}},
    {102, "SetDSDComSpecExt", "bbbbbbbbww", {}},
    {103, "SetPin3TimingDataOutputBS", "P", {}},
    {104, "SetPin4DataOutputBitStream", "P", {}},
    {105, "SetPin3DataOutputBitStreamDiv1", "P", {}},
    {106, "SetPin4DataOutputBitStreamDiv1", "P", {}},
    {107, "SetVariableClockNumber", "ww", {}},
    {108, "SetIICComSpec", "bbbb", {}},
    {109, "SetPin4TimingDataOutputBS", "P", {}},
    {110, "JumpCommandSequence", "bwww", {}},
    {111, "SetInitialTimeout", "w", {}},
    {128, "ExecuteCommandSequence", "b", {}},
    {129, "LearnCommandSequence", "b", {}},
    {130, "EndCommandSequence", "", {}},
    {131, "StartDataOutput", "ww", {}},
    {132, "StartDataInput", "w", {}},
    {133, "StopDataInput", "", {}},
    {134, "StartDataOutputAndInput", "www", {}},
    {135, "SetTimeDelay", "w", {}},
    {136, "GetMeasuredTimingInput", "", {{'m', 2, "timing"}}},
    {137, "GetInputData", "", {{'I', 0, "data"}}},
    {138, "AllocateOutputBuffer", "w", {}},
    {139, "CompareIOData", "wwwbbb", {}},
    {140, "GetCompareIOResult", "", {{'f', 1, "flag"}}},
    {141, "StartIICWrite", "ww", {{'b', 1, "status"}}},
    {142, "StartIICRead", "w", {{'b', 1, "status"}}},
    {143, "InitIICCommunication", "", {}},
    {144, "GetIICStatus", "", {{'b', 1, "status"}}},
    {145, "ClearInputBuffer", "", {}},
    {147, "AllocateInputBuffer", "w", {}},
    {148, "StartDataInputAppend", "w", {}},
    {149, "StartDataOutputAndInputAppend", "www", {}},
    {160, "GetSystemID", "", {{'t', 20, "s1"}, {'t', 4, "s2"}, {'t', 4, "s3"}, {'t', 5, "s4"}}},
    {161, "GetSystemStatus", "", {{'i', 1, "status"}}},
    {162, "GetSelfTestStatus", "", {{'k', 3, "result"}}},
    {164, "DownLoadProgramPage", "wwp", {}},
    {165, "PingBox", "", {}},
    {166, "SendBaudCommand", "r", {}},
    {167, "SystemReset", "", {}},
    {192, "GetFirstLowImp3", "b", {{'b', 1, "value"}}},
    {193, "GetFirstLowImp4", "b", {{'b', 1, "value"}}},
    {194, "GetTalvoUserID", "", {{'t', 6, "id"}}},
    {195, "SetTalvoUserID", "t", {}},
    {197, "SetWaitUntil", "bbw", {}},
    {198, "GetWaitUntilStatus", "", {{'f', 1, "flag"}}},
};

// A null result means the opcode is not in the table. The pointer leads into the constant table,
// so the decoder can keep it from one log item to the next.
const OpDef* FindOp(int op) {
  for (const auto& d : kOps)
    if (d.op == op) return &d;
  return nullptr;
}

// The first character, '@', is 0x40, which is also opcode 64 in the table. FrameStart therefore
// has to look at the bytes behind it before it knows which of the two it is reading. The length
// below leaves out the terminating zero.
constexpr char kAscii[] = "@6550%1\r";
constexpr size_t kAsciiLen = 8;
const char* const kRates[] = {"19200", "9600", "4800", "2400", "1200"};

std::string Quoted(const std::string& s) { return Value::Text(s).Show(); }
std::string SumNote(unsigned got, unsigned expected) {
  char t[48];
  std::snprintf(t, sizeof t, "checksum %02X, the bytes sum to %02X", got & 0xFF, expected & 0xFF);
  return t;
}
// Upper-case digits without separators, two per byte, so 0A FF becomes 0AFF. An empty block gives
// an empty string, which still counts as one argument.
std::string HexRun(const std::vector<unsigned char>& b) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}
// Fixed-size text fields end at their first zero byte, if they have one: six bytes 41 42 00 00 00
// 00 give AB. A field without a zero is taken in full.
std::string TextOf(const std::vector<unsigned char>& b) {
  std::string s;
  for (unsigned char c : b) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

// ---- byte sources ----------------------------------------------------------

class Source {
 public:
  // Lets the same frame parser read from the log itself and from bytes already collected. Next
  // returns false at the end of the input and then leaves the target byte as it was.
  virtual ~Source() = default;
  virtual bool Next(unsigned char* b) = 0;
};

class VectorSource : public Source {
 public:
  // Keeps a reference, so the vector must outlive the source and must not be changed while it is
  // being read.
  explicit VectorSource(const std::vector<unsigned char>& v) : v_(v) {}
  bool Next(unsigned char* b) override {
    if (i_ >= v_.size()) return false;
    *b = v_[i_++];
    return true;
  }

 private:
  const std::vector<unsigned char>& v_;
  size_t i_ = 0;
};

// ---- the decoder ------------------------------------------------------------

class Decoder {
 public:
  // The log is held by reference and must stay alive while Run works. A decoder serves for one
  // run, since Run moves the collected items out.
  explicit Decoder(const std::vector<unsigned char>& d) : d_(d) {}

  std::vector<LogItem> Run() {
    while (p_ < d_.size()) {
      const size_t start = p_;
      Step();
      // A step that recognises nothing leaves the cursor where it was. Unparsed then takes at
      // least one byte, which is what guarantees that this loop ends on arbitrary input.
      if (p_ == start) Unparsed();
    }
    return std::move(items_);
  }

 private:
  // A run of traffic bytes in the log, in the encoding detected at its start.
  class TrafficRun : public Source {
   public:
    // Reads from a private position that starts at the decoder's cursor. The decoder does not move
    // until Commit, so a run can be copied, read on trial and thrown away.
    TrafficRun(Decoder& dec, bool hex) : dec_(&dec), hex_(hex), q_(dec.p_) {}
    bool Next(unsigned char* b) override {
      if (hex_) {
        // In hexadecimal one byte takes three characters, two digits and a space: "1F " yields 31.
        // The run ends at the first place that has no such token, so the check for log elements is
        // not needed here.
        if (!dec_->HexTokenAt(q_)) return false;
        *b = static_cast<unsigned char>(HexValue(dec_->d_[q_]) * 16 + HexValue(dec_->d_[q_ + 1]));
        q_ += 3;
        return true;
      }
      // Raw data has no length of its own in the log, so without read-through the run ends where a
      // text element seems to begin. With read-through only the end of the log stops it, and the
      // parser must know how much to take.
      if (q_ >= dec_->d_.size() || (!through_ && dec_->ElementAt(q_))) return false;
      *b = dec_->d_[q_++];
      return true;
    }
    // Raw bytes are read through text that looks like an element: inside
    // a frame nothing else is ever written, and a reply is tried whole first.
    void Through(bool on) { through_ = on; }
    bool hex() const { return hex_; }
    // Peeks by reading one byte and putting the position back. The answer depends on the
    // read-through mode in force at the time.
    bool More() {
      const size_t keep = q_;
      unsigned char b;
      const bool more = Next(&b);
      q_ = keep;
      return more;
    }
    size_t pos() const { return q_; }
    void Commit() { dec_->p_ = q_; }

   private:
    Decoder* dec_;
    bool hex_;
    size_t q_;
    bool through_ = false;
  };

  // Valid just for 0 to 9 and upper-case A to F; callers check with HexTokenAt first.
  static int HexValue(unsigned char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
  static bool IsHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

  bool At(size_t q, const char* s) const {
    const size_t n = std::strlen(s);
    return q + n <= d_.size() && std::memcmp(d_.data() + q, s, n) == 0;
  }
  // The space belongs to the token, so the last byte of a hexadecimal run needs one as well.
  // Lower-case digits do not match.
  bool HexTokenAt(size_t q) const {
    return q + 3 <= d_.size() && IsHexDigit(d_[q]) && IsHexDigit(d_[q + 1]) && d_[q + 2] == ' ';
  }
  // "Error=" with its code in decimal and CR LF; the length, or 0.
  size_t ErrorLineAt(size_t q, int* code = nullptr) const {
    if (!At(q, "Error=")) return 0;
    size_t e = q + 6;
    int v = 0;
    while (e < d_.size() && d_[e] >= '0' && d_[e] <= '9' && e - q < 12) v = v * 10 + (d_[e++] - '0');
    if (e == q + 6 || !At(e, "\r\n")) return 0;
    if (code) *code = v;
    return e + 2 - q;
  }
  // Whether a text element of the log starts at q.
  bool ElementAt(size_t q) const {
    if (q >= d_.size()) return false;
    switch (d_[q]) {
      case '\r':
        return At(q, "\r\n>>") || At(q, "\r\n<<") || At(q, "\r\nExtra chars(\r\n") ||
               At(q, "\r\nDebug Log to TALVO driver ");
      case 'E': return ErrorLineAt(q) != 0;
      case 'W': return At(q, "WriteComm failed with error: ");
      case 'C': return At(q, "CommError: Error=0x");
      case 'R': return At(q, "Retransmitting: ");
      case '.': return At(q, "... succeded\r\n") || At(q, "... failed");
      default: return false;
    }
  }
  bool BoundaryAt(size_t q) const { return q >= d_.size() || ElementAt(q); }

  // Hexadecimal when the run starts with "XX " tokens that reach a
  // boundary; raw otherwise.
  bool DetectHex(size_t q) const {
    // "41 42 " followed by a marker or the end of the log is hexadecimal. Raw bytes that merely
    // begin like a token and go on differently do not reach a boundary and stay raw.
    if (!HexTokenAt(q)) return false;
    while (HexTokenAt(q)) q += 3;
    return BoundaryAt(q);
  }
  // Whether a frame can start at q (after stray input in the sending direction).
  bool FrameStartAt(size_t q) const {
    // A hexadecimal token is tried first and its value looked up as an opcode; only without a
    // token is the byte itself looked up. Stray uses this as evidence that its text has really
    // ended.
    if (q >= d_.size()) return false;
    if (HexTokenAt(q)) return FindOp(HexValue(d_[q]) * 16 + HexValue(d_[q + 1])) != nullptr;
    return FindOp(d_[q]) != nullptr || d_[q] == '@';
  }

  // Tests run from the specific to the general. A marker sets the direction, and that direction
  // stays in force after an error line or stray input, so traffic that resumes without a new
  // marker is still read the right way. With no direction known and no element found, the cursor
  // stays put and Run falls back to Unparsed.
  void Step() {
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
    if (size_t n = ErrorLineAt(p_, &code)) {
      LogItem it;
      it.kind = LogItem::Kind::Error;
      it.offset = p_;
      it.code = code;
      items_.push_back(it);
      p_ += n;
      return;
    }
    // The banner, both markers, stray input and error lines are dealt with above, so what
    // ElementAt still accepts here is one of the lines of a retransmission.
    if (ElementAt(p_)) return Retransmit();
    if (dir_ != kNone) return Traffic();
  }

  void Banner() {
    LogItem it;
    it.kind = LogItem::Kind::Banner;
    it.offset = p_;
    p_ += std::strlen("\r\nDebug Log to TALVO driver ");
    // The version is the run of digits and dots, cut at 40 characters so that traffic directly
    // behind the banner cannot stretch it without limit.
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

  void Traffic() {
    // The encoding is settled once for the whole run, before any byte is consumed, and is stored
    // with the items made from it.
    const bool hex = DetectHex(p_);
    TrafficRun run(*this, hex);
    if (dir_ == kSend) {
      // Several frames may stand behind one marker. Frame switches read-through off again before
      // it returns, so this test sees the next element and ends the run there.
      while (run.More()) {
        LogItem it = Frame(run);
        it.hex = hex;
        items_.push_back(it);
      }
    } else {
      const size_t start = run.pos();
      // At most one reply is parsed for a sent frame, even if markers or other elements come
      // between. Further bytes go to the block below as leftovers.
      if (reply_due_ && run.More()) {
        // A raw reply is first read whole by its shape; it stands when a
        // boundary follows it.  Else it was cut short (a time-out) and ends
        // where the next element begins.
        LogItem it;
        bool whole = false;
        if (!hex) {
          // Reply may be run twice over the same bytes because it reads the pending command but
          // changes no decoder state; just the copy of the run moves. If such a side effect were
          // added, the second reading below would see altered state.
          TrafficRun trial = run;
          trial.Through(true);
          it = Reply(trial);
          whole = BoundaryAt(trial.pos());
          if (whole) run = trial;
          // Adopting the trial also copies its read-through mode. Left on, it would let the
          // leftover loop below swallow the elements that follow.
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

  // One frame from a run (or from the bytes of a retransmission).  The
  // caller has seen that a byte follows which starts no element; the bytes
  // of one frame are always written together, so the rest is read through.
  LogItem Frame(Source& src, size_t offset_hint = SIZE_MAX) {
    // The cast gives null for bytes of a retransmission, which need no read-through. The pointer
    // is kept in a member because FrameRest may have to switch the mode while it reads through a
    // wrapper that hides the run.
    frame_run_ = dynamic_cast<TrafficRun*>(&src);
    if (frame_run_) frame_run_->Through(true);
    LogItem it = FrameStart(src, offset_hint);
    if (frame_run_) frame_run_->Through(false);
    frame_run_ = nullptr;
    return it;
  }

  LogItem FrameStart(Source& src, size_t offset_hint) {
    LogItem it;
    it.kind = LogItem::Kind::Frame;
    TrafficRun* run = dynamic_cast<TrafficRun*>(&src);
    // A run knows its place in the log; for other sources the caller's offset is the only one
    // available.
    it.offset = run ? run->pos() : offset_hint;
    unsigned char b = 0;
    if (!src.Next(&b)) {
      it.complete = false;
      return it;
    }
    it.bytes.push_back(b);
    // The ASCII command of the link establishment.
    if (b == '@') {
      bool ascii = true;
      for (size_t i = 1; i < kAsciiLen && ascii; ++i) {
        unsigned char c;
        if (!src.Next(&c)) break;
        it.bytes.push_back(c);
        // The mismatching byte is already stored when the loop stops. For the bytes 40 40 the
        // second is not '6', so both are handed on and read as opcode 64 without arguments, with
        // 40 as its correct checksum.
        ascii = c == static_cast<unsigned char>(kAscii[i]);
      }
      if (ascii && it.bytes.size() == kAsciiLen) {
        // The value -1 marks a command without a binary opcode, and ToJson leaves the opcode out
        // for it. The name still identifies it.
        it.opcode = -1;
        it.name = "AsciiRateCommand";
        it.args = {Quoted(kAscii)};
        it.note = "the ASCII command of the link establishment, written behind the frame still in the buffer";
        pending_ = nullptr;
        ascii_pending_ = true;
        reply_due_ = true;
        return it;
      }
      // Not the ASCII command: read it again as a frame of opcode '@'.
      return FrameFromBytes(it.bytes, src, it.offset);
    }
    return FrameRest(it, src);
  }

  // A frame whose first bytes were already taken from `src`.
  LogItem FrameFromBytes(const std::vector<unsigned char>& taken, Source& rest, size_t offset) {
    // Replays the bytes already taken and then continues with the real source, so FrameRest needs
    // no knowledge of the failed attempt. Both are held by reference, and the local object does
    // not outlive the call.
    class Chain : public Source {
     public:
      Chain(const std::vector<unsigned char>& a, Source& b) : a_(a), b_(b) {}
      bool Next(unsigned char* c) override {
        if (i_ < a_.size()) {
          *c = a_[i_++];
          return true;
        }
        return b_.Next(c);
      }

     private:
      const std::vector<unsigned char>& a_;
      Source& b_;
      size_t i_ = 0;
    } chain(taken, rest);
    // A fresh item is needed: FrameRest appends what it reads, so reusing the earlier one would
    // list the replayed bytes twice.
    LogItem it;
    it.kind = LogItem::Kind::Frame;
    it.offset = offset;
    unsigned char b;
    chain.Next(&b);
    it.bytes.push_back(b);
    return FrameRest(it, chain);
  }

  // Expects the opcode as the one byte already stored in the item. The checksum is the low byte of
  // the sum of opcode and arguments: 43 05 gives 48. A frame that ends early keeps the bytes and
  // complete arguments read so far and is marked incomplete.
  LogItem FrameRest(LogItem& it, Source& src) {
    const int op = it.bytes[0];
    it.opcode = op;
    const OpDef* def = FindOp(op);
    unsigned sum = static_cast<unsigned>(op);
    // Bytes are recorded and summed as they arrive, so a failed take still leaves its partial
    // bytes in the item. The checksum byte is read without this helper and so stays out of the
    // sum.
    auto take = [&](size_t n, std::vector<unsigned char>* into) {
      for (size_t i = 0; i < n; ++i) {
        unsigned char c;
        if (!src.Next(&c)) return false;
        it.bytes.push_back(c);
        sum += c;
        if (into) into->push_back(c);
      }
      return true;
    };
    if (!def) {
      char name[32];
      std::snprintf(name, sizeof name, "opcode 0x%02X", op);
      it.name = name;
      it.note = "no command of the box has this opcode";
      // What follows is not known: up to the next element.
      if (frame_run_) frame_run_->Through(false);
      unsigned char c;
      while (src.Next(&c)) it.bytes.push_back(c);
      // With no pending definition, Reply treats the next answer as that to a command without
      // data: 'A' is accepted and 'D' gives error 214.
      pending_ = nullptr;
      ascii_pending_ = false;
      reply_due_ = true;
      return it;
    }
    it.name = def->name;
    bool whole = true;
    for (const char* a = def->args; *a && whole; ++a) {
      std::vector<unsigned char> v;
      switch (*a) {
        case 'b':
        case 'h':
          whole = take(1, &v);
          if (whole) it.args.push_back(std::to_string(v[0]));
          break;
        case 's':
          whole = take(1, &v);
          // Undoes the exchange so that the log shows the value the caller passed: a sent 0 is
          // shown as 1, a sent 1 as 0, and 7 stays 7.
          if (whole) it.args.push_back(std::to_string(v[0] == 0 ? 1 : v[0] == 1 ? 0 : v[0]));
          break;
        case 'r':
          whole = take(1, &v);
          if (whole) {
            it.args.push_back(std::to_string(v[0]));
            if (v[0] < 5) it.note = std::string("to ") + kRates[v[0]] + " baud";
          }
          break;
        case 'w':
          whole = take(2, &v);
          // Words are sent high byte first, so 01 2C is 300. The bit counts and measured values
          // below use the same order.
          if (whole) it.args.push_back(std::to_string(v[0] * 256 + v[1]));
          break;
        case 't':
          whole = take(6, &v);
          if (whole) it.args.push_back(Quoted(TextOf(v)));
          break;
        case 'p':
          whole = take(64, &v);
          if (whole) it.args.push_back(HexRun(v));
          break;
        case 'S':
        case 'P': {
          std::vector<unsigned char> h;
          // The long header is a byte, two words, a byte and the bit count; the short one is a
          // word and the bit count. In both the count occupies the last two bytes, which is why it
          // can be fetched relative to the header size.
          const size_t header = *a == 'S' ? 8 : 4;
          whole = take(header, &h);
          if (!whole) break;
          if (*a == 'S') {
            it.args.push_back(std::to_string(h[0]));
            it.args.push_back(std::to_string(h[1] * 256 + h[2]));
            it.args.push_back(std::to_string(h[3] * 256 + h[4]));
            it.args.push_back(std::to_string(h[5]));
          } else {
            it.args.push_back(std::to_string(h[0] * 256 + h[1]));
          }
          const unsigned bits = h[header - 2] * 256u + h[header - 1];
          it.args.push_back(std::to_string(bits));
          // Bits are rounded up to whole bytes: 9 bits take 2 bytes, 8 take 1, and a count of 0
          // takes none and adds an empty argument.
          whole = take((bits + 7) / 8, &v);
          if (whole) it.args.push_back(HexRun(v));
          break;
        }
        default: break;
      }
    }
    unsigned char got = 0;
    if (whole && src.Next(&got)) {
      it.bytes.push_back(got);
      it.sum_expected = static_cast<int>(sum & 0xFF);
      it.sum_ok = got == (sum & 0xFF) ? 1 : 0;
      if (!it.sum_ok) it.note = SumNote(got, sum & 0xFF);
    } else {
      it.complete = false;
    }
    // This is recorded even when the frame was cut short or its checksum is wrong, so the bytes
    // received next are still read as the answer to this command.
    pending_ = def;
    ascii_pending_ = false;
    reply_due_ = true;
    return it;
  }

  // The reply to the frame sent last, read as the library reads it.
  LogItem Reply(TrafficRun& src) {
    LogItem it;
    it.kind = LogItem::Kind::Reply;
    unsigned char b = 0;
    unsigned sum = 0;
    auto next = [&](unsigned char* c) {
      if (!src.Next(c)) {
        it.complete = false;
        return false;
      }
      it.bytes.push_back(*c);
      sum += *c;
      return true;
    };
    // Adds a phrase to the meaning, separated by a semicolon if there is one already; it serves
    // for good outcomes as well as failures. It returns nothing, so the returns below use the
    // comma operator to add the phrase and hand back the item in one statement.
    auto cut = [&](const std::string& what) { it.meaning += (it.meaning.empty() ? "" : "; ") + what; };
    if (!next(&b)) return it;

    // The answer is '@', a letter and a terminator, with no checksum. 'A' and 'B' need CR, 'D' and
    // 'N' need '%'. After "@N%" comes a decimal number that ends at CR or '%'.
    if (ascii_pending_) {
      if (b != '@') {
        it.code = 208;
        cut("no '@' at the start of the reply to the ASCII command (error 208)");
        return it;
      }
      unsigned char l = 0, t = 0;
      if (!next(&l)) return cut("cut short after '@'"), it;
      it.status = std::string("@") + static_cast<char>(l);
      if (l != 'A' && l != 'B' && l != 'D' && l != 'N') {
        it.code = 208;
        cut("no status letter after '@' (error 208)");
        return it;
      }
      if (!next(&t)) return cut("cut short after the letter"), it;
      const bool want_pct = l == 'D' || l == 'N';
      if ((want_pct && t != '%') || (!want_pct && t != '\r')) {
        it.code = 208;
        cut("wrong terminator after the letter (error 208)");
        return it;
      }
      if (l == 'A') return cut("accepted"), it;
      if (l == 'B' || l == 'D') {
        it.code = 214;
        cut(std::string("'") + static_cast<char>(l) + "' reply to the ASCII command (error 214)");
        return it;
      }
      long long v = 0;
      bool digits = true;
      for (;;) {
        unsigned char c;
        if (!next(&c)) return cut("refused, number cut short"), it;
        if (c == '\r' || c == '%') break;
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        v = v * 10 + (c - '0');
        // Testing after each digit keeps v far from overflow however long the digit string is.
        // 2147483647 passes this test; 2147483648 is reported as malformed.
        if (v > 2147483647LL) {
          digits = false;
          break;
        }
      }
      if (!digits) {
        it.code = 207;
        cut("refused, with a malformed number (error 207)");
        return it;
      }
      it.fields.Set("number", static_cast<long long>(v));
      // "@N%12\r" gives code 12, "@N%300\r" gives 210 because 300 does not fit a byte, and "@N%\r"
      // has no digits, counts as 0 and gives 99.
      it.code = v == 0 ? 99 : v > 255 ? 210 : static_cast<int>(v);
      cut("refused with the number " + std::to_string(v) +
          (v == 0 ? " (error 99)" : v > 255 ? " (out of range, error 210)" : ""));
      return it;
    }

    const bool data = pending_ && !pending_->reply.empty();
    it.status = std::string(1, static_cast<char>(b));
    auto finish_sum = [&]() {
      // The sum must be saved before the next read, because next adds the checksum byte itself to
      // it. For a refusal 4E 05 the expected byte is 53. Single-letter answers carry no checksum
      // and do not come here.
      const unsigned expect = sum & 0xFF;
      unsigned char c;
      if (!next(&c)) {
        cut("checksum missing");
        return false;
      }
      it.sum_expected = static_cast<int>(expect);
      it.sum_ok = c == expect ? 1 : 0;
      if (!it.sum_ok) it.note = SumNote(c, expect);
      return true;
    };
    switch (b) {
      case 'A':
        if (data) {
          it.code = 214;
          cut("'A' where data were expected (error 214)");
        } else {
          cut("acknowledged");
        }
        return it;
      case 'B':
        it.code = 214;
        cut("'B' (error 214)");
        return it;
      case 'N': {
        unsigned char c;
        if (!next(&c)) return cut("refused, the code byte missing"), it;
        it.code = c;
        it.fields.Set("code", static_cast<int>(c));
        cut(c ? "refused: box error " + std::to_string(c) : "refused with code 0 (the call fails, no error is stored)");
        // The result is ignored on purpose of the refusal: a wrong or missing checksum is noted,
        // but the box's own code stays.
        finish_sum();
        return it;
      }
      case 'D':
        break;
      default: {
        char t[80];
        std::snprintf(t, sizeof t, "0x%02X is no status letter (error 208)", b);
        it.code = 208;
        // The byte need not be a printable character; it is shown in the message instead, and an
        // empty status is left out of the JSON.
        it.status.clear();
        cut(t);
        return it;
      }
    }
    // Just the letter is consumed. Bytes behind it are not interpreted, and Traffic lists them as
    // received after the reply.
    if (!data) {
      it.code = 214;
      cut("'D' where an acknowledgement was expected (error 214)");
      return it;
    }
    std::string shown;
    auto show = [&](const char* name, const std::string& v) { shown += std::string(shown.empty() ? "" : " ") + name + "=" + v; };
    // Fields follow each other without separators, so a field cut short or out of range ends the
    // parsing: where the next one starts would no longer be certain. Fields stored before that
    // remain in the item.
    for (const Field& f : pending_->reply) {
      std::vector<unsigned char> v;
      auto take = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
          unsigned char c;
          if (!next(&c)) return false;
          v.push_back(c);
        }
        return true;
      };
      switch (f.kind) {
        case 'b':
          if (!take(1)) return cut("data" + (shown.empty() ? "" : ": " + shown) + ", cut short"), it;
          it.fields.Set(f.name, static_cast<int>(v[0]));
          show(f.name, std::to_string(v[0]));
          break;
        case 'f':
        case 'i':
          if (!take(1)) return cut("data, cut short"), it;
          if (v[0] > 1) {
            it.code = 210;
            cut("data: flag byte " + std::to_string(v[0]) + " out of range (error 210)");
            return it;
          }
          {
            // An inverted flag shows the exported value together with the byte received, so byte 0
            // appears as "1 (byte 0)".
            const int val = f.kind == 'i' ? (v[0] == 0 ? 1 : 0) : v[0];
            it.fields.Set(f.name, val);
            show(f.name, std::to_string(val) + (f.kind == 'i' ? " (byte " + std::to_string(v[0]) + ")" : ""));
          }
          break;
        case 'k':
          if (!take(static_cast<size_t>(f.n))) return cut("data, cut short after " + std::to_string(v.size()) + " bytes"), it;
          it.fields.Set(f.name, Json::Bytes(v));
          show(f.name, HexBytes(v));
          break;
        case 't':
          if (!take(static_cast<size_t>(f.n)))
            return cut("data" + (shown.empty() ? "" : ": " + shown) + ", cut short in " + f.name), it;
          it.fields.Set(f.name, TextOf(v));
          show(f.name, Quoted(TextOf(v)));
          break;
        case 'm': {
          if (!take(2)) return cut("data, cut short"), it;
          const int w = v[0] * 256 + v[1];
          // Stored before the range test, so a rejected value can still be seen: 00 3B is 59 and
          // gives error 210, while 00 3C is 60 and is accepted.
          it.fields.Set(f.name, w);
          if (w < 60) {
            it.code = 210;
            cut("data: timing " + std::to_string(w) + " below 60 (error 210)");
            return it;
          }
          show(f.name, std::to_string(w));
          break;
        }
        case 'I': {
          if (!take(2)) return cut("data, cut short"), it;
          const unsigned bits = v[0] * 256u + v[1];
          it.fields.Set("bits", static_cast<int>(bits));
          // The limit of 3200 bits is 400 bytes. A larger count is rejected before its data are
          // read, so those bytes are left for Traffic to list.
          if (bits > 3200) {
            it.code = 210;
            cut("data: " + std::to_string(bits) + " bits, more than 3200 (error 210)");
            return it;
          }
          // The buffer still holds the two count bytes, which must not become part of the data or
          // of the length named when it is cut short.
          v.clear();
          if (!take((bits + 7) / 8))
            return cut("data: bits=" + std::to_string(bits) + ", cut short after " + std::to_string(v.size()) + " bytes"), it;
          it.fields.Set("data", Json::Bytes(v));
          show("bits", std::to_string(bits));
          show("data", v.empty() ? "(none)" : HexBytes(v, 16));
          break;
        }
        default: break;
      }
    }
    cut("data: " + shown);
    // A checksum that is present but wrong turns otherwise readable data into error 215. A missing
    // one is reported by finish_sum and marks the item incomplete without setting a code.
    if (finish_sum() && it.sum_ok == 0) {
      it.code = 215;
      cut("checksum wrong (error 215)");
    }
    return it;
  }

  void Stray() {
    LogItem it;
    it.kind = LogItem::Kind::Stray;
    it.offset = p_;
    p_ += std::strlen("\r\nExtra chars(\r\n");
    size_t end = std::string::npos, first = std::string::npos;
    for (size_t q = p_; q + 3 <= d_.size(); ++q) {
      // Stray bytes may contain the closing sequence themselves. In "a)\r\nz)\r\n" before a
      // marker, the first match is followed by z, which starts neither an element nor a frame, so
      // the second one ends the text. The first match is remembered for when none is confirmed.
      if (!At(q, ")\r\n")) continue;
      if (first == std::string::npos) first = q;
      if (BoundaryAt(q + 3) || (dir_ == kSend && FrameStartAt(q + 3))) {
        end = q;
        break;
      }
    }
    if (end == std::string::npos) end = first;
    // No closing sequence at all means the log ends inside the text; the rest is taken and the
    // item marked incomplete.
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
  bool Number(long long* v) {
    size_t q = p_;
    bool neg = false;
    if (q < d_.size() && d_[q] == '-') {
      neg = true;
      ++q;
    }
    const size_t s = q;
    long long x = 0;
    while (q < d_.size() && d_[q] >= '0' && d_[q] <= '9' && q - s < 18) x = x * 10 + (d_[q++] - '0');
    // Without a digit neither the cursor nor the result changes, so a lone minus sign stays
    // unread. The limit of 18 digits above keeps the value within a long long.
    if (q == s) return false;
    *v = neg ? -x : x;
    p_ = q;
    return true;
  }
  bool HexNumber(unsigned long long* v) {
    size_t q = p_;
    unsigned long long x = 0;
    // Sixteen digits fill 64 bits exactly. Unlike the byte tokens, both letter cases are accepted,
    // and setting bit 0x20 maps A to a before the subtraction.
    while (q < d_.size() && q - p_ < 16 && std::isxdigit(d_[q])) {
      const unsigned char c = d_[q++];
      x = x * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (q == p_) return false;
    *v = x;
    p_ = q;
    return true;
  }
  // Moves past the text on a full match and otherwise leaves the cursor alone, which lets
  // Retransmit try optional parts one after another.
  bool Lit(const char* s) {
    if (!At(p_, s)) return false;
    p_ += std::strlen(s);
    return true;
  }

  // The lines of a retransmission; tolerant of a block that is cut short.
  void Retransmit() {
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
      // The bytes of a repeated frame are read as hexadecimal tokens here, whatever encoding the
      // surrounding traffic has.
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
      // Frame overwrites all three of these as if a new command had been sent, hence the saving
      // before and the restoring after it.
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

  void Unparsed() {
    LogItem it;
    it.kind = LogItem::Kind::Unparsed;
    it.offset = p_;
    // The first byte is taken without a test, even if an element seems to start there. Testing it
    // first could leave the cursor in place and Run would loop.
    do {
      it.bytes.push_back(d_[p_++]);
    } while (p_ < d_.size() && !ElementAt(p_));
    it.meaning = dir_ == kNone ? "before the first marker (a delayed log whose ring wrapped, or input before any frame)"
                               : "not understood";
    // Neighbouring pieces become one item, which keeps the offset and meaning of the first.
    if (!items_.empty() && items_.back().kind == LogItem::Kind::Unparsed) {
      auto& last = items_.back();
      last.bytes.insert(last.bytes.end(), it.bytes.begin(), it.bytes.end());
      return;
    }
    items_.push_back(it);
  }

  // There is no direction before the first marker and again after a banner.
  enum Dir { kNone, kSend, kRecv };
  const std::vector<unsigned char>& d_;
  size_t p_ = 0;
  Dir dir_ = kNone;
  // The definition of the frame sent last; null before one is seen, after an unknown opcode and
  // after the ASCII command. It stays set once the reply is read, which lets late bytes be told
  // from bytes with no frame before them.
  const OpDef* pending_ = nullptr;
  bool ascii_pending_ = false;
  // Set by a frame and cleared by the first received bytes that are read as its reply.
  bool reply_due_ = false;
  // Set during Frame when it reads from the log, null otherwise; it points to a run owned by the
  // caller.
  TrafficRun* frame_run_ = nullptr;
  std::vector<LogItem> items_;
};

const char* KindName(LogItem::Kind k) {
  switch (k) {
    case LogItem::Kind::Banner: return "banner";
    case LogItem::Kind::Frame: return "frame";
    case LogItem::Kind::Reply: return "reply";
    case LogItem::Kind::Stray: return "stray";
    case LogItem::Kind::Error: return "error";
    case LogItem::Kind::Retransmit: return "retransmit";
    case LogItem::Kind::Unparsed: return "unparsed";
  }
  return "?";
}

std::string Call(const LogItem& it, bool full) {
  std::string s = it.name;
  for (const auto& a : it.args) {
    s += ' ';
    // Long hexadecimal arguments are shortened for display: a page of 64 bytes is 128 characters,
    // of which the first 32 show 16 bytes. Quoted texts are left whole. The size test comes first,
    // so an empty argument is not indexed.
    if (!full && a.size() > 48 && a[0] != '"')
      s += a.substr(0, 32) + "...";
    else
      s += a;
  }
  return s;
}

// The state has three values: 1 right, 0 wrong, and negative for not checked. In the last case a
// complete item has no checksum to report and gives an empty column.
std::string SumText(const LogItem& it) {
  if (it.sum_ok == 1) return "sum ok";
  if (it.sum_ok == 0) return "sum WRONG";
  return it.complete ? "" : "cut short";
}

// Text that fills or exceeds the column still gets one space, so it cannot run into the next
// column.
std::string Pad(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  else s += ' ';
  return s;
}

std::string OneLine(std::string s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    // CR LF counts as one break, so "a\r\nb" becomes "a / b" and not two separators.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      o += " / ";
      ++i;
    } else if (s[i] == '\n' || s[i] == '\r') {
      o += " / ";
    } else {
      o += s[i];
    }
  }
  return o;
}

std::string Printable(const std::vector<unsigned char>& b) {
  std::string s;
  for (unsigned char c : b) s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  return s;
}

}  // namespace

// The items hold copies of their bytes, so the log need not outlive the call.
std::vector<LogItem> DecodeLog(const std::vector<unsigned char>& log) { return Decoder(log).Run(); }

std::string FormatLine(const LogItem& it, const DecodeFormat& f) {
  // A limit of 0 stands for all bytes. The same switch also keeps Call from shortening arguments.
  const size_t limit = f.full_bytes ? 0 : 16;
  const size_t w = 46;
  switch (it.kind) {
    case LogItem::Kind::Banner:
      return "== Debug Log to TALVO driver " + it.meaning + "  (a process loaded the library)";
    case LogItem::Kind::Frame: {
      std::string s = ">> " + Pad(Call(it, f.full_bytes), w) + Pad(SumText(it), 12) + HexBytes(it.bytes, limit);
      if (!it.note.empty()) s += "  (" + it.note + ")";
      return s;
    }
    case LogItem::Kind::Reply: {
      std::string s = "<< " + Pad(it.meaning.empty() ? "reply" : it.meaning, w) + Pad(SumText(it), 12) +
                      HexBytes(it.bytes, limit);
      if (!it.note.empty()) s += "  (" + it.note + ")";
      return s;
    }
    // Stray and unparsed items have no checksum column, so their text is padded to 46 + 12 = 58
    // characters and the byte column lines up with that of frames and replies.
    case LogItem::Kind::Stray:
      return "?? " + Pad("stray input, " + std::to_string(it.bytes.size()) + " byte" +
                             (it.bytes.size() == 1 ? "" : "s") + " \"" + Printable(it.bytes) + "\"",
                         w + 12) +
             HexBytes(it.bytes, limit);
    case LogItem::Kind::Error: {
      std::string s = "!! Error=" + std::to_string(it.code);
      // The text callback is optional; without it just the number is printed. Its result may span
      // lines and is folded, because one item must stay on one line.
      if (f.text) s += ": " + OneLine(f.text(it.code));
      return s;
    }
    case LogItem::Kind::Retransmit: {
      std::string s = "~~ write failed";
      if (!it.name.empty() || !it.bytes.empty()) {
        s += "; sent again: " + (it.name.empty() ? std::string("?") : Call(it, f.full_bytes));
      }
      s += ": " + it.meaning;
      const std::string d = it.fields.Dump(0);
      if (d != "{}") s += "  " + d;
      return s;
    }
    case LogItem::Kind::Unparsed:
      return ".. " + Pad(std::to_string(it.bytes.size()) + " bytes " + it.meaning, w + 12) + HexBytes(it.bytes, limit);
  }
  return {};
}

// Keys that do not apply are left out rather than written empty, so a reader must test for their
// presence. The bytes are given without the limit used for text lines.
Json ToJson(const LogItem& it, const DecodeFormat& f) {
  Json j = Json::Object();
  j.Set("kind", KindName(it.kind));
  j.Set("offset", static_cast<long long>(it.offset));
  if (it.kind == LogItem::Kind::Frame || it.kind == LogItem::Kind::Reply) j.Set("encoding", it.hex ? "hex" : "raw");
  if (it.kind == LogItem::Kind::Frame) j.Set("direction", "sent");
  if (it.kind == LogItem::Kind::Reply || it.kind == LogItem::Kind::Stray) j.Set("direction", "received");
  if (!it.bytes.empty()) j.Set("bytes", HexBytes(it.bytes));
  if (it.kind == LogItem::Kind::Frame || it.kind == LogItem::Kind::Retransmit) {
    if (it.opcode >= 0) j.Set("opcode", it.opcode);
    if (!it.name.empty()) j.Set("name", it.name);
    Json a = Json::Array();
    for (const auto& s : it.args) a.Push(s);
    if (!it.name.empty()) j.Set("args", a);
  }
  if (it.kind == LogItem::Kind::Frame || it.kind == LogItem::Kind::Reply || it.kind == LogItem::Kind::Retransmit) {
    if (it.sum_ok >= 0) {
      j.Set("checksum", it.sum_ok ? "ok" : "wrong");
      j.Set("checksumExpected", it.sum_expected);
    } else {
      // A plain acknowledgement is complete and gets "none"; an item cut off before its checksum
      // gets "missing".
      j.Set("checksum", it.complete ? "none" : "missing");
    }
  }
  if (!it.status.empty()) j.Set("status", it.status);
  // For a banner the meaning field holds the version digits, so it goes out under a key of its
  // own.
  if (it.kind == LogItem::Kind::Banner) j.Set("version", it.meaning);
  else if (!it.meaning.empty()) j.Set("meaning", it.meaning);
  if (!it.fields.Empty()) j.Set("fields", it.fields);
  if (it.code >= 0) {
    j.Set("code", it.code);
    if (f.text && (it.kind == LogItem::Kind::Error || it.kind == LogItem::Kind::Reply)) j.Set("text", f.text(it.code));
  }
  j.Set("complete", it.complete);
  if (!it.note.empty()) j.Set("note", it.note);
  return j;
}

}  // namespace talvo_tool
