// Readable forms of what the emulated box saw: one line per frame record
// (the program's -v output, test messages).
#include <cstdio>

#include "box/ops.h"

namespace talvo_box {

// Turns one frame record into a single line of text: time and rate, the frame, an arrow, the
// answer and the note. A known, complete frame is printed by walking its opcode's argument layout,
// with p moving through the bytes in step; text frames are quoted, and the rest are dumped in
// hexadecimal. Most pieces are formatted in buf and then appended to s.
std::string Box::Describe(const FrameRecord& rec) {
  std::string s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%10.3f ms %5u  ", static_cast<double>(rec.at_us) / 1000.0, rec.rate);
  s += buf;
  const std::vector<uint8_t>& b = rec.bytes;
  const OpInfo* info = b.empty() ? nullptr : Info(b[0]);
  auto text = [&s](const std::vector<uint8_t>& v, size_t from, size_t to) {
    s += '"';
    for (size_t i = from; i < to && i < v.size(); ++i) {
      const uint8_t c = v[i];
      char e[8];
      if (c == '\r')
        s += "\\r";
      else if (c >= 0x20 && c < 0x7F)
        s += static_cast<char>(c);
      else {
        std::snprintf(e, sizeof e, "\\x%02X", c);
        s += e;
      }
    }
    s += '"';
  };
  // '@' is also opcode 64, which has no arguments, so the two-byte frame "@@" is that command and
  // not text.
  const bool ascii = !b.empty() && b[0] == '@' && !(b.size() == 2 && b[1] == '@');
  if (ascii) {
    s += "ASCII ";
    text(b, 0, b.size());
  } else if (info != nullptr && rec.note.rfind("incomplete", 0) != 0) {
    s += info->name;
    size_t p = 1;
    // Keeps the latest word of the layout, because 'S' takes its bit count from it: 12 bits are
    // shown as 2 bytes.
    uint32_t last_word = 0;
    for (const char* c = info->args; *c != 0 && p < b.size(); ++c) {
      switch (*c) {
        case 'B':
          std::snprintf(buf, sizeof buf, " %u", b[p]);
          p += 1;
          break;
        case 'W':
          last_word = p + 1 < b.size() ? static_cast<uint32_t>(b[p] << 8 | b[p + 1]) : 0;
          std::snprintf(buf, sizeof buf, " 0x%04X", last_word);
          p += 2;
          break;
        case 'K':
          std::snprintf(buf, sizeof buf, " [64 bytes]");
          p += 64;
          break;
        case 'U':
          s += ' ';
          text(b, p, p + 6);
          // The text went straight into s, so buf is emptied; otherwise the append after the
          // switch would repeat the previous argument.
          buf[0] = 0;
          p += 6;
          break;
        case 'S':
          std::snprintf(buf, sizeof buf, " [%u bytes]", (last_word + 7) / 8);
          p += (last_word + 7) / 8;
          break;
        default:
          buf[0] = 0;
      }
      s += buf;
    }
  } else {
    s += "bytes";
    for (size_t i = 0; i < b.size() && i < 24; ++i) {
      std::snprintf(buf, sizeof buf, " %02X", b[i]);
      s += buf;
    }
    if (b.size() > 24) s += " ...";
  }
  s += "  ->";
  const std::vector<uint8_t>& r = rec.reply;
  if (r.empty()) {
    s += " (no answer)";
  } else if (r[0] == '@') {
    s += ' ';
    text(r, 0, r.size());
  } else {
    // The first byte of a binary answer is its letter and is shown as a character; the bytes after
    // it are shown in hexadecimal.
    std::snprintf(buf, sizeof buf, " %c", r[0]);
    s += buf;
    for (size_t i = 1; i < r.size() && i < 40; ++i) {
      std::snprintf(buf, sizeof buf, " %02X", r[i]);
      s += buf;
    }
    if (r.size() > 40) s += " ...";
  }
  if (!rec.note.empty()) s += "  [" + rec.note + "]";
  return s;
}

}  // namespace talvo_box
