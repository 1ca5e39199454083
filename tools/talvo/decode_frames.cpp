// The log decoder's decoding of frames and replies: each frame by its
// opcode's argument layout, and each reply as the library reads it (what
// it accepts, where it stops, the code it reports).
#include <cstdio>
#include <cstring>

#include "decoder.h"
#include "exports.h"
#include "talvo.h"

namespace talvo_tool {
namespace decoder {

// The box protocol as the decoder needs it: each opcode's name, its
// arguments as the export takes them, and the fields of its data reply
// (written from src/driver/exports.list).
const std::vector<OpDef> kOps = {
#include "decoder_ops.inc"
};

const OpDef* FindOp(int op) {
  for (const auto& d : kOps)
    if (d.op == op) return &d;
  return nullptr;
}

const char* const kRates[5] = {"19200", "9600", "4800", "2400", "1200"};

std::string Quoted(const std::string& s) { return Value::Text(s).Show(); }
std::string SumNote(unsigned got, unsigned expected) {
  char t[48];
  std::snprintf(t, sizeof t, "checksum %02X, the bytes sum to %02X", got & 0xFF, expected & 0xFF);
  return t;
}
std::string HexRun(const std::vector<unsigned char>& b) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}
std::string TextOf(const std::vector<unsigned char>& b) {
  std::string s;
  for (unsigned char c : b) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}


// One frame from a run (or from the bytes of a retransmission).  The
// caller has seen that a byte follows which starts no element; the bytes
// of one frame are always written together, so the rest is read through.
LogItem Decoder::Frame(Source& src, size_t offset_hint) {
  // A retransmission comes as a VectorSource, so the cast gives null and Through is skipped. The
  // run is held in a member because FrameRest has to end the reading-through for an unknown
  // opcode; it is reset before the return, since the run belongs to the caller.
  frame_run_ = dynamic_cast<TrafficRun*>(&src);
  if (frame_run_) frame_run_->Through(true);
  LogItem it = FrameStart(src, offset_hint);
  if (frame_run_) frame_run_->Through(false);
  frame_run_ = nullptr;
  return it;
}

// Tells the ASCII command from a binary frame, as both can begin with '@' (0x40 is also opcode 64
// in kOps). An empty source gives an incomplete item and leaves the awaited reply as it was.
LogItem Decoder::FrameStart(Source& src, size_t offset_hint) {
  LogItem it;
  it.kind = LogItem::Kind::Frame;
  TrafficRun* run = dynamic_cast<TrafficRun*>(&src);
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
    // The byte that breaks the match is already taken and stored when the loop ends. In the frame
    // 40 40 the second byte is a checksum; if it differs from kAscii[1], both bytes go to
    // FrameFromBytes, which finds opcode 64, no arguments and a right sum of 40.
    for (size_t i = 1; i < kAsciiLen && ascii; ++i) {
      unsigned char c;
      if (!src.Next(&c)) break;
      it.bytes.push_back(c);
      ascii = c == static_cast<unsigned char>(kAscii[i]);
    }
    if (ascii && it.bytes.size() == kAsciiLen) {
      it.opcode = -1;
      it.name = "AsciiRateCommand";
      it.args = {Quoted(kAscii)};
      it.note = "the ASCII command of the link establishment, written behind the frame still in the buffer";
      // The reply to the ASCII command has its own form, so no table entry stays pending; Reply
      // tests ascii_pending_ first.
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
LogItem Decoder::FrameFromBytes(const std::vector<unsigned char>& taken, Source& rest, size_t offset) {
  // Replays the bytes already taken and then goes on with the source, so that FrameRest sees one
  // stream. It holds references, so `taken` must outlive it and stay unchanged; hence the new item
  // below instead of the caller's.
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
  LogItem it;
  it.kind = LogItem::Kind::Frame;
  it.offset = offset;
  unsigned char b;
  // `taken` must hold at least the opcode, as the result of this read is not looked at.
  chain.Next(&b);
  it.bytes.push_back(b);
  return FrameRest(it, chain);
}

// Expects the opcode as the only byte in it.bytes, and src at the byte behind it. Example: 6F 01
// 2C 9C is opcode 111 with one word, 1 * 256 + 44 = 300; 6F + 01 + 2C = 9C, so the checksum is
// right.
LogItem Decoder::FrameRest(LogItem& it, Source& src) {
  const int op = it.bytes[0];
  it.opcode = op;
  const OpDef* def = FindOp(op);
  unsigned sum = static_cast<unsigned>(op);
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
    // With no table entry, Reply expects a plain acknowledgement, so a 'D' in answer to this frame
    // is reported as error 214.
    pending_ = nullptr;
    ascii_pending_ = false;
    reply_due_ = true;
    return it;
  }
  it.name = def->name;
  bool whole = true;
  // Each letter of the layout takes its bytes in wire order. The first one that runs out of input
  // clears `whole`, which ends the loop; the arguments read so far stay in the item.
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
        // The switch arguments are inverted on the wire: byte 0 is shown as argument 1 and byte 1
        // as 0. Other values are shown unchanged.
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
        // Both headers end in a two-byte bit count, high byte first, so it is found from the
        // header's end. 'S' has a byte, two words and a byte before it, 'P' a single word.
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
        // The data fill whole bytes, so the count is rounded up: 12 bits take (12 + 7) / 8 = 2
        // bytes.
        whole = take((bits + 7) / 8, &v);
        if (whole) it.args.push_back(HexRun(v));
        break;
      }
      default: break;
    }
  }
  unsigned char got = 0;
  // The checksum is read directly and not through take, which would add it to the sum it is
  // compared with.
  if (whole && src.Next(&got)) {
    it.bytes.push_back(got);
    it.sum_expected = static_cast<int>(sum & 0xFF);
    it.sum_ok = got == (sum & 0xFF) ? 1 : 0;
    if (!it.sum_ok) it.note = SumNote(got, sum & 0xFF);
  } else {
    it.complete = false;
  }
  // Set for a cut or wrongly summed frame too, so the next reply is read by this opcode's shape.
  // The pointer leads into kOps and needs no owner.
  pending_ = def;
  ascii_pending_ = false;
  reply_due_ = true;
  return it;
}

