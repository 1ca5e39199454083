// The inside of the log decoder (decode.h), shared by its files: the box
// protocol as the decoder needs it (its opcode rows, written from
// src/driver/exports.list into decoder_ops.inc), and the decoder itself,
// whose reading of the log (markers, raw and hexadecimal traffic, text
// elements, the wrapped ring of a delayed log) is in decode_log.cpp and
// whose decoding of frames and replies is in decode_frames.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode.h"

namespace talvo_tool {
namespace decoder {

// A field of a data reply.  Kinds: 'b' a byte, 'f' a flag (0 or 1), 'i' a
// flag the export inverts, 'k' n bytes, 't' a text of n bytes, 'm' the
// measured timing word (60 to 65535), 'I' the input data (a bit count of
// at most 3200, then its bytes).
struct Field {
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

// The row of an opcode, or null.
const OpDef* FindOp(int op);

// The ASCII command of the link establishment, and the five rates by index.
inline constexpr char kAscii[] = "@6550%1\r";
inline constexpr size_t kAsciiLen = 8;
extern const char* const kRates[5];

// Text in the tool's script syntax (quoted, escaped).
std::string Quoted(const std::string& s);
// The note on a wrong checksum.
std::string SumNote(unsigned got, unsigned expected);
// Bytes as one run of hexadecimal digits.
std::string HexRun(const std::vector<unsigned char>& b);
// Bytes as text, up to the first zero.
std::string TextOf(const std::vector<unsigned char>& b);

// A source of traffic bytes.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Next(unsigned char* b) = 0;
};

class VectorSource : public Source {
 public:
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

class Decoder {
 public:
  explicit Decoder(const std::vector<unsigned char>& d) : d_(d) {}
  std::vector<LogItem> Run();
  void Resume(const DecodeState& s) {
    dir_ = static_cast<Dir>(s.dir);
    pending_ = s.pending;
    ascii_pending_ = s.ascii_pending;
    reply_due_ = s.reply_due;
  }
  void Save(DecodeState* s) const {
    s->dir = dir_;
    s->pending = pending_;
    s->ascii_pending = ascii_pending_;
    s->reply_due = reply_due_;
  }

 private:
  // A run of traffic bytes in the log, in the encoding detected at its start.
  class TrafficRun : public Source {
   public:
    TrafficRun(Decoder& dec, bool hex) : dec_(&dec), hex_(hex), q_(dec.p_) {}
    bool Next(unsigned char* b) override {
      if (hex_) {
        if (!dec_->HexTokenAt(q_)) return false;
        *b = static_cast<unsigned char>(HexValue(dec_->d_[q_]) * 16 + HexValue(dec_->d_[q_ + 1]));
        q_ += 3;
        return true;
      }
      if (q_ >= dec_->d_.size() || (!through_ && dec_->ElementAt(q_))) return false;
      *b = dec_->d_[q_++];
      return true;
    }
    // Raw bytes are read through text that looks like an element: inside
    // a frame nothing else is ever written, and a reply is tried whole first.
    void Through(bool on) { through_ = on; }
    bool hex() const { return hex_; }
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

  static int HexValue(unsigned char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }
  static bool IsHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

  bool BoundaryAt(size_t q) const { return q >= d_.size() || ElementAt(q); }

  // ---- reading the log (decode_log.cpp)
  bool At(size_t q, const char* s) const;
  bool HexTokenAt(size_t q) const;
  // "Error=" with its code in decimal and CR LF; the length, or 0.
  size_t ErrorLineAt(size_t q, int* code = nullptr) const;
  // Whether a text element of the log starts at q.
  bool ElementAt(size_t q) const;
  // Hexadecimal when the run starts with "XX " tokens that reach a
  // boundary; raw otherwise.
  bool DetectHex(size_t q) const;
  // Whether a frame can start at q (after stray input in the sending direction).
  bool FrameStartAt(size_t q) const;
  void Step();
  void Banner();
  void Traffic();
  // ---- frames and replies (decode_frames.cpp)
  // One frame from a run (or from the bytes of a retransmission).  The
  // caller has seen that a byte follows which starts no element; the bytes
  // of one frame are always written together, so the rest is read through.
  LogItem Frame(Source& src, size_t offset_hint = SIZE_MAX);
  LogItem FrameStart(Source& src, size_t offset_hint);
  // A frame whose first bytes were already taken from `src`.
  LogItem FrameFromBytes(const std::vector<unsigned char>& taken, Source& rest, size_t offset);
  LogItem FrameRest(LogItem& it, Source& src);
  // The reply to the frame sent last, read as the library reads it.
  LogItem Reply(TrafficRun& src);
  // ---- text elements (decode_log.cpp)
  void Stray();
  void NotWritten();
  // Reads a decimal number (with an optional sign) at p_.
  bool Number(long long* v);
  bool HexNumber(unsigned long long* v);
  bool Lit(const char* s);
  // The lines of a retransmission; tolerant of a block that is cut short.
  void Retransmit();
  void Unparsed();

  enum Dir { kNone, kSend, kRecv };
  const std::vector<unsigned char>& d_;
  size_t p_ = 0;
  Dir dir_ = kNone;
  const OpDef* pending_ = nullptr;
  bool ascii_pending_ = false;
  bool reply_due_ = false;
  TrafficRun* frame_run_ = nullptr;
  std::vector<LogItem> items_;
};

}  // namespace decoder
}  // namespace talvo_tool
