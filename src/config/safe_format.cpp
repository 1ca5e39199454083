// The one-conversion formatter for texts from files (see safe_format.h).
#include "config/safe_format.h"

namespace tlv {
namespace {

// Appends to a bounded output; characters beyond its room are dropped.
struct Out {
  char* p;
  std::size_t room;  // characters that still fit before the NUL
  std::size_t n = 0;
  void Put(char c) {
    if (n < room) p[n++] = c;
  }
  void Repeat(char c, int count) {
    for (int i = 0; i < count && n < room; ++i) p[n++] = c;
  }
};

// Widths and precisions beyond any buffer the driver uses are clamped, so
// that a hostile "%999999999d" neither overflows nor spins.
constexpr int kMaxField = 1024;

int ReadNumber(const char*& f) {
  int v = 0;
  while (*f >= '0' && *f <= '9') {
    if (v < kMaxField) v = v * 10 + (*f - '0');
    ++f;
  }
  return v < kMaxField ? v : kMaxField;
}

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
  int narrow = 0;  // 16 for "h", 8 for "hh", else 0
  char conv = 0;
};

// Parses one conversion after its '%'.  On success f is moved past it.
bool Parse(const char*& f, Spec* s) {
  const char* p = f;
  for (;; ++p) {
    if (*p == '-') s->left = true;
    else if (*p == '+') s->plus = true;
    else if (*p == ' ') s->space = true;
    else if (*p == '#') s->alt = true;
    else if (*p == '0') s->zero = true;
    else break;
  }
  s->width = ReadNumber(p);
  if (*p == '.') {
    ++p;
    s->precision = ReadNumber(p);
  }
  if (p[0] == 'h' && p[1] == 'h') {
    s->narrow = 8;
    p += 2;
  } else if (p[0] == 'h') {
    s->narrow = 16;
    ++p;
  } else if (p[0] == 'l' && p[1] == 'l') {
    p += 2;
  } else if (p[0] == 'l' || p[0] == 'j' || p[0] == 'z' || p[0] == 't') {
    ++p;
  }
  switch (*p) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
      s->conv = *p;
      f = p + 1;
      return true;
    default:
      return false;
  }
}

void Render(Out& out, const Spec& s, uint32_t value) {
  const bool is_signed = s.conv == 'd' || s.conv == 'i';
  bool negative = false;
  uint32_t mag = value;
  if (is_signed) {
    int32_t v = static_cast<int32_t>(value);
    if (s.narrow == 16) v = static_cast<int16_t>(value);
    if (s.narrow == 8) v = static_cast<int8_t>(value);
    negative = v < 0;
    mag = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  } else {
    if (s.narrow == 16) mag = static_cast<uint16_t>(value);
    if (s.narrow == 8) mag = static_cast<uint8_t>(value);
  }
  const unsigned base = (s.conv == 'x' || s.conv == 'X') ? 16 : s.conv == 'o' ? 8 : 10;
  const char* digit_set = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

  char digits[16];  // 32 bits need at most 11 octal digits
  int nd = 0;
  for (uint32_t m = mag; m != 0; m /= base) digits[nd++] = digit_set[m % base];
  if (mag == 0 && s.precision != 0) digits[nd++] = '0';

  int zeros = s.precision > nd ? s.precision - nd : 0;
  if (s.conv == 'o' && s.alt && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
  const char* prefix = "";
  if (s.alt && mag != 0 && s.conv == 'x') prefix = "0x";
  if (s.alt && mag != 0 && s.conv == 'X') prefix = "0X";
  char sign = 0;
  if (is_signed) sign = negative ? '-' : s.plus ? '+' : s.space ? ' ' : 0;

  const int prefix_len = prefix[0] != 0 ? 2 : 0;
  const int len = (sign != 0 ? 1 : 0) + prefix_len + zeros + nd;
  const int pad = s.width > len ? s.width - len : 0;
  const bool zero_pad = s.zero && !s.left && s.precision < 0;

  if (!s.left && !zero_pad) out.Repeat(' ', pad);
  if (sign != 0) out.Put(sign);
  for (int i = 0; i < prefix_len; ++i) out.Put(prefix[i]);
  if (zero_pad) out.Repeat('0', pad);
  out.Repeat('0', zeros);
  while (nd > 0) out.Put(digits[--nd]);
  if (s.left) out.Repeat(' ', pad);
}

}  // namespace

std::size_t SafeFormat(char* out, std::size_t size, const char* format, uint32_t value) {
  if (out == nullptr || size == 0) return 0;
  Out o{out, size - 1};
  bool used = false;
  const char* f = format != nullptr ? format : "";
  while (*f != 0 && o.n < o.room) {
    if (*f != '%') {
      o.Put(*f++);
      continue;
    }
    if (f[1] == '%') {
      o.Put('%');
      f += 2;
      continue;
    }
    const char* after = f + 1;
    Spec s;
    if (!used && Parse(after, &s)) {
      Render(o, s, value);
      used = true;
      f = after;
    } else {
      o.Put(*f++);  // the '%' itself; the rest of the would-be conversion follows as text
    }
  }
  out[o.n] = 0;
  return o.n;
}

}  // namespace tlv
