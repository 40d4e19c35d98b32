// Helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace vb::test {

// A fresh folder under /tmp that is VANTOR_ROOT while the object lives; it
// is removed with everything in it afterwards.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &dir() const { return dir_; }
  // dir() + path; path begins with '/'.
  std::string path(const std::string &p) const { return dir_ + p; }

 private:
  std::string dir_;
  std::string saved_root_;
  bool had_root_ = false;
};

// Bytes as lower-case hexadecimal digits, and back (pairs of digits; a
// trailing odd digit is ignored).
std::string to_hex(const std::vector<uint8_t> &bytes);
std::string to_hex(const uint8_t *bytes, std::size_t n);
std::vector<uint8_t> from_hex(const std::string &text);

// The whole file, or "" when it cannot be read.
std::string slurp(const std::string &path);
// Writes the file (creating its folders); fails the test on error.
void spit(const std::string &path, const std::string &content);
bool exists(const std::string &path);
// Threads of this process named name (their "comm"); -1 when they cannot be listed.
int threads_named(const std::string &name);
// Runs argv (no shell) and returns its standard output; *status gets the
// exit status. quiet sends the program's standard error to /dev/null.
std::string run_capture(const std::vector<std::string> &argv, int *status = nullptr, bool quiet = false);
// The rows query gives on the SQLite file db, through the sqlite3 tool:
// cells joined by "|", rows by "\n", no newline after the last; *status
// gets the tool's exit status.
std::string sqlite_rows(const std::string &db, const std::string &query, int *status = nullptr);
// Starts argv (its first word looked up on PATH) without waiting: standard
// input from /dev/null, standard output and error into the file log (made
// 0600). The child's pid, or -1.
pid_t spawn_logged(std::vector<std::string> argv, const std::string &log);
// Runs this test program again with --gtest_filter=filter inside a new user
// and network namespace ("unshare -rn") with its loopback up, the
// environment variable flag set to "1" (the test's sign that it runs
// inside); the exit status of that run, or -1.
int rerun_in_network_namespace(const char *filter, const char *flag);
// Runs iproute2's "ip" with args (no shell); its exit status.
int run_ip(const std::vector<std::string> &args);

// Sets (value non-NULL) or unsets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Local time is the zone tz (UTC unless named) while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char *tz = "UTC0") {
    env_.emplace("TZ", tz);
    tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone &) = delete;
  ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// The log thresholds (the library's of every stream, the program's two
// logs') as they were when it was made, put back when it goes: a test that
// quiets the logs leaves the next test its lines.
class ScopedLogLevels {
 public:
  ScopedLogLevels();
  ~ScopedLogLevels();
  ScopedLogLevels(const ScopedLogLevels &) = delete;
  ScopedLogLevels &operator=(const ScopedLogLevels &) = delete;

 private:
  std::vector<int> streams_;  // streams 1, 2, ...
  int ems_ = 0;
  int proto_ = 0;
};

// Polls f (real time, every millisecond) until it holds or limit passes.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// No thread of this process is named name, waiting up to limit for one
// just joined: a joined thread can stay listed under /proc a moment longer
// (the join returns when the kernel clears its id, before it is released).
inline bool no_thread_named(const std::string &name, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  return eventually([&] { return threads_named(name) == 0; }, limit);
}

// Crash-safety check of a file writer: `rounds` times, forks a child that
// runs `writer` for ever, kills it (SIGKILL) after a random moment of up to
// `max_delay_us`, and calls `check(round)` in the parent, which asserts on
// the state the killed writer left.
void kill_loop(int rounds, const std::function<void()> &writer, const std::function<void(int round)> &check,
               unsigned max_delay_us = 3000);

// Entries of a folder whose names contain needle.
int count_entries(const std::string &dir, const std::string &needle);

// Epoch milliseconds of a UTC date and time.
int64_t utc_ms(int year, int month, int day, int hour, int minute, int second);

}  // namespace vb::test
