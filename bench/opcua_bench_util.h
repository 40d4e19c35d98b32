// What the OPC UA benchmarks share: child processes on pipes, their CPU
// time and memory from /proc, a scratch file for a server's standard error,
// and the options with their environment fallbacks.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vb_bench {

using Clock = std::chrono::steady_clock;

inline Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A child process with its standard input and output on pipes; its
// standard error goes where the caller says (-1: ours). Stopped (SIGTERM)
// and reaped when dropped.
class Child {
 public:
  Child(std::vector<std::string> args, int err_fd) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      close(in_);
      close(out_);
      throw std::runtime_error("cannot start " + args[0] + ": " + strerror(rc));
    }
  }
  ~Child() {
    if (pid_ > 0) stop(SIGTERM);
    close(in_);
    close(out_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // The next line of its standard output, waiting until deadline.
  std::string read_line(Clock::time_point deadline, const std::string &what) {
    std::string line;
    if (!poll_line(line, deadline, what)) throw std::runtime_error("no answer from " + what + " in time");
    return line;
  }

  // The same, but false when deadline passes first.
  bool poll_line(std::string &line, Clock::time_point deadline, const std::string &what) {
    for (;;) {
      if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error(what + " ended before it answered");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void write_line(const std::string &text) {
    const std::string line = text + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write to a child: " + std::string(strerror(errno)));
  }

  // Closes its standard input, sends sig and waits (SIGKILL after 10 s);
  // the exit code, or -1 when it did not exit by itself.
  int stop(int sig) {
    close(in_);
    in_ = -1;
    if (sig != 0) kill(pid_, sig);
    int st = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

inline // VmRSS of a process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmRSS:" && f >> value) return value;
    f.ignore(1 << 20, '\n');
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

inline // User and system CPU time of a process (all its threads) in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) throw std::runtime_error("no stat for process " + std::to_string(pid));
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // the fields after the name count from 3
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The address of a server once it says "LISTENING <port>" (within two
// minutes: node-opcua takes its time to start).
inline std::string listening_url(Child &server, const char *name) {
  const std::string listening = server.read_line(after(120), name);
  if (listening.rfind("LISTENING ", 0) != 0) throw std::runtime_error(std::string(name) + " said " + listening);
  return "opc.tcp://127.0.0.1:" + listening.substr(10);
}

// A scratch file for a server's standard error, shown when it fails.
struct ErrorLog {
  char path[64] = "/tmp/opcua_bench.XXXXXX";
  int fd = mkstemp(path);
  ~ErrorLog() {
    if (fd >= 0) close(fd);
    unlink(path);
  }
  void show(const char *name) const {
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
    if (!text.empty()) fprintf(stderr, "--- %s said:\n%s\n", name, text.c_str());
  }
};

inline double number_setting(int argc, char **argv, const char *option, const char *env, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], option) == 0) return atof(argv[i + 1]);
  const char *v = getenv(env);
  return v && *v ? atof(v) : fallback;
}

}  // namespace vb_bench
