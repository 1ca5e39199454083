// Language file entries through GetErrorString, the entries of 201 and 213
// (which carry the line error flags) above all.
//
// Input: [mode] [code] [4 bytes of line error flags] then text.  Mode bit 0:
// the text is the whole language file; else it is the entry of the code (and
// with mode bit 1 also the entry Error255, the fallback's first part).
//
// Invariants: the result is the driver's result buffer, terminated within
// its 256 bytes, with no pair of double quotes left; GetErrorString leaves
// LastError alone.  And a differential check of the formatter behind the
// texts of 201 and 213: an entry with exactly one integer conversion renders
// as the C library's snprintf renders it.
#include <cstdio>

#include "config/safe_format.h"
#include "harness.h"

using namespace tlv;
using tlv::fuzz::Fail;

namespace {

// When format holds exactly one conversion of the formatter's grammar (and
// otherwise only "%%"), builds the same conversion for snprintf with the
// argument type it needs and renders it; returns false for anything else.
bool Reference(const std::string& format, uint32_t value, char* out, std::size_t size) {
  std::string f;
  int conversions = 0;
  char conv = 0;
  int narrow = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == 0) break;
    if (c != '%') {
      f += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      f += "%%";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string spec = "%";
    while (j < format.size() && std::strchr("-+ #0", format[j]) != nullptr && format[j] != 0) spec += format[j++];
    auto number = [&]() {
      std::size_t digits = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        spec += format[j++];
        ++digits;
      }
      return digits;
    };
    // The formatter clamps widths and precisions at 1024 characters, far
    // beyond the 255 of any text; compare fields below that.
    if (number() > 3) return false;
    if (j < format.size() && format[j] == '.') {
      spec += format[j++];
      if (number() > 3) return false;
    }
    narrow = 0;
    if (format.compare(j, 2, "hh") == 0) narrow = 8, j += 2;
    else if (j < format.size() && format[j] == 'h') narrow = 16, ++j;
    else if (format.compare(j, 2, "ll") == 0) j += 2;
    else if (j < format.size() && std::strchr("ljzt", format[j]) != nullptr && format[j] != 0) ++j;
    if (j >= format.size() || std::strchr("diuxXo", format[j]) == nullptr || format[j] == 0) return false;
    conv = format[j];
    spec += conv;
    f += spec;
    ++conversions;
    i = j;
  }
  if (conversions != 1) return false;
  const bool is_signed = conv == 'd' || conv == 'i';
  if (is_signed) {
    int v = static_cast<int32_t>(value);
    if (narrow == 16) v = static_cast<int16_t>(value);
    if (narrow == 8) v = static_cast<int8_t>(value);
    std::snprintf(out, size, f.c_str(), v);
  } else {
    unsigned v = value;
    if (narrow == 16) v = static_cast<uint16_t>(value);
    if (narrow == 8) v = static_cast<uint8_t>(value);
    std::snprintf(out, size, f.c_str(), v);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader r(data, size);
  const uint8_t mode = r.Byte();
  const uint8_t code = r.Byte();
  const uint32_t flags = r.U32();
  const std::string text = r.Rest();

  // The formatter on its own, against the C library.
  {
    char mine[kErrorTextSize], ref[kErrorTextSize];
    const std::string entry = text.substr(0, text.find('\0'));
    SafeFormat(mine, sizeof mine, entry.c_str(), flags);
    fuzz::CheckTerminated(mine, sizeof mine, "SafeFormat");
    if (Reference(entry, flags, ref, sizeof ref) && std::strcmp(mine, ref) != 0)
      Fail("formatter differs from snprintf for:", entry.c_str());
  }

  static sim::SimPlatform plat;  // one simulated machine for all runs
  std::string file;
  if ((mode & 1) != 0) {
    file = text;
  } else {
    char key[16];
    std::snprintf(key, sizeof key, "Error%03u", static_cast<unsigned>(code));
    file = "[ERRORS]\r\n" + std::string(key) + "=" + text + "\r\n";
    if ((mode & 2) != 0) file += "Error255=" + text + "\r\n";
  }
  plat.PutFile("C:\\TALVO\\TALVOWIN.UK", file);

  Driver d(plat);
  d.CommErrorFlags = flags;
  d.LastError = 77;
  const int codes[] = {code, 201, 213, 0x100 | code};
  for (int c : codes) {
    const char* result = d.GetErrorString(c);
    if (result != d.ErrorText) Fail("result not in the driver's result buffer");
    fuzz::CheckTerminated(result, kErrorTextSize, "GetErrorString");
    if (std::strstr(result, "\"\"") != nullptr) Fail("a pair of double quotes left in:", result);
    if (d.LastError != 77) Fail("GetErrorString changed LastError");
    d.CommErrorFlags = flags;  // a text is built from the flags only
  }
  return 0;
}
