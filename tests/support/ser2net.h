// Debian's ser2net serving one device by RFC 2217 on a loopback port, for
// the tests that run a scenario once with COM1 leading to the network
// (when TLV_E2E_SER2NET is set): the C++ side of tests/network/ser2net.sh.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace tlv::support {

// Whether the scenarios run through ser2net this time.
inline bool Ser2netWanted() {
  const char* v = std::getenv("TLV_E2E_SER2NET");
  return v != nullptr && *v != '\0';
}

// A loopback port nobody listens on now: the kernel's pick for a socket
// bound to port 0.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether a socket listens on 127.0.0.1:port, from the kernel's table
// (looked up rather than connected to: a connection would make ser2net
// open the terminal and set its line before the test begins).
inline bool Listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

// Debian's ser2net serving one device by RFC 2217 on a loopback port, as a
// lab's serial device server would (one entry of its ser2net.yaml).  Its
// files live in a folder of their own, apart from the test's folder whose
// files some tests count.
class Ser2net {
 public:
  explicit Ser2net(const std::string& device) {
    char tmpl[] = "/tmp/tlv-ser2net.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = FreeLoopbackPort();
    if (port_ == 0) return;
    const std::string& dir = dir_;
    const std::string conf = dir + "/ser2net.yaml";
    std::ofstream(conf) << "connection: &box\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_
                        << "\n  connector: serialdev," << device << ",19200n81,local\n";
    const std::string log = dir + "/ser2net.log";
    const std::string pidfile = dir + "/ser2net.pid";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      execlp("ser2net", "ser2net", "-n", "-u", "-c", conf.c_str(), "-P", pidfile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Up to 5 s for it to listen; the wait sleeps between looks.
    for (int i = 0; i < 500 && pid_ > 0 && !listening_; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      listening_ = Listening(port_);
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Ser2net() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool ok() const { return listening_; }
  // Its log, for a failure's message.
  std::string Log() const {
    std::ifstream in(dir_ + "/ser2net.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace tlv::support
