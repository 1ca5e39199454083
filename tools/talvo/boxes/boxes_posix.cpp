// The runner's boxes on POSIX: an item is a device or a COM name of the
// settings file, and every child gets a settings folder of its own
// (XDG_CONFIG_HOME) whose settings are a copy of the user's with the port
// set to that box alone, so that no child reads or writes another's file.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "boxes.h"
#include "children.h"
#include "emulate/emulate.h"
#include "ports/portscan.h"
#include "profile.h"

namespace fs = std::filesystem;

namespace talvo_tool {

bool ResolveBoxTarget(const std::string& item, BoxTarget* target, std::string* why) {
  target->item = item;
  if (item.empty()) {
    *why = "an empty item in the list of boxes";
    return false;
  }
  // "COM" and digits is a COM name; the library opens COM1 to COM9.
  const bool com_like = item.size() > 3 && (item[0] == 'C' || item[0] == 'c') && (item[1] == 'O' || item[1] == 'o') &&
                        (item[2] == 'M' || item[2] == 'm') &&
                        item.find_first_not_of("0123456789", 3) == std::string::npos;
  if (com_like) {
    const int com = ComNumberOf(item);
    if (com < 1 || com > kLastLibraryPort) {
      *why = item + " is out of the library's reach: it opens COM1 to COM9";
      return false;
    }
    target->port = "COM" + std::to_string(com);
    target->device = DeviceOfPort(ReadPortMap(SettingsFilePath()), com);
    return true;
  }
  // A device: a path, or a name in /dev.
  target->port = "COM1";
  target->device = item.find('/') == std::string::npos ? Roots::FromEnvironment().dev + "/" + item : item;
  return true;
}

bool MakeOwnFolder(const std::string& path, std::string* why) {
  // Each missing folder made with mode 0700 by mkdir itself: one made with
  // the umask's mode and changed after would be open to others between.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = std::strerror(errno);
      return false;
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "it is not a folder";
    return false;
  }
  return true;
}

BoxWorkspace::~BoxWorkspace() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

bool BoxWorkspace::Create(const std::string& script_text, std::string* why) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/talvo-boxes.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    *why = "could not make a folder for the boxes' settings in " + fs::path(tmpl).parent_path().string();
    return false;
  }
  folder_ = tmpl;
  script_ = folder_ + "/script";
  std::ofstream(script_, std::ios::binary) << script_text;
  return true;
}

namespace {

// Stands for the device in the settings made once for each COM name.
constexpr char kDeviceMark[] = "talvo-boxes-device-6f1d29";

bool ReadWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

bool BoxWorkspace::Prepare(const BoxTarget& target, int index, ChildPlan* plan, std::string* why) {
  const std::string home = folder_ + "/box" + std::to_string(index + 1);
  const std::string ini = home + "/talvo/TALVO.INI";
  const std::string failed = "could not write the settings of box " + std::to_string(index + 1) + " in " + ini;
  // The settings of every box on one COM name differ only in the device:
  // they are made once, through the settings writer, from the user's
  // settings (rate, switch, language) if there are any, and each box gets
  // that text with its device put in (a plain write: the children's files
  // are the runner's own and gone after the run, nothing to keep safe
  // through a crash).
  std::string text;
  {
    std::lock_guard<std::mutex> once(lock_);
    auto it = settings_of_port_.find(target.port);
    if (it == settings_of_port_.end()) {
      const std::string model = folder_ + "/settings-" + target.port + ".ini";
      std::error_code ec;
      const std::string user = SettingsFilePath();
      if (fs::exists(user, ec)) fs::copy_file(user, model, fs::copy_options::overwrite_existing, ec);
      bool ok = tlv::profile::WriteString("Settings", "COMPort", target.port.c_str(), model.c_str()) &&
                tlv::profile::WriteString("Ports", target.port.c_str(), kDeviceMark, model.c_str());
      // One log file for several processes would interleave them: the
      // boxes' children keep no diagnostic log of the user's.
      ok = ok && tlv::profile::WriteString("Settings", "DXLOG", "", model.c_str());
      std::string made;
      if (!ok || !ReadWhole(model, &made) || made.find(kDeviceMark) == std::string::npos) {
        *why = failed;
        return false;
      }
      it = settings_of_port_.emplace(target.port, made).first;
    }
    text = it->second;
  }
  text.replace(text.find(kDeviceMark), sizeof kDeviceMark - 1, target.device);
  std::error_code ec;
  errno = 0;
  fs::create_directories(home + "/talvo", ec);
  std::ofstream out(ini, std::ios::binary);
  out << text;
  out.close();
  if (!out) {
    const int e = ec ? ec.value() : errno;
    *why = failed + (e != 0 ? std::string(": ") + std::strerror(e) + Children::OpenFileLimitNote(e) : "");
    return false;
  }
  plan->env = {{"XDG_CONFIG_HOME", home}};
  plan->run_options.clear();
  plan->script = script_;
  plan->err_file = home + "/stderr";
  return true;
}

}  // namespace talvo_tool
#endif  // _WIN32
