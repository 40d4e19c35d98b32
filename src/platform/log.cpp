/*
 * Filters, formats and hands out log lines. A line passes its stream's threshold, is formatted
 * once into a string, then goes to the live captures and to syslog under one mutex. Captures enter
 * themselves in the shared Sinks on construction and leave on destruction.
 */
#include "platform/log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

// At 4 (LOG_WARNING) EMS_LOG drops a LOG_NOTICE line, level 5, before it reaches this library's
// own thresholds.
std::atomic<int> g_ems_log_level{4};
std::atomic<int> g_proto_log_level{4};

namespace {

std::array<std::atomic<int>, vb::LOG_STREAM_MAX + 1> &stream_levels() {
  // One slot for each index from 0 to LOG_STREAM_MAX, so streams index directly; slot 0 belongs to
  // no stream. 7 lets every level through.
  static std::array<std::atomic<int>, vb::LOG_STREAM_MAX + 1> levels{7, 7, 7, 7, 7, 7};
  return levels;
}

struct Sinks {
  std::mutex mu;
  std::vector<vb::LogCapture *> captures;
  bool opened = false;
  bool console = false;
  std::string ident = "vantor_bridge";
};

Sinks &sinks() {
  static Sinks s;
  return s;
}

const char *stream_tag(int stream) {
  switch (stream) {
    case 2: return "business";
    case 3: return "abnormal";
    case 4: return "north_modbus";
    case 5: return "iec104";
    default: return nullptr;
  }
}

}  // namespace

namespace vb {

const char *log_level_name(int level) {
  static const char *const names[] = {"[EMERG]", "[ALERT]",  "[CRIT]", "[ERR]",
                                      "[WARNING]", "[NOTICE]", "[INFO]", "[DEBUG]"};
  return (level >= 0 && level <= 7) ? names[level] : "";
}

void log_open(const char *ident, bool console) {
  Sinks &s = sinks();
  std::lock_guard lk(s.mu);
  s.ident = ident ? ident : "vantor_bridge";
  s.console = console;
  if (s.opened) closelog();
  // openlog may keep the pointer instead of copying the text, so it gets the string held in the
  // static Sinks, not the caller's.
  openlog(s.ident.c_str(), LOG_PID | (console ? LOG_PERROR : 0), console ? LOG_USER : LOG_DAEMON);
  s.opened = true;
}

LogCapture::LogCapture() {
  Sinks &s = sinks();
  std::lock_guard lk(s.mu);
  s.captures.push_back(this);
}

LogCapture::~LogCapture() {
  Sinks &s = sinks();
  // Lines are handed out under this mutex, so the destructor waits for one in progress and none
  // arrives afterwards.
  std::lock_guard lk(s.mu);
  std::erase(s.captures, this);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<LogLine> LogCapture::lines(int stream) const {
  std::lock_guard lk(mu_);
  std::vector<LogLine> out;
  for (const auto &l : lines_)
    if (l.stream == stream) out.push_back(l);
  return out;
}

int LogCapture::count(int stream, const std::string &needle) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto &l : lines_)
    if (l.stream == stream && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

void LogCapture::on_line(std::function<void(const LogLine &)> f) {
  std::lock_guard lk(mu_);
  on_line_ = std::move(f);
}

void LogCapture::add(const LogLine &l) {
  std::lock_guard lk(mu_);
  lines_.push_back(l);
  // Runs with mu_ held, and during logging with the Sinks mutex too. Besides not logging, the
  // function must not call this capture's own methods, which would lock mu_ again.
  if (on_line_) on_line_(l);
}

}  // namespace vb

void brelox_loglevel_set(int level, int stream) {
  auto &lv = stream_levels();
  if (stream == 0) {
    for (auto &l : lv) l.store(level);
  } else if (stream > 0 && stream <= vb::LOG_STREAM_MAX) {
    lv[static_cast<std::size_t>(stream)].store(level);
  }
}

int brelox_loglevel_get(int stream) {
  if (stream < 1 || stream > vb::LOG_STREAM_MAX) return -1;
  return stream_levels()[static_cast<std::size_t>(stream)].load();
}

void brelox_vsyslog_uid(int priority, int stream, const char *fmt, va_list ap) {
  if (fmt == nullptr) return;
  // Strips the facility: LOG_USER | LOG_ERR is 8 | 3 = 11, and the level is 3.
  const int level = priority & LOG_PRIMASK;
  // An unknown stream is turned into the program stream before it is used as an index.
  if (stream < 1 || stream > vb::LOG_STREAM_MAX) stream = vb::LOG_STREAM_PROGRAM;
  // Lower numbers are more severe, so a greater level is the one dropped.
  if (level > stream_levels()[static_cast<std::size_t>(stream)].load()) return;

  char stack[2048];
  va_list copy;
  // Formatting uses up a va_list; the copy leaves ap fresh for a second pass on long lines.
  va_copy(copy, ap);
  int n = vsnprintf(stack, sizeof stack, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  // n leaves out the terminator: 2047 characters still fit, 2048 need the second pass.
  if (static_cast<std::size_t>(n) < sizeof stack) {
    text.assign(stack, static_cast<std::size_t>(n));
  } else {
    // Room for the terminator vsnprintf writes, trimmed off again afterwards.
    text.resize(static_cast<std::size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<std::size_t>(n));
  }

  Sinks &s = sinks();
  std::lock_guard lk(s.mu);
  // The mutex is held through the syslog call, so captures and the system log get lines in the
  // same order.
  for (vb::LogCapture *c : s.captures) c->add({stream, priority, text});
  const char *tag = stream_tag(stream);
  if (tag != nullptr)
    syslog(priority, "<%s> %s", tag, text.c_str());
  else
    syslog(priority, "%s", text.c_str());
}

void brelox_syslog_uid(int priority, int stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  brelox_vsyslog_uid(priority, stream, fmt, ap);
  va_end(ap);
}
