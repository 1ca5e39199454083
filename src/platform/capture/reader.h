// Reading a capture file of the library (format.h, docs/capture.md): JSON
// Lines, one record a line.  The reader checks what the trace and the
// replay rely on and says where a file is not a capture: a line that is not
// one JSON object, a record without "v", "type" or "t", an unknown format
// version, bytes that are not hexadecimal, records out of the order in
// which they were written (each record's end, or its time when it has none,
// is never before the one above it in its section), a file cut inside a
// line, or one too large.  The sections of processes that appended to one
// file at once come interleaved, a "part" record before each further write
// of one; the reader gives them one after the other.  Used by `talvo trace`
// (which reads a file as a stream, with Lines and the checks below) and by
// `talvo-box --replay` (ReadFile); the writer is in recorder.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/format.h"

namespace capture_read {

// A JSON value of a record (numbers as signed 64-bit integers: the format
// has no others).
struct Value {
  enum class Kind { Null, Bool, Int, Str, Arr, Obj } kind = Kind::Null;
  long long i = 0;
  std::string s;
  std::vector<Value> items;
  // Object members: keys[i] names values[i] (two lists: a list of pairs
  // of this type inside itself is not allowed by every library).
  std::vector<std::string> keys;
  std::vector<Value> values;
  const Value* Get(const std::string& key) const;
};

struct Record {
  std::string type;
  uint64_t t = 0;                   // microseconds since its section's start
  uint64_t end = 0;                 // t when the record has no end
  int section = 0;                  // the capture (process) it belongs to: a "start" begins one
  size_t line = 0;                  // 1-based line in the file
  std::vector<unsigned char> data;  // the bytes of reads and writes
  Value fields;                     // the whole record
  long long Int(const std::string& key, long long def = 0) const;
  std::string Str(const std::string& key) const;
};

using tlv::capture::kMaxFileBytes;
using tlv::capture::kMaxLineBytes;

// Reads the capture in text: the records section by section (in the order
// of their starts), each section's in the order of their lines; false with
// why (naming the line) when it is not a capture.
bool Parse(const std::string& text, std::vector<Record>* out, std::string* why);
// Reads a file (a regular file or a pipe) and parses it.
bool ReadFile(const std::string& path, std::vector<Record>* out, std::string* why);

// The pieces of Parse and ReadFile, for a reader that takes a file as a
// stream, with the same checks and messages.

// What a path is before it is read: false with why (naming the path) for
// one that cannot be read, a folder, or a regular file larger than a
// capture may be; *regular and *size say whether it is a regular file and
// its size.
bool CheckPath(const std::string& path, bool* regular, uint64_t* size, std::string* why);
// The length of n bytes without the zero bytes after the last record: a
// process that ended without closing its capture leaves the rest of the
// window it was writing into as zero bytes.
size_t WithoutClosingZeros(const char* bytes, size_t n);
// The checks of a whole file, of its `used` bytes before the closing zero
// bytes: not too large, not empty, not cut inside its last line.
bool CheckWhole(uint64_t used, bool ends_with_newline, std::string* why);

// The records of a capture, a line at a time: the checks of one line and
// those across lines (sections, their "start" and "part" records, the
// order of ends within each section).
class Lines {
 public:
  enum class Step {
    kRecord,  // *r is a record (its section and data filled in)
    kNone,    // a line without a record of its own (blank, a "part", another section's)
    kBad,     // not a capture record: *why says where
  };
  // The next line, [b, e) of text without its '\n'.  With only_section at
  // 0 or more, the records of other sections are checked but not given
  // (kNone), and their "data" is not decoded.
  Step Take(const std::string& text, size_t b, size_t e, Record* r, std::string* why, int only_section = -1);
  // The message for the next line when its end is not within the longest
  // line (a reader that holds a line at most need not look further).
  std::string TooLong() const;
  // The sections whose "start" was read so far.
  size_t Sections() const { return sections_.size(); }
  // Back to the file's first line.
  void Restart();

 private:
  struct Section {
    long long pid;
    std::string wall;
    uint64_t last_done;
  };
  size_t line_ = 0;
  int section_ = -1;
  std::vector<Section> sections_;  // in the order of their starts
};

}  // namespace capture_read
