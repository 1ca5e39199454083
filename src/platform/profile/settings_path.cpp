// Where the settings file lives on a POSIX host: one rule, used by the
// library (through its platform) and by the talvo tool, so that the tool
// names the very file the library reads and writes.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "settings_path.h"

namespace tlv::profile {

namespace {

bool Append(char* out, std::size_t size, std::size_t* used, const char* text) {
  const std::size_t n = std::strlen(text);
  if (*used + n + 1 > size) return false;
  std::memcpy(out + *used, text, n + 1);
  *used += n;
  return true;
}

// Creates every missing folder of path (which ends with a folder name).
void MakeFolders(char* path) {
  for (char* p = path + 1;; ++p) {
    if (*p == '/' || *p == 0) {
      const char kept = *p;
      *p = 0;
      if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        *p = kept;
        return;
      }
      *p = kept;
      if (kept == 0) return;
    }
  }
}

}  // namespace

int SettingsPath(const char* file, char* out, std::size_t size) {
  if (file == nullptr || file[0] == 0 || size == 0) return 0;
  std::size_t used = 0;
  out[0] = 0;
  if (std::strchr(file, '/') != nullptr) return Append(out, size, &used, file) ? 1 : 0;

  const char* config = std::getenv("XDG_CONFIG_HOME");
  bool ok;
  if (config != nullptr && config[0] == '/') {
    ok = Append(out, size, &used, config);
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == 0) {
      const passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == 0) return 0;
    ok = Append(out, size, &used, home) && Append(out, size, &used, "/.config");
  }
  ok = ok && Append(out, size, &used, "/talvo");
  if (!ok) return 0;
  MakeFolders(out);
  return Append(out, size, &used, "/") && Append(out, size, &used, file) ? 1 : 0;
}

}  // namespace tlv::profile
