// Stand-in for the maker's log library: one call that takes a syslog
// priority and a stream number, a per-stream threshold, and the program's
// two filtered logs built on it.
//
// Streams: 1 program log, 2 business log, 3 abnormal-point log, 4 north
// Modbus write log, 5 IEC 104 command log.
#pragma once

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Thresholds of the program's two logs (0..7); 4 at start. A line of level L
// is written only when the threshold is at least L. Every thread reads them
// and the System object sets them at run time.
extern std::atomic<int> g_ems_log_level;
extern std::atomic<int> g_proto_log_level;

// The log call: priority as syslog gives it (facility | level), stream 1..5.
// Dropped when the level part exceeds the stream's threshold.
void brelox_syslog_uid(int priority, int stream, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void brelox_vsyslog_uid(int priority, int stream, const char *fmt, va_list ap);

// Sets the library's own threshold of one stream (1..5), or of every stream
// when stream is 0.
void brelox_loglevel_set(int level, int stream);
// The library's threshold of one stream (1..5); -1 for another number.
int brelox_loglevel_get(int stream);

namespace vb {

inline constexpr int LOG_STREAM_PROGRAM = 1;
inline constexpr int LOG_STREAM_BUSINESS = 2;
inline constexpr int LOG_STREAM_ABNORMAL = 3;
inline constexpr int LOG_STREAM_NORTH_MODBUS = 4;
inline constexpr int LOG_STREAM_IEC104 = 5;
inline constexpr int LOG_STREAM_MAX = 5;

// "[EMERG]" .. "[DEBUG]" for levels 0..7; "" outside.
const char *log_level_name(int level);

// Opens the system log under ident; console true copies every line to
// standard error as well (option -c).
void log_open(const char *ident, bool console);

// One written line, as a capture sees it.
struct LogLine {
  int stream;
  int priority;
  std::string text;
};

// Records every line that passes the thresholds while it lives; lines still
// reach the system log. Captures may nest; each sees every line.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> lines() const;
  std::vector<LogLine> lines(int stream) const;
  // Lines of the stream whose text contains needle.
  int count(int stream, const std::string &needle) const;
  void clear();
  // Runs f on each line as it is written, in the writing thread, before the
  // writer goes on: what the writer set just before the line is seen as it
  // was. f must not log.
  void on_line(std::function<void(const LogLine &)> f);

  void add(const LogLine &l);

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  std::function<void(const LogLine &)> on_line_;
};

// The episodes of a condition, for lines written once per episode rather
// than at every check: begin() is true only for the first call since the
// condition last ended, end() closes the episode and is true when it
// closed one. Safe from any thread.
class Episode {
 public:
  bool begin() { return !on_.exchange(true); }
  bool end() { return on_.exchange(false); }
  bool active() const { return on_.load(); }

 private:
  std::atomic<bool> on_{false};
};

// Episodes per key (a device number, a method name): begin(key) is true
// only for the first call since that key's episode last ended, end(key)
// closes it, clear() closes every one. Safe from any thread.
class KeyedEpisodes {
 public:
  bool begin(std::string_view key) {
    std::lock_guard lk(mu_);
    return keys_.emplace(key).second;
  }
  void end(std::string_view key) {
    std::lock_guard lk(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  }
  void clear() {
    std::lock_guard lk(mu_);
    keys_.clear();
  }

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

// Source file name without its folders, for log prefixes.
constexpr const char *file_base(const char *path) {
  const char *b = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/') b = p + 1;
  return b;
}

}  // namespace vb

// The program's two logs. Every line goes to stream 1 with priority user
// facility plus level and the prefix "%s[ems_syslog]%s:%d " (or
// "[proto_syslog]"): level name, source file, line.
#define VB_PROGRAM_LOG(threshold, tagname, level, fmt, ...)                                          \
  do {                                                                                               \
    const int vb_lv_ = (level);                                                                      \
    if ((threshold) >= vb_lv_)                                                                       \
      brelox_syslog_uid(LOG_USER | vb_lv_, ::vb::LOG_STREAM_PROGRAM, "%s[" tagname "]%s:%d " fmt,   \
                        ::vb::log_level_name(vb_lv_), ::vb::file_base(__FILE__), __LINE__,           \
                        ##__VA_ARGS__);                                                              \
  } while (0)

#define EMS_LOG(level, fmt, ...) VB_PROGRAM_LOG(g_ems_log_level, "ems_syslog", level, fmt, ##__VA_ARGS__)
#define PROTO_LOG(level, fmt, ...) VB_PROGRAM_LOG(g_proto_log_level, "proto_syslog", level, fmt, ##__VA_ARGS__)

// Writes "<what> not built yet" at NOTICE with LOGGER (EMS_LOG or
// PROTO_LOG) the first time this call site runs: the default body of a
// hook that a later library fills.
#define VB_NOT_BUILT_ONCE(LOGGER, what)                                    \
  do {                                                                     \
    static std::atomic<bool> vb_said_{false};                              \
    if (!vb_said_.exchange(true)) LOGGER(LOG_NOTICE, "%s not built yet", what); \
  } while (0)
