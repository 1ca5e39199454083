// The one-conversion formatter for texts from files: the integer
// conversions render as printf renders them, everything else literally, and
// nothing is ever read beyond the one value or written beyond the buffer.
#include "config/safe_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using tlv::SafeFormat;

std::string Fmt(const char* format, uint32_t value, size_t size = 256) {
  char buf[1200];
  std::memset(buf, 'X', sizeof buf);
  const size_t n = SafeFormat(buf, size, format, value);
  EXPECT_EQ(n, std::strlen(buf)) << format;
  EXPECT_LT(n, size);
  EXPECT_EQ(buf[size], 'X') << "wrote beyond the buffer for " << format;
  return buf;
}

// printf's rendering of the same conversion on a host where the value is
// passed with the type the conversion asks for (the length letters l, ll,
// j, z, t only widen a 32-bit value, so the reference leaves them out).
std::string Reference(const std::string& spec, uint32_t value) {
  std::string f;
  for (size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c == 'l' || c == 'j' || c == 'z' || c == 't') continue;
    f += c;
  }
  const char conv = f.back();
  char buf[256];
  if (conv == 'd' || conv == 'i')
    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<int>(static_cast<int32_t>(value)));
  else
    std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned>(value));
  return buf;
}

TEST(SafeFormat, IntegerConversionsMatchPrintf) {
  const char* specs[] = {"%d",    "%i",    "%u",    "%x",   "%X",    "%o",    "%08lX", "%08lx", "%lu",
                         "%ld",   "%lld",  "%llX",  "%jx",  "%zu",   "%tX",   "%hX",   "%hhX",  "%hd",
                         "%hhd",  "%hhu",  "%-8X|", "%+d",  "% d",   "%+ d",  "%#x",   "%#X",   "%#o",
                         "%#08x", "%.0d",  "%.0x",  "%#.0o", "%.5d", "%8.3X", "%-8.3d|", "%010d", "%-010d|",
                         "%+08d", "%#10.6o", "%0-5u|", "%5.0u|", "%#.3o"};
  const uint32_t values[] = {0u, 1u, 7u, 0x1Au, 0x80u, 0x8000u, 0xFFFFu, 0x12345678u, 0x7FFFFFFFu, 0x80000000u,
                             0xFFFFFFFFu};
  for (const char* spec : specs)
    for (uint32_t v : values) EXPECT_EQ(Fmt(spec, v), Reference(spec, v)) << spec << " " << v;
}

TEST(SafeFormat, TextAroundTheConversionAndPercentSigns) {
  EXPECT_EQ(Fmt("Line error flags: %08lX.", 0x10), "Line error flags: 00000010.");
  EXPECT_EQ(Fmt("100%% sure, %u%%", 5), "100% sure, 5%");
  EXPECT_EQ(Fmt("%%d", 5), "%d");
  EXPECT_EQ(Fmt("no conversion", 5), "no conversion");
  EXPECT_EQ(Fmt("", 5), "");
  EXPECT_EQ(Fmt(nullptr, 5), "");
}

TEST(SafeFormat, HostileEntriesRenderLiterally) {
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%s", "%s"},
      {"name %s flags %X", "name %s flags 1A"},
      {"%n%X", "%n1A"},
      {"%*d", "%*d"},
      {"%.*d", "%.*d"},
      {"%5s", "%5s"},
      {"%ls", "%ls"},
      {"%p", "%p"},
      {"%c", "%c"},
      {"%5.2f", "%5.2f"},
      {"%I64d", "%I64d"},
      {"%lz", "%lz"},
      {"%X and %X", "1A and %X"},
      {"%d%d%s%n", "26%d%s%n"},
      {"%s%X", "%s1A"},
      {"trailing %", "trailing %"},
      {"%-", "%-"},
      {"%08", "%08"},
      {"%hhhd", "%hhhd"},
      {"%llld", "%llld"},
      {"%5%", "%5%"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt(c.format, 0x1A), c.expected) << c.format;
}

TEST(SafeFormat, HugeFieldsAndLongTextsStayBounded) {
  // Width and precision far beyond the buffer: cut at the buffer's end, no
  // overflow, no spin.
  EXPECT_EQ(Fmt("%999999999999999999X", 0xAB), std::string(255, ' '));
  EXPECT_EQ(Fmt("%-999999999999999999X", 0xAB), "AB" + std::string(253, ' '));
  EXPECT_EQ(Fmt("%.99999999999d", 3), std::string(255, '0'));
  EXPECT_EQ(Fmt("%240X|%X", 0xAB).substr(238), "AB|%X");

  std::string line(300, 'a');
  line += "%08X";
  EXPECT_EQ(Fmt(line.c_str(), 1), std::string(255, 'a'));

  // Small buffers keep their terminator.
  EXPECT_EQ(Fmt("%08X", 0x12, 5), "0000");
  EXPECT_EQ(Fmt("abc", 1, 1), "");
  char one = 'X';
  EXPECT_EQ(SafeFormat(&one, 0, "abc", 1), 0u);
  EXPECT_EQ(one, 'X');
}

}  // namespace
