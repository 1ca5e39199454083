// The decoder of the library's diagnostic log.  The log is a byte stream:
// traffic bytes (raw, or as "XX " with the hexadecimal setting) behind a
// marker at each change of direction, and text elements for stray input,
// retransmissions, error codes and the banner of each process.  The decoder
// splits the traffic into frames by the box protocol (each opcode's
// argument layout and reply shape), checks every checksum, follows the
// library's reading of each reply (what it accepts, where it stops), and
// turns every element into one item.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "json.h"

namespace talvo_tool {

struct LogItem {
  enum class Kind { Banner, Frame, Reply, Stray, Error, Retransmit, Unparsed };
  Kind kind = Kind::Unparsed;
  size_t offset = 0;  // where the element starts in the log
  bool hex = false;   // traffic written as hexadecimal text
  std::vector<unsigned char> bytes;  // the traffic bytes of the item
  // Frames (and the frame of a retransmission): opcode (-1: the ASCII
  // command), the export or operation name, and the arguments as the
  // export took them, in the tool's script syntax.
  int opcode = -1;
  std::string name;
  std::vector<std::string> args;
  // Checksum of a frame or reply: -1 none, 0 wrong, 1 right.
  int sum_ok = -1;
  int sum_expected = -1;
  // Replies: the status letter, what the reply means to the library, the
  // reply's fields.
  std::string status;
  std::string meaning;
  Json fields = Json::Object();
  // Error elements: the code; refusals: the box's code; replies the library
  // rejects: the code it reports.  -1 none.
  int code = -1;
  bool complete = true;  // false: the element is cut short (a time-out, or the log ends)
  std::string note;      // anything else worth saying
};

std::vector<LogItem> DecodeLog(const std::vector<unsigned char>& log);

namespace decoder {
struct OpDef;
}
// Where the decoding of a log stands after one part of it, so that a long
// log can be decoded part after part: a part that ends just before a
// direction marker (or where the log ends), decoded from the state the part
// before it left, gives the items the whole log gives there (offsets count
// from the part's start).
struct DecodeState {
  int dir = 0;
  const decoder::OpDef* pending = nullptr;
  bool ascii_pending = false;
  bool reply_due = false;
};
std::vector<LogItem> DecodeLog(const std::vector<unsigned char>& log, DecodeState* state);

// Formats items as one line each, or as a JSON array.  `text` gives the
// text of an error code.
struct DecodeFormat {
  bool full_bytes = false;  // every byte of long frames
  std::function<std::string(int)> text;
};
std::string FormatLine(const LogItem& item, const DecodeFormat& f);
Json ToJson(const LogItem& item, const DecodeFormat& f);

}  // namespace talvo_tool
