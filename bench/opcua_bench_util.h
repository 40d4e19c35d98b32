// What the benchmarks with a main of their own share (the OPC UA ones, the
// whole-daemon one) and those that start peers: child processes on pipes,
// their CPU time and memory from /proc, a scratch file for a server's
// standard error, a scratch folder, free loopback ports, and the options
// with their environment fallbacks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vb_bench {

using Clock = std::chrono::steady_clock;

// Debian's interpreter, which has the peers' modules (paho-mqtt, pymodbus).
inline constexpr const char *kPython = "/usr/bin/python3";

inline Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// For Child's err_fd: standard error on the standard output's pipe.
inline constexpr int kErrToOut = -2;

// A child process with its standard input and output on pipes; its
// standard error goes where the caller says (-1: ours, kErrToOut: the
// output pipe). env ("NAME=value") is added to our environment, replacing
// a variable of the same name. Stopped (SIGTERM) and reaped when dropped.
class Child {
 public:
  Child(std::vector<std::string> args, int err_fd, std::vector<std::string> env = {}) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) {
      const char *eq = strchr(*e, '=');
      const std::size_t name = eq ? static_cast<std::size_t>(eq - *e) + 1 : strlen(*e);
      bool replaced = false;
      for (const std::string &v : env) replaced = replaced || v.compare(0, name, *e, name) == 0;
      if (!replaced) envp.push_back(*e);
    }
    for (std::string &v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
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
    if (err_fd >= 0 || err_fd == kErrToOut)
      posix_spawn_file_actions_adddup2(&actions, err_fd == kErrToOut ? out[1] : err_fd, 2);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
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
    if (pid_ > 0 && !reaped_) stop(SIGTERM);
    close(in_);
    close(out_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // Whether it still runs; one that ended is reaped (its status kept).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    reaped_ = true;
    return false;
  }
  // Its wait status once it ended (see stop and running).
  int wait_status() const { return status_; }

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
  // the exit code, or -1 when it did not exit by itself. A child that
  // already ended is only asked for its code.
  int stop(int sig) {
    close(in_);
    in_ = -1;
    if (pid_ > 0 && !reaped_) {
      if (sig != 0) kill(pid_, sig);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (waitpid(pid_, &status_, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status_, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      reaped_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// Runs a program to its end (SIGKILL after timeout_s), its output read
// and dropped (into lines when given); its exit code, or -1.
// A whole file; throws when it cannot be read.
inline std::string read_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes a whole file; throws when it cannot be written.
inline void write_text(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

// The daemon's OPC UA server on a site root: a port of its own in the
// accounts file (the daemon runs with -u, security None, as the tests do).
inline void daemon_ua_port(const std::string &root, int port) {
  const std::string path = root + "/app/config/ua_accounts.json";
  write_text(path, "{\"port\": " + std::to_string(port) + "}\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

inline int run_to_end(std::vector<std::string> args, double timeout_s, std::vector<std::string> *lines = nullptr) {
  Child child(std::move(args), kErrToOut);
  const auto deadline = after(timeout_s);
  std::string line;
  try {
    while (child.poll_line(line, deadline, "a command"))
      if (lines) lines->push_back(line);
  } catch (const std::runtime_error &) {
    // its output ended: it is done
  }
  if (Clock::now() >= deadline) kill(child.pid(), SIGKILL);
  return child.stop(0);
}

// The number of a "Key: N" line of /proc/PID/<file>, in the file's own
// unit ("io": "write_bytes:", bytes).
inline long proc_number(pid_t pid, const char *file, const char *field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == field && f >> value) return value;
    f.ignore(1 << 20, '\n');
  }
  throw std::runtime_error(std::string("no ") + field + " in /proc/" + std::to_string(pid) + "/" + file);
}

// A "Key: N kB" line of /proc/PID/<file> in KiB ("status": "VmRSS:",
// "VmHWM:", "RssAnon:"; "smaps_rollup": "Pss:").
inline long proc_kib(pid_t pid, const char *file, const char *field) { return proc_number(pid, file, field); }

inline long status_kib(pid_t pid, const char *field) { return proc_kib(pid, "status", field); }

inline // VmRSS of a process in KiB.
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// User and system CPU time in seconds of a /proc "stat" file (a
// process's, all its threads, or one thread's); -1 when it cannot be read.
inline double stat_cpu_seconds(const std::string &stat_file) {
  std::ifstream f(stat_file);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // the fields after the name count from 3
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline // User and system CPU time of a process (all its threads) in seconds.
double cpu_seconds(pid_t pid) {
  const double s = stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
  if (s < 0) throw std::runtime_error("no stat for process " + std::to_string(pid));
  return s;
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

// Waits for a peer that prints "ready" (flushed) once it serves, dropping
// its other lines; when it does not within timeout_s, shows its log and
// throws.
inline void wait_ready(Child &peer, const char *name, const ErrorLog &log, double timeout_s) {
  const auto deadline = after(timeout_s);
  std::string line;
  try {
    while (peer.poll_line(line, deadline, name))
      if (line == "ready") return;
  } catch (const std::runtime_error &) {
    // it ended
  }
  log.show(name);
  throw std::runtime_error(std::string(name) + " did not get ready");
}

// A scratch folder under /tmp, removed with what it holds when dropped.
struct ScratchDir {
  explicit ScratchDir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string path;
};

// The site of bench/scale_site.py (script: its path) with `channels`
// channels, generated into dir, which becomes the program's root
// (VANTOR_ROOT).
inline void generate_scale_site(const std::string &script, const ScratchDir &dir, int channels) {
  if (run_to_end({kPython, script, "generate", dir.path, "--channels", std::to_string(channels)}, 60) != 0)
    throw std::runtime_error("scale_site.py generate failed");
  setenv("VANTOR_ROOT", dir.path.c_str(), 1);
}

// n distinct ports of 127.0.0.1 that are free now (bound together while
// they are chosen).
inline std::vector<int> free_ports(int n) {
  std::vector<int> fds, ports;
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      break;
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) close(fd);
  if (static_cast<int>(ports.size()) != n) throw std::runtime_error("no free loopback ports");
  return ports;
}

// Waits until something accepts connections on 127.0.0.1:port; false when
// deadline passes first.
inline bool wait_port(int port, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline double number_setting(int argc, char **argv, const char *option, const char *env, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], option) == 0) return atof(argv[i + 1]);
  const char *v = getenv(env);
  return v && *v ? atof(v) : fallback;
}

// The read benchmarks' options: --seconds S (VB_UA_BENCH_SECONDS, 5) and
// --clients K (VB_UA_BENCH_CLIENTS, 4); false, with the usage line, when
// they make no run.
struct ReadOptions {
  double seconds = 5;
  int clients = 4;
};
inline bool read_options(int argc, char **argv, ReadOptions &o) {
  o.seconds = number_setting(argc, argv, "--seconds", "VB_UA_BENCH_SECONDS", 5);
  o.clients = static_cast<int>(number_setting(argc, argv, "--clients", "VB_UA_BENCH_CLIENTS", 4));
  if (o.seconds > 0 && o.clients >= 1) return true;
  fprintf(stderr, "usage: %s [--seconds S] [--clients K]\n", argv[0]);
  return false;
}

}  // namespace vb_bench
