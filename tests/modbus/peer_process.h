// A peer program run by a test (pymodbus script, socat) as a scoped child:
// its standard output is read for a ready line, closing its standard input
// asks it to stop, and the destructor ends it for sure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsutil.h"

namespace vb::test::modbus {

class PeerProcess {
 public:
  // stop_by_signal: the program does not read its input; stop sends SIGTERM.
  explicit PeerProcess(std::vector<std::string> args, bool stop_by_signal = false) : stop_by_signal_(stop_by_signal) {
    std::vector<char *> argv;  // built before fork: the child only calls async-signal-safe functions
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_.reset(in[1]);
    stdout_.reset(out[0]);
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first output line that starts with prefix, or "" after limit_ms.
  std::string wait_line(const std::string &prefix, int limit_ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !stdout_.valid()) return "";
      pollfd p{stdout_.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      const ssize_t n = read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) {
        stdout_.reset();
        continue;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Writes line and a line feed to its standard input; false when it is
  // closed.
  bool send_line(const std::string &line) {
    if (!stdin_.valid()) return false;
    const std::string text = line + "\n";
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = write(stdin_.get(), text.data() + off, text.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // send_line, then waits for its "ok <line>" answer.
  bool command(const std::string &line) { return send_line(line) && wait_line("ok " + line) == "ok " + line; }

  // Closes its standard input, waits up to a second, then kills it.
  void stop() {
    if (pid_ <= 0) return;
    stdin_.reset();
    if (stop_by_signal_) kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (i == 50) kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool stop_by_signal_;
  pid_t pid_ = -1;
  vb::UniqueFd stdin_;
  vb::UniqueFd stdout_;
  std::string buffer_;
};

}  // namespace vb::test::modbus
