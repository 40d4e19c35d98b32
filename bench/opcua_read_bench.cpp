// The OPC UA server's read rate and memory, the stack's test server beside
// node-opcua's (tests/peers/ua_peer_server.js), both with the same 20,000
// Double variables ns=1;s=Bench.<i> and taking turns:
// - the resident memory of the server once it is up, and once every client
//   has read every variable once;
// - Value attributes read per second by K client processes on the stack's
//   own client (opcua_read_client.cpp), each sending Reads of 1,000 nodes
//   back to back, with the CPU use of server and clients beside it so that
//   one can see which side ran out.
// A plain program: each figure comes from one run of whole processes.
//
//   opcua_read_bench [--seconds S] [--clients K]
//
// S (default 5, or VB_UA_BENCH_SECONDS) is the time each server is read
// for, K (default 4, or VB_UA_BENCH_CLIENTS) the number of clients. Exit 1
// on an error (a server that does not start, a client that fails or reads
// a wrong value); a target missed is only reported.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVariables = 20000;
const std::string kVariablesText = std::to_string(kVariables);

Clock::time_point after(double seconds) {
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
    for (;;) {
      if (const std::size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0)
        throw std::runtime_error("no answer from " + what + " in time");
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

// VmRSS of a process in KiB.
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

// User and system CPU time of a process (all its threads) in seconds.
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

struct Result {
  long rss_up_kib = 0, rss_read_kib = 0;
  double rate = 0;        // variables read per second, all clients
  double server_cpu = 0;  // share of one core while read
  double client_cpu = 0;  // the same, per client on average
};

// A scratch file for a server's standard error, shown when it fails.
struct ErrorLog {
  char path[64] = "/tmp/opcua_read_bench.XXXXXX";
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

// One server from start to stop: memory, then the read rate of the clients.
Result measure(const char *name, std::vector<std::string> server_args, int clients, double seconds) {
  ErrorLog log;
  Result r;
  try {
    Child server(std::move(server_args), log.fd);
    const std::string listening = server.read_line(after(120), name);
    if (listening.rfind("LISTENING ", 0) != 0)
      throw std::runtime_error(std::string(name) + " said " + listening);
    const std::string url = "opc.tcp://127.0.0.1:" + listening.substr(10);
    r.rss_up_kib = rss_kib(server.pid());

    // The clients spread their windows over the variables; each reads every
    // variable once before it says READY.
    std::vector<std::unique_ptr<Child>> readers;
    char seconds_text[32];
    snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
    for (int c = 0; c < clients; ++c)
      readers.push_back(std::make_unique<Child>(
          std::vector<std::string>{VB_UA_READ_CLIENT, url, kVariablesText,
                                   std::to_string(c * (kVariables / clients)), seconds_text},
          -1));
    for (auto &c : readers)
      if (c->read_line(after(120), "a client") != "READY")
        throw std::runtime_error("a client is not ready");
    r.rss_read_kib = rss_kib(server.pid());

    const double cpu_start = cpu_seconds(server.pid());
    const auto start = Clock::now();
    for (auto &c : readers) c->write_line("GO");
    double client_cpu = 0;
    for (auto &c : readers) {
      const std::string line = c->read_line(after(seconds + 60), "a client");
      long read = 0;
      double elapsed = 0, cpu = 0;
      if (sscanf(line.c_str(), "%ld %lf %lf", &read, &elapsed, &cpu) != 3 || elapsed <= 0)
        throw std::runtime_error("a client said " + line);
      r.rate += static_cast<double>(read) / elapsed;
      client_cpu += cpu / elapsed;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.server_cpu = (cpu_seconds(server.pid()) - cpu_start) / wall;
    r.client_cpu = client_cpu / clients;
    for (auto &c : readers)
      if (c->stop(0) != 0) throw std::runtime_error("a client failed");
    server.stop(SIGTERM);
  } catch (const std::exception &) {
    log.show(name);
    throw;
  }
  return r;
}

double number_setting(int argc, char **argv, const char *option, const char *env, double fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], option) == 0) return atof(argv[i + 1]);
  const char *v = getenv(env);
  return v && *v ? atof(v) : fallback;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print(const char *name, const Result &r) {
  printf("  %-10s %10.0f variables/s  (server CPU %3.0f%%, each client %3.0f%%)  "
         "VmRSS %6.1f MiB up, %6.1f MiB after a full read\n",
         name, r.rate, 100 * r.server_cpu, 100 * r.client_cpu, mib(r.rss_up_kib), mib(r.rss_read_kib));
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = number_setting(argc, argv, "--seconds", "VB_UA_BENCH_SECONDS", 5);
  const int clients = static_cast<int>(number_setting(argc, argv, "--clients", "VB_UA_BENCH_CLIENTS", 4));
  if (seconds <= 0 || clients < 1) {
    fprintf(stderr, "usage: %s [--seconds S] [--clients K]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Result stack, node;
  try {
    stack = measure("stack",
                    {VB_UA_BENCH_SERVER, "--port", "0", "--bench", kVariablesText, "--anonymous", "on"},
                    clients, seconds);
    node = measure("node-opcua",
                   {"node", VB_SOURCE_DIR "/tests/peers/ua_peer_server.js", "--port", "0", "--bench",
                    kVariablesText, "--anonymous", "on"},
                   clients, seconds);
  } catch (const std::exception &e) {
    fprintf(stderr, "opcua_read_bench: %s\n", e.what());
    return 1;
  }
  const double rate_ratio = node.rate > 0 ? stack.rate / node.rate : 0;
  const double up_ratio = static_cast<double>(stack.rss_up_kib) / static_cast<double>(node.rss_up_kib);
  const double read_ratio = static_cast<double>(stack.rss_read_kib) / static_cast<double>(node.rss_read_kib);
  const double memory_ratio = std::max(up_ratio, read_ratio);  // the worse of the two
  printf("opcua read of 1000 Value attributes of %d variables, %d clients, %.1f s per server:\n", kVariables,
         clients, seconds);
  print("stack", stack);
  print("node-opcua", node);
  printf("  stack/node-opcua: read rate %.2f, VmRSS %.3f up, %.3f after a full read\n", rate_ratio, up_ratio,
         read_ratio);
  printf("target: read rate >= 5x node-opcua, memory <= 1/10 of node-opcua: "
         "read rate %.2fx %s, memory 1/%.1f %s\n",
         rate_ratio, rate_ratio >= 5 ? "met" : "NOT met", memory_ratio > 0 ? 1 / memory_ratio : 0.0,
         memory_ratio <= 0.1 ? "met" : "NOT met");
  return 0;
}