namespace {

// The bytes of one reply as they are read: each joins the item's bytes and
// the checksum; a run that ends first marks the item incomplete.  Cut adds
// a part to the item's meaning.
class ReplyBytes {
 public:
  ReplyBytes(Source& src, LogItem& it) : src_(src), it_(it) {}
  bool Next(unsigned char* c) {
    if (!src_.Next(c)) {
      it_.complete = false;
      return false;
    }
    it_.bytes.push_back(*c);
    sum_ += *c;
    return true;
  }
  // n more bytes onto v; false when the run ends first.
  bool Take(size_t n, std::vector<unsigned char>* v) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char c;
      if (!Next(&c)) return false;
      v->push_back(c);
    }
    return true;
  }
  void Cut(const std::string& what) { it_.meaning += (it_.meaning.empty() ? "" : "; ") + what; }
  // Reads the checksum byte and compares it with the sum of the bytes
  // before it; false when it is missing.
  bool Checksum() {
    const unsigned expect = sum_ & 0xFF;
    unsigned char c;
    if (!Next(&c)) {
      Cut("checksum missing");
      return false;
    }
    it_.sum_expected = static_cast<int>(expect);
    it_.sum_ok = c == expect ? 1 : 0;
    if (!it_.sum_ok) it_.note = SumNote(c, expect);
    return true;
  }

 private:
  Source& src_;
  LogItem& it_;
  unsigned sum_ = 0;
};

