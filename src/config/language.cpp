// Error texts from the language file (section "ERRORS", entries Error000
// to Error255), and the exports that choose the language file and report
// which one is in use.
#include <cstring>

#include "config/safe_format.h"
#include "driver/driver.h"

namespace tlv {
namespace {

constexpr char kErrorSection[] = "ERRORS";

// Writes head, then as much of middle as leaves room for tail, then tail,
// into out (kErrorTextSize bytes).  A text too long for the buffer loses the
// end of its middle part, never the code at its end.
void Compose(char* out, const char* head, const char* middle, const char* tail) {
  const std::size_t room = kErrorTextSize - 1;
  std::size_t n = 0;
  auto put = [&](const char* s, std::size_t limit) {
    for (std::size_t i = 0; s[i] != 0 && i < limit && n < room; ++i) out[n++] = s[i];
  };
  const std::size_t fixed = std::strlen(head) + std::strlen(tail);
  put(head, room);
  put(middle, fixed < room ? room - fixed : 0);
  put(tail, room);
  out[n] = 0;
}

// The code in decimal, as the text after a fallback or a file name.
void CodeText(char* out, const char* before, unsigned code) {
  char digits[4];
  int nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code != 0 && nd < 3);
  std::size_t n = std::strlen(before);
  std::memcpy(out, before, n);
  while (nd > 0) out[n++] = digits[--nd];
  out[n] = 0;
}

void SetDefault(char* file) { std::memcpy(file, kDefaultLanguageFile, std::strlen(kDefaultLanguageFile) + 1); }

}  // namespace

char* Driver::GetErrorString(int code) {
  const unsigned c = static_cast<unsigned>(code) & 0xFFu;
  EnsureConfigLoaded();
  char tail[16];

  if (c == TALVO_ERR_NO_LANGUAGE_FILE) {
    CodeText(tail, "\r\nError ", c);
    Compose(ErrorText, "Could not load Language file ", LanguageFile, tail);
    SetDefault(LanguageFile);
    ResolveModulePath(LanguageFile);
    return ErrorText;
  }

  if (!plat.FileExists(LanguageFile)) {
    SetDefault(LanguageFile);
    ResolveModulePath(LanguageFile);
  }
  if (!plat.FileExists(LanguageFile)) {
    CodeText(tail, "\r\nError ", c);
    Compose(ErrorText, "Could not load Language file ", LanguageFile, tail);
  } else {
    // The entry name: "Error" and the code as three digits (Error007).
    const char entry[9] = {'E', 'r', 'r', 'o', 'r', static_cast<char>('0' + c / 100),
                           static_cast<char>('0' + c / 10 % 10), static_cast<char>('0' + c % 10), 0};
    std::memcpy(ErrorScratch, entry, sizeof entry);
    (void)plat.GetPrivateProfileString(kErrorSection, ErrorScratch, "", ErrorText, kErrorTextSize, LanguageFile);
    ErrorText[kErrorTextSize - 1] = 0;
    if (ErrorText[0] == 0) {
      (void)plat.GetPrivateProfileString(kErrorSection, "Error255", "", ErrorScratch, kErrorTextSize, LanguageFile);
      ErrorScratch[kErrorTextSize - 1] = 0;
      if (ErrorScratch[0] == 0) std::memcpy(ErrorScratch, "Unknown error", sizeof "Unknown error");
      CodeText(tail, " ", c);
      Compose(ErrorText, "", ErrorScratch, tail);
    } else if (c == TALVO_ERR_SEND_FAILED || c == TALVO_ERR_REPLY_LINE_ERROR) {
      // The entry may carry the line error flags; it is rendered by the
      // bounded one-conversion formatter, never used as a printf format.
      std::memcpy(ErrorScratch, ErrorText, kErrorTextSize);
      (void)SafeFormat(ErrorText, kErrorTextSize, ErrorScratch, CommErrorFlags);
    }
  }

  // A pair of double quotes stands for a line break.
  for (char* p = ErrorText; p[0] != 0; ++p) {
    if (p[0] == '"' && p[1] == '"') {
      p[0] = '\r';
      p[1] = '\n';
      ++p;
    }
  }
  return ErrorText;
}

int Driver::SetLanguage(const char* file_name, int persist) {
  const char* name = file_name != nullptr ? file_name : "";
  std::size_t n = 0;
  while (n + 1 < kLanguageFileSize && name[n] != 0) {
    LanguageFile[n] = name[n];
    ++n;
  }
  LanguageFile[n] = 0;
  ResolveModulePath(LanguageFile);
  if (!plat.FileExists(LanguageFile)) return SetErrorCode(TALVO_ERR_NO_LANGUAGE_FILE);
  // The file is chosen whether or not the choice could be kept: the result
  // stays 1, and a settings file that could not be written (a full disk)
  // is named in the diagnostic log.
  if (persist != 0 && plat.WritePrivateProfileString(kSettingsSection, "LanguageWIN", name, kSettingsFile) == 0 &&
      LoggingOn())
    LogText("\r\nSettings file not written: LanguageWIN\r\n");
  return 1;
}

int Driver::GetLanguage(char* file_name) {
  LoadSettings();
  // The name part follows the last '\' or ':' (and, where the platform
  // separates folders with another character, the last of that one too).
  const char* part = LanguageFile;
  for (const char* p = LanguageFile; *p != 0; ++p)
    if (*p == ':' || *p == '\\' || plat.IsFolderSeparator(*p)) part = p + 1;
  if (file_name == nullptr) return 1;
  // 13 bytes: the name's first 12 characters at most, then zero bytes.
  std::size_t i = 0;
  for (; i < 12 && part[i] != 0; ++i) file_name[i] = part[i];
  for (; i < 13; ++i) file_name[i] = 0;
  return 1;
}

}  // namespace tlv
