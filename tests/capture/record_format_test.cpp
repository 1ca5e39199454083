// The capture's record writer: numbers, texts and bytes formatted as JSON
// without a test per character, and never past the room a record was given.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/capture/recorder.h"

namespace {

using tlv::capture::Line;

std::string Uint(unsigned long long v, std::size_t room = 64) {
  std::vector<char> buf(room + 8, '#');
  Line l(buf.data(), room);
  l.Uint(v);
  return std::string(buf.data(), l.Length());
}

TEST(CaptureRecord, NumbersAtEveryDigitBoundary) {
  std::vector<unsigned long long> values = {0, ULLONG_MAX};
  unsigned long long p = 1;
  for (int d = 0; d < 20; ++d, p *= 10) {
    for (unsigned long long v : {p - 1, p, p + 1}) values.push_back(v);
  }
  for (int b = 0; b < 64; ++b) {
    for (unsigned long long v : {(1ull << b) - 1, 1ull << b, (1ull << b) + 1}) values.push_back(v);
  }
  for (unsigned long long v : values) EXPECT_EQ(Uint(v), std::to_string(v)) << v;
  for (long long v : {0LL, -1LL, -9LL, -10LL, -1234567LL, LLONG_MIN, LLONG_MAX}) {
    char buf[32];
    Line l(buf, sizeof buf);
    l.Int(v);
    EXPECT_EQ(std::string(buf, l.Length()), std::to_string(v));
  }
}

TEST(CaptureRecord, AppendsStopAtTheRoomGiven) {
  // A number that does not fit leaves the record cut at its end.
  EXPECT_EQ(Uint(1234567, 3).size(), 3u);
  EXPECT_EQ(Uint(123, 3), "123");
  struct Case {
    std::size_t room;
    const char* text;
  } cases[] = {{0, "abc"}, {1, "abc"}, {4, "a\"b"}, {7, "\x01"}, {9, "ab\x7f"}, {200, "abc"}};
  for (const auto& c : cases) {
    std::vector<char> buf(c.room + 16, '#');
    Line l(buf.data(), c.room);
    l.Key("k").Text(c.text, 64).Hex("\xA5\x01", 2);
    EXPECT_LE(l.Length(), c.room);
    EXPECT_EQ(buf[c.room], '#') << "written past the room of " << c.room;
  }
}

TEST(CaptureRecord, TextsEscapeTheSameWithRoomAndWithout) {
  struct Case {
    const char* in;
    std::size_t max;
    const char* out;
  } cases[] = {
      {"COM1", 64, "\"COM1\""},
      {"a\"b\\c", 64, "\"a\\\"b\\\\c\""},
      {"\x01\x1f\x7f\xff", 64, "\"\\u0001\\u001F\\u007F\\u00FF\""},
      {"abcdef", 3, "\"abc\""},
      {"", 64, "\"\""},
  };
  for (const auto& c : cases) {
    const std::string want = c.out;
    // Ample room (the fast way) and exactly the room the text needs (the
    // careful way: less than six characters a byte).
    for (std::size_t room : {std::size_t{512}, want.size()}) {
      std::vector<char> buf(room + 4, '#');
      Line l(buf.data(), room);
      l.Text(c.in, c.max);
      EXPECT_EQ(std::string(buf.data(), l.Length()), want) << "room " << room;
    }
  }
  char buf[64];
  Line l(buf, sizeof buf);
  l.Key("data").Hex("\x00\xA5\x0F", 3);
  l.Key("n").Uint(3);
  EXPECT_EQ(std::string(buf, l.Length()), "\"data\":\"00A50F\",\"n\":3");
}

// Times written from the leading digits kept from the time before: a run
// of times that crosses every kind of change of those digits (the same,
// the next, a jump back, more digits, fewer, below the four that are
// written anew) reads back as the numbers themselves.
TEST(CaptureRecord, TimesFromKeptDigitsReadAsTheirNumbers) {
  const unsigned long long runs[][8] = {
      {3077036, 3077058, 3079912, 3080032, 3089999, 3090000, 3090001, 3080000},
      {9999, 10000, 10001, 99999999, 100000000, 0, 10000, 10009},
      {123456789012ull, 123456780000ull, 1, 19999, 20000, ULLONG_MAX, ULLONG_MAX - 1, 10000},
  };
  for (const auto& run : runs) {
    Line::TimeDigits kept;
    for (unsigned long long v : run) {
      char buf[64];
      Line l(buf, sizeof buf);
      l.Time(v, kept);
      EXPECT_EQ(std::string(buf, l.Length()), std::to_string(v)) << v;
    }
  }
  // Without the room for the kept digits' block, the digits come the
  // careful way, and never past the room.
  Line::TimeDigits kept;
  for (std::size_t room = 0; room <= 30; ++room) {
    std::vector<char> buf(room + 32, '#');
    Line l(buf.data(), room);
    l.Time(3089999, kept);
    EXPECT_EQ(buf[room], '#') << "written past the room of " << room;
    if (room >= 7) {
      EXPECT_EQ(std::string(buf.data(), l.Length()), "3089999") << room;
    }
  }
}

// The short words and the one-to-three-digit numbers copied in one run:
// whole where they fit, cut at the room's end where not.
TEST(CaptureRecord, WordsAndShortNumbersStopAtTheRoomGiven) {
  static constexpr char kWord[16] = "\"time-out\"";
  for (std::size_t room = 0; room <= 20; ++room) {
    std::vector<char> buf(room + 32, '#');
    Line l(buf.data(), room);
    l.Word(kWord, 10);
    EXPECT_EQ(buf[room], '#') << "written past the room of " << room;
    EXPECT_EQ(std::string(buf.data(), l.Length()), std::string("\"time-out\"").substr(0, room)) << room;
  }
  struct Case {
    unsigned long long v;
    std::size_t room;
    const char* out;
  } cases[] = {{7, 1, "7"}, {42, 2, "42"}, {42, 3, "42"}, {400, 3, "400"}, {999, 3, "999"},
               {400, 2, ""},  {42, 1, ""},   {1000, 3, ""}, {100, 8, "100"}};
  for (const auto& c : cases) {
    std::vector<char> buf(c.room + 8, '#');
    Line l(buf.data(), c.room);
    l.Uint(c.v);
    EXPECT_EQ(buf[c.room], '#') << c.v << " in " << c.room;
    // A number that does not fit is cut at the room's end, as before: its
    // length is the room, never a wrong number that fits.
    if (std::string(c.out).empty()) {
      EXPECT_EQ(l.Length(), c.room) << c.v;
    } else {
      EXPECT_EQ(std::string(buf.data(), l.Length()), c.out) << c.v;
    }
  }
}

}  // namespace