// The reply to the link's ASCII command, whose first byte b was read:
// "@A\r" accepts; "@B\r" and "@D%" are the wrong status; "@N<number>\r"
// (or '%') refuses with the number, 0 read as error 99.
void AsciiReply(ReplyBytes& r, LogItem& it, unsigned char b) {
  if (b != '@') {
    it.code = TALVO_ERR_BAD_REPLY;
    r.Cut("no '@' at the start of the reply to the ASCII command (error 208)");
    return;
  }
  unsigned char l = 0, t = 0;
  if (!r.Next(&l)) return r.Cut("cut short after '@'");
  it.status = std::string("@") + static_cast<char>(l);
  if (l != 'A' && l != 'B' && l != 'D' && l != 'N') {
    it.code = TALVO_ERR_BAD_REPLY;
    r.Cut("no status letter after '@' (error 208)");
    return;
  }
  if (!r.Next(&t)) return r.Cut("cut short after the letter");
  const bool want_pct = l == 'D' || l == 'N';
  if ((want_pct && t != '%') || (!want_pct && t != '\r')) {
    it.code = TALVO_ERR_BAD_REPLY;
    r.Cut("wrong terminator after the letter (error 208)");
    return;
  }
  if (l == 'A') return r.Cut("accepted");
  if (l == 'B' || l == 'D') {
    it.code = TALVO_ERR_WRONG_STATUS;
    r.Cut(std::string("'") + static_cast<char>(l) + "' reply to the ASCII command (error 214)");
    return;
  }
  long long v = 0;
  bool digits = true;
  for (;;) {
    unsigned char c;
    if (!r.Next(&c)) return r.Cut("refused, number cut short");
    if (c == '\r' || c == '%') break;
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    v = v * 10 + (c - '0');
    if (v > 2147483647LL) {
      digits = false;
      break;
    }
  }
  if (!digits) {
    it.code = TALVO_ERR_REFUSAL_NUMBER;
    r.Cut("refused, with a malformed number (error 207)");
    return;
  }
  it.fields.Set("number", static_cast<long long>(v));
  it.code = v == 0 ? TALVO_ERR_ASCII_REFUSED : v > 255 ? TALVO_ERR_OUT_OF_RANGE : static_cast<int>(v);
  r.Cut("refused with the number " + std::to_string(v) +
        (v == 0 ? " (error 99)" : v > 255 ? " (out of range, error 210)" : ""));
}

