// The table of the library's exports as the tool calls them: by name, with
// arguments given as words (from the command line or a script line), and
// with the outputs of each call as named values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvo_tool {

// One argument as given, and what it parsed to.
struct Arg {
  std::string raw;
  long long i = 0;
  std::vector<unsigned char> bytes;
};

// One output of a call: an integer, a text or a run of bytes.
struct Value {
  enum class Kind { Int, Text, Bytes } kind = Kind::Int;
  long long i = 0;
  std::string s;
  std::vector<unsigned char> b;

  static Value Int(long long v) { Value x; x.i = v; return x; }
  static Value Text(std::string t) { Value x; x.kind = Kind::Text; x.s = std::move(t); return x; }
  static Value Bytes(std::vector<unsigned char> v) { Value x; x.kind = Kind::Bytes; x.b = std::move(v); return x; }
  // For display: decimal, a quoted text, or hexadecimal bytes.
  std::string Show() const;
};

struct Output {
  std::string name;
  Value v;
};

// How an export reports.
enum class Result {
  OneZero,  // 1 success, 0 failure with the reason in the last-error byte
  Flag,     // a 1/0 answer that is never a failure (AnyLoggedIn)
  Code,     // returns an error code (GetLastTalvoError)
  Text,     // returns a text (GetErrorString)
  NonZero,  // the switch library's result: 0 is a failure, no code is stored
  Record,   // returns the record pointer it was given, null when it could not fill it (BuildBitstream)
  Size,     // returns an unsigned 16-bit value and never fails (ExtractBitstreamBlockSize)
};

// How long an export may keep the caller waiting.
enum class Wait {
  None,         // the reply time-out of a few bytes
  Fixed,        // a fixed wait of wait_ms
  AtLeastInit,  // the larger of wait_ms and the initial time-out
  Search,       // link establishment with a possible rate search
};

struct ExportDef {
  const char* name;
  // Blank-separated "name[:kind[:limit]]" words, with the range the API
  // reference documents for each:
  //   name               an integer, any 32-bit value
  //   name:byte          an integer 0 to 255 (the low 8 bits are sent)
  //   name:word          an integer 0 to 65535 (the low 16 bits are sent)
  //   name:text[:N]      a text (of at most N characters: only the first N are sent)
  //   name:choice:A|B    a text, one of these in any letter case
  //   name:hex[:N]       bytes in hexadecimal (at most N)
  const char* params;
  const char* family;
  bool device;  // a device command: needs a login and talks to the box
  Result result;
  Wait wait;
  unsigned wait_ms;
  int (*call)(const std::vector<Arg>& args, std::vector<Output>& out);
  // The C parameters of the export as talvo.h declares them, blank-separated
  // "name:kind" words (a name alone is an int):
  //   int                   an int
  //   text                  a const char* text
  //   bytes / bytes:N       a const unsigned char* block (of N bytes)
  //   record                a const BitstreamRecord*
  //   out-record            a BitstreamRecord* that the call fills, over a block given
  //   out-record:N          a BitstreamRecord* whose Data the call fills, room for N bytes
  //   out-int / out-flag    an int* output (out-flag: only 0 or 1)
  //   out-u8 / out-u16      an unsigned char* / unsigned short* output of one value
  //   out-bytes:N           an unsigned char* output of N bytes
  //   out-text:N            a char* output text in a buffer of N bytes, its zero included
  // nullptr: the same names as `params`, every one an int.  Bindings of other
  // languages are generated from this (talvo exports --json).
  const char* c_params = nullptr;
};

const std::vector<ExportDef>& Exports();
class Json;
// The whole table as JSON, for talvo exports --json and the bindings made
// from it: per export its name, family, the tool's parameters, whether it
// needs a login, how it reports, its wait, and its C parameters.
Json ExportsJson();
// By exact name, or ignoring letter case; nullptr when unknown.
const ExportDef* FindExport(std::string_view name);

// Parses the words of a call into arguments; on a usage error returns false
// with the reason in *why.
bool ParseArgs(const ExportDef& e, const std::vector<std::string>& words, std::vector<Arg>* args,
               std::string* why);
// The parameter names of an export, in order.
std::vector<std::string> ParamNames(const ExportDef& e);

// The documented range of each parameter of an export, in order.
struct ArgRange {
  std::string name;
  std::string kind;  // "int", "text" or "bytes"
  long long min = 0, max = 0;  // an int's
  size_t max_length = 0;       // a text's or block's, 0: no limit of its own
  std::vector<std::string> choices;
  std::string text;  // "0 to 255", "at most 6 characters", "one of INT, EXT, NONE", ""
};
std::vector<ArgRange> ArgRanges(const ExportDef& e);
// Checks parsed arguments against their ranges.  Without `sent`: false with
// a usage error naming the argument and its range at the first one outside
// it.  With `sent` (the caller sends them all the same): true, and *sent
// tells what goes on the wire instead of each value outside its range
// ("value 300 is sent as 44"; "" when all are in range).
bool CheckRanges(const ExportDef& e, const std::vector<Arg>& args, std::string* why, std::string* sent = nullptr);

// Hexadecimal text of bytes, "0C 80 00".
std::string HexBytes(const unsigned char* p, size_t n, size_t limit = 0);
inline std::string HexBytes(const std::vector<unsigned char>& v, size_t limit = 0) {
  return HexBytes(v.data(), v.size(), limit);
}
// Parses an integer as C does (decimal, 0x hexadecimal, a leading sign).
bool ParseInt(const std::string& s, long long* v);
// Parses hexadecimal bytes: pairs of digits, blanks and an optional 0x ignored.
bool ParseHex(const std::string& s, std::vector<unsigned char>* out);

}  // namespace talvo_tool
