/*
 * Gives tests their shared helpers: scopes that change process-wide state and put it back, small
 * file and hex utilities, and ways to run other programs. The scopes save the old environment or
 * log levels when built and restore them when destroyed, so overlapping scopes must end in reverse
 * order. Short commands share one path that forks, reads the child's output to its end and then
 * reaps it; the database and network helpers build on it. The crash loop instead forks a copy of
 * the test itself, and the namespace rerun starts the test's own executable again with a filter
 * and a marker variable.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log.h"

namespace vb::test {

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/vbtest-XXXXXX";
  char *d = mkdtemp(tmpl);
  if (d == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = d;
  // The old value is copied at once, since the pointer from getenv may not survive the setenv
  // below. The flag tells a variable that was unset from one that was set but empty.
  if (const char *r = std::getenv("VANTOR_ROOT")) {
    had_root_ = true;
    saved_root_ = r;
  }
  setenv("VANTOR_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_root_)
    setenv("VANTOR_ROOT", saved_root_.c_str(), 1);
  else
    unsetenv("VANTOR_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A null value removes the variable for the life of the scope; an empty string sets it to empty.
ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  if (const char *old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// Streams are numbered from 1, so the level of stream n is kept at index n - 1; the destructor
// relies on that order.
ScopedLogLevels::ScopedLogLevels() : ems_(g_ems_log_level.load()), proto_(g_proto_log_level.load()) {
  for (int stream = 1; stream <= vb::LOG_STREAM_MAX; ++stream) streams_.push_back(brelox_loglevel_get(stream));
}

ScopedLogLevels::~ScopedLogLevels() {
  for (int stream = 1; stream <= static_cast<int>(streams_.size()); ++stream)
    brelox_loglevel_set(streams_[static_cast<std::size_t>(stream - 1)], stream);
  g_ems_log_level = ems_;
  g_proto_log_level = proto_;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened and an empty file give the same result.
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string &path, const std::string &content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // A failure here returns from this function only; the caller runs on unless it checks for a
  // fatal failure itself.
  ASSERT_TRUE(f.good()) << path;
  f << content;
}

bool exists(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int threads_named(const std::string &name) {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    // The kernel keeps at most 15 characters of a thread name, so a longer name never matches. A
    // thread that ends during the scan fails to read and is not counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(d);
  return n;
}

std::string run_capture(const std::vector<std::string> &argv, int *status, bool quiet) {
  if (argv.empty()) return {};
  // Made before the fork: the child of a threaded test may not allocate (a
  // lock another thread held at the fork stays held in the child for good).
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    if (quiet) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
    }
    close(pipefd[0]);
    close(pipefd[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write end, or the read below would never see end of file.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st = 0;
  // Reaped only after the pipe is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &st, 0);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string sqlite_rows(const std::string &db, const std::string &query, int *status) {
  std::string out = run_capture({"sqlite3", "-separator", "|", db, query}, status);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void kill_loop(int rounds, const std::function<void()> &writer, const std::function<void(int)> &check,
               unsigned max_delay_us) {
  // The fixed seed repeats the same sequence of delays on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) writer();
    }
    // The remainder includes the maximum: with 999 the delay is 0 to 999 microseconds.
    usleep(static_cast<useconds_t>(rng() % (max_delay_us + 1)));
    kill(pid, SIGKILL);
    int st = 0;
    // Once reaped, the writer is gone, so the check sees files that it no longer changes.
    waitpid(pid, &st, 0);
    check(round);
    // A fatal assertion inside the check leaves only the check; this ends the remaining rounds.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

int count_entries(const std::string &dir, const std::string &needle) {
  int n = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  // The entries "." and ".." are tested too, so an empty needle counts both.
  while (dirent *e = readdir(d))
    if (std::string(e->d_name).find(needle) != std::string::npos) ++n;
  closedir(d);
  return n;
}

int64_t utc_ms(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC whatever the local time zone: 1970-01-02 00:00:00 gives 86400
  // s, so 86400000.
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

int run_ip(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  run_capture(argv, &status, true);
  return status;
}

int rerun_in_network_namespace(const char *filter, const char *flag) {
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  // Everything the child needs is made before the fork: the process has
  // threads, so the child may not allocate (another thread may have held
  // the allocator's lock at the fork).
  const std::string f = std::string("--gtest_filter=") + filter;
  const std::string set = std::string(flag) + "=1";
  std::vector<std::string> env_text;
  // Drops an inherited value of the flag by comparing up to and including "=": for flag "X", "X=0"
  // goes but "XY=1" stays.
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, set.c_str(), std::strlen(flag) + 1) != 0) env_text.emplace_back(*e);
  env_text.push_back(set);
  std::vector<char *> env;
  for (std::string &e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // A new network namespace starts with its loopback down, hence the ip command first. The shell
  // takes the two arguments after its script as $0 and $1, here the executable and the filter.
  const char *argv[] = {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"", self, f.c_str(),
                        nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    execvpe("unshare", const_cast<char *const *>(argv), env.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vb::test

namespace vb::test {

std::string to_hex(const uint8_t *bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

std::string to_hex(const std::vector<uint8_t> &bytes) { return to_hex(bytes.data(), bytes.size()); }

std::vector<uint8_t> from_hex(const std::string &text) {
  std::vector<uint8_t> out;
  // Stops before an unpaired last digit: "a5f" gives the single byte 0xa5. Text that does not
  // start with a hex digit makes stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace vb::test

namespace vb::test {

pid_t spawn_logged(std::vector<std::string> argv, const std::string &log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so standard error shares the log opened just before, with
  // one file offset, and neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char *> args;
  for (std::string &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child is not waited for here; stopping and reaping it is left to the caller.
  return rc == 0 ? pid : -1;
}

}  // namespace vb::test
