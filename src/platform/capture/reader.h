// Reading a capture file of the library (docs/capture.md): JSON Lines, one
// record a line.  The reader checks what the trace and the replay rely on
// and says where a file is not a capture: a line that is not one JSON
// object, a record without "v", "type" or "t", an unknown format version,
// bytes that are not hexadecimal, records out of the order in which they
// were written (each record's end, or its time when it has none, is never
// before the one above it in its section), a file cut inside a line, or one
// too large.  The sections of processes that appended to one file at once
// come interleaved, a "part" record before each further write of one; the
// reader gives them one after the other.  Shared by `talvo trace` and
// `talvo-box --replay`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The largest capture read (a longer file is refused, not read in part).
constexpr size_t kMaxFileBytes = 256u * 1024 * 1024;
constexpr size_t kMaxLineBytes = 1024 * 1024;

// Reads the capture in text: the records section by section (in the order
// of their starts), each section's in the order of their lines; false with
// why (naming the line) when it is not a capture.
bool Parse(const std::string& text, std::vector<Record>* out, std::string* why);
// The checks of one line [b, e) of text (its number: line) that need no
// other line: one JSON object with "v", "type" and "t" (and "end" not
// before "t").  The section, the order and "data" are left to the caller;
// ReadData then decodes "data" into r->data.
bool ParseLine(const std::string& text, size_t b, size_t e, size_t line, Record* r, std::string* why);
bool ReadData(Record* r, std::string* why);
// Reads a file (a regular file or a pipe) and parses it.
bool ReadFile(const std::string& path, std::vector<Record>* out, std::string* why);

}  // namespace capture_read
