#include "logs/business_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/log.h"

namespace {

// What was last written under one key.
struct BUSINESS_LOG_STATUS {
  int main_id = 0;
  int line = 0;
  std::string content;  // the last written text
};

// Key kinds: the object or the call site compare the text; the area alone
// compares the call site.
enum class KeyKind { object, call_site, area };

constexpr std::size_t TEXT_SIZE = BUSINESS_LOG_TEXT_MAX + 1;  // 2048 with the terminator
constexpr std::size_t KEY_SIZE = 256;                         // 255 characters and the terminator

std::mutex business_log_lock;
// One entry per key, never shrinking; guarded by business_log_lock.
std::unordered_map<uint32_t, BUSINESS_LOG_STATUS> business_log_hash;

}  // namespace

namespace vb {

uint32_t business_log_key_hash(const char *key) {
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) h = h * 31u + *p;
  return h;
}

void business_log_reset_for_test() {
  std::lock_guard lk(business_log_lock);
  business_log_hash.clear();
}

}  // namespace vb

int count_format(const char *fmt) {
  if (fmt == nullptr) return 0;
  int n = 0;
  const char *p = fmt;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    if (p[1] == '\0') break;
    ++n;
    ++p;
    // Flags, width and precision are passed over up to the next letter; the
    // letter ends the conversion (a length letter too, the rest is text).
    while (*p && !((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) ++p;
    if (*p) ++p;
  }
  return n;
}

void business_log(int level, int main_id, int line, const char *obj_id, const char *fmt, ...) {
  if (fmt == nullptr) return;

  char text[TEXT_SIZE];
  text[0] = '\0';
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
  va_end(ap);

  char key[KEY_SIZE];
  KeyKind kind;
  if (obj_id != nullptr && obj_id[0] != '\0') {
    snprintf(key, sizeof key, "%d_%s", main_id, obj_id);
    kind = KeyKind::object;
  } else if (count_format(fmt) > 0) {
    snprintf(key, sizeof key, "%d_%d", main_id, line);
    kind = KeyKind::call_site;
  } else {
    snprintf(key, sizeof key, "%d", main_id);
    kind = KeyKind::area;
  }
  const uint32_t hash = vb::business_log_key_hash(key);

  std::lock_guard lk(business_log_lock);
  auto it = business_log_hash.find(hash);
  if (it != business_log_hash.end()) {
    const BUSINESS_LOG_STATUS &old = it->second;
    const bool repeat = kind == KeyKind::area ? old.line == line : old.content == text;
    if (repeat) return;
  }

  try {
    BUSINESS_LOG_STATUS rec{main_id, line, std::string(text)};
    if (it != business_log_hash.end())
      it->second = std::move(rec);
    else
      business_log_hash.emplace(hash, std::move(rec));
  } catch (const std::bad_alloc &) {
    return;  // no line; the entry keeps what it had
  }

  brelox_syslog_uid(level, vb::LOG_STREAM_BUSINESS, "%sid[%d]:%s", vb::log_level_name(level), main_id, text);
}