// The fields of a 'D' reply by the opcode's reply layout, then its checksum.
void DataReply(ReplyBytes& r, LogItem& it, const OpDef& def) {
  std::string shown;
  auto show = [&](const char* name, const std::string& v) {
    shown += std::string(shown.empty() ? "" : " ") + name + "=" + v;
  };
  for (const Field& f : def.reply) {
    std::vector<unsigned char> v;
    switch (f.kind) {
      case 'b':
        if (!r.Take(1, &v)) return r.Cut("data" + (shown.empty() ? "" : ": " + shown) + ", cut short");
        it.fields.Set(f.name, static_cast<int>(v[0]));
        show(f.name, std::to_string(v[0]));
        break;
      case 'f':
      case 'i':
        if (!r.Take(1, &v)) return r.Cut("data, cut short");
        if (v[0] > 1) {
          it.code = TALVO_ERR_OUT_OF_RANGE;
          r.Cut("data: flag byte " + std::to_string(v[0]) + " out of range (error 210)");
          return;
        }
        {
          const int val = f.kind == 'i' ? (v[0] == 0 ? 1 : 0) : v[0];
          it.fields.Set(f.name, val);
          show(f.name, std::to_string(val) + (f.kind == 'i' ? " (byte " + std::to_string(v[0]) + ")" : ""));
        }
        break;
      case 'k':
        if (!r.Take(static_cast<size_t>(f.n), &v))
          return r.Cut("data, cut short after " + std::to_string(v.size()) + " bytes");
        it.fields.Set(f.name, Json::Bytes(v));
        show(f.name, HexBytes(v));
        break;
      case 't':
        if (!r.Take(static_cast<size_t>(f.n), &v))
          return r.Cut("data" + (shown.empty() ? "" : ": " + shown) + ", cut short in " + f.name);
        it.fields.Set(f.name, TextOf(v));
        show(f.name, Quoted(TextOf(v)));
        break;
      case 'm': {
        if (!r.Take(2, &v)) return r.Cut("data, cut short");
        const int w = v[0] * 256 + v[1];
        it.fields.Set(f.name, w);
        if (w < 60) {
          it.code = TALVO_ERR_OUT_OF_RANGE;
          r.Cut("data: timing " + std::to_string(w) + " below 60 (error 210)");
          return;
        }
        show(f.name, std::to_string(w));
        break;
      }
      case 'I': {
        if (!r.Take(2, &v)) return r.Cut("data, cut short");
        const unsigned bits = v[0] * 256u + v[1];
        it.fields.Set("bits", static_cast<int>(bits));
        if (bits > 3200) {
          it.code = TALVO_ERR_OUT_OF_RANGE;
          r.Cut("data: " + std::to_string(bits) + " bits, more than 3200 (error 210)");
          return;
        }
        v.clear();
        if (!r.Take((bits + 7) / 8, &v))
          return r.Cut("data: bits=" + std::to_string(bits) + ", cut short after " + std::to_string(v.size()) +
                       " bytes");
        it.fields.Set("data", Json::Bytes(v));
        show("bits", std::to_string(bits));
        show("data", v.empty() ? "(none)" : HexBytes(v, 16));
        break;
      }
      default: break;
    }
  }
  r.Cut("data: " + shown);
  if (r.Checksum() && it.sum_ok == 0) {
    it.code = TALVO_ERR_CHECKSUM;
    r.Cut("checksum wrong (error 215)");
  }
}

// The reply to a frame, whose status letter b was read: 'A' acknowledges,
// 'B' is the wrong status, 'N' refuses with a code byte and a checksum,
// 'D' brings the data of the opcode's reply layout (def null: none due).
void FrameReply(ReplyBytes& r, LogItem& it, unsigned char b, const OpDef* def) {
  const bool data = def != nullptr && !def->reply.empty();
  it.status = std::string(1, static_cast<char>(b));
  switch (b) {
    case 'A':
      if (data) {
        it.code = TALVO_ERR_WRONG_STATUS;
        r.Cut("'A' where data were expected (error 214)");
      } else {
        r.Cut("acknowledged");
      }
      return;
    case 'B':
      it.code = TALVO_ERR_WRONG_STATUS;
      r.Cut("'B' (error 214)");
      return;
    case 'N': {
      unsigned char c;
      if (!r.Next(&c)) return r.Cut("refused, the code byte missing");
      it.code = c;
      it.fields.Set("code", static_cast<int>(c));
      r.Cut(c ? "refused: box error " + std::to_string(c) : "refused with code 0 (the call fails, no error is stored)");
      r.Checksum();
      return;
    }
    case 'D':
      if (!data) {
        it.code = TALVO_ERR_WRONG_STATUS;
        r.Cut("'D' where an acknowledgement was expected (error 214)");
        return;
      }
      return DataReply(r, it, *def);
    default: {
      char t[80];
      std::snprintf(t, sizeof t, "0x%02X is no status letter (error 208)", b);
      it.code = TALVO_ERR_BAD_REPLY;
      it.status.clear();
      r.Cut(t);
      return;
    }
  }
}

}  // namespace

// The reply to the frame sent last, read as the library reads it: the
// ASCII command's reply or a frame's.
LogItem Decoder::Reply(TrafficRun& src) {
  LogItem it;
  it.kind = LogItem::Kind::Reply;
  ReplyBytes r(src, it);
  unsigned char b = 0;
  if (!r.Next(&b)) return it;
  if (ascii_pending_)
    AsciiReply(r, it, b);
  else
    FrameReply(r, it, b, pending_);
  return it;
}

}  // namespace decoder
}  // namespace talvo_tool
