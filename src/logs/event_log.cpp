#include "logs/event_log.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/clock.h"

namespace {

// One held event: the record readers see and the texts it points into. A
// node of a std::list never moves, so the pointers stay valid while it is
// held.
struct LOG_MODULE {
  ONE_LOG_INFO info{};
  std::optional<std::string> no;
  std::optional<std::string> add;
};

// The log, oldest first; guarded by log_rwlock (taken for writing by both
// writers and readers, since reading sets delivery flags).
std::shared_mutex log_rwlock;
std::list<LOG_MODULE> log_list;
std::atomic<int> current_list_num{0};

// Last value recorded in period mode, per code; guarded by period_lock.
// Never held together with log_rwlock.
std::mutex period_lock;
std::unordered_map<int, int> period_values;

// Last reader id handed out; -1 before the first.
std::atomic<int> client_id{-1};

std::optional<std::string> text_or_null(const char *s) {
  if (s == nullptr || s[0] == '\0') return std::nullopt;
  return std::string(s);
}

// Steps 1 to 4 of recording: true when the event is to be recorded.
bool period_check(LOG_CODE_LIST log_code, LOG_MODE mode, int value) {
  std::unique_lock lk(period_lock, std::defer_lock);
  try {
    lk.lock();
  } catch (const std::system_error &e) {
    fprintf(stderr, "Error, failed to lock for has failed: %d\n", e.code().value());
  }
  auto it = period_values.find(log_code);
  if (it != period_values.end()) {
    if (it->second == value) return mode != LOG_MODE_PERIOD;
    if (mode == LOG_MODE_PERIOD)
      it->second = value;
    else
      period_values.erase(it);
    return true;
  }
  if (mode == LOG_MODE_PERIOD) {
    try {
      period_values.emplace(log_code, value);
    } catch (const std::bad_alloc &) {
      printf("hash_intptr_addptr err!\n");
    }
  }
  return true;
}

}  // namespace

int log_module_server_init(void) {
  std::list<LOG_MODULE> old;
  {
    std::unique_lock lk(log_rwlock);
    old.swap(log_list);
    current_list_num.store(0);
  }
  return 0;
}

int server_add_new_log(LOG_CODE_LIST log_code, const char *no, LOG_MODE mode, int value, const char *add) {
  if (!period_check(log_code, mode, value)) return 0;

  std::list<LOG_MODULE> fresh;
  try {
    LOG_MODULE &m = fresh.emplace_back();
    m.no = text_or_null(no);
    m.add = text_or_null(add);
    m.info.log_code = log_code;
    m.info.handlers = 0;
    m.info.value = value;
    m.info.no = m.no ? m.no->c_str() : nullptr;
    m.info.add = m.add ? m.add->c_str() : nullptr;
    m.info.raiseTime = static_cast<time_t>(vb::clock().epoch_ms() / 1000);
  } catch (const std::bad_alloc &) {
    return 0;  // dropped
  }

  std::list<LOG_MODULE> pushed_out;  // freed after the lock is released
  {
    std::unique_lock lk(log_rwlock);
    log_list.splice(log_list.end(), fresh);
    int n = current_list_num.load() + 1;
    if (n > LOG_MODULE_MAX_NUM) {
      pushed_out.splice(pushed_out.end(), log_list, log_list.begin());
      --n;
    }
    current_list_num.store(n);
  }
  return 0;
}

int period_state_clean(LOG_CODE_LIST log_code) {
  std::lock_guard lk(period_lock);
  period_values.erase(log_code);
  return 0;
}

int log_module_client_init(void) {
  int id = client_id.load();
  while (id < LOG_MODULE_MAX_CLIENT - 1) {
    if (client_id.compare_exchange_weak(id, id + 1)) return id + 1;
  }
  return -1;
}

int get_all_log_num(void) { return current_list_num.load(std::memory_order_relaxed); }

int client_get_log_with_offset(int fd, int start_num, int num, get_log_cb_t get_log_cb, void *context) {
  if (get_log_cb == nullptr || fd >= LOG_MODULE_MAX_CLIENT) return 0;
  if (num < 0) num = LOG_MODULE_MAX_NUM + 1;

  int handed = 0;
  std::unique_lock lk(log_rwlock);
  long long pos = 0;
  if (fd < 0) {
    const long long first = start_num;
    const long long last = first + num - 1;
    for (LOG_MODULE &m : log_list) {
      ++pos;
      if (pos > last) break;
      if (pos < first) continue;
      get_log_cb(&m.info, context);
      ++handed;
    }
    return handed;
  }
  for (LOG_MODULE &m : log_list) {
    ++pos;
    if (pos < start_num || m.info.trigger_list[fd] == 1) continue;
    get_log_cb(&m.info, context);
    m.info.trigger_list[fd] = 1;
    if (++handed >= num) break;
  }
  return handed;
}

namespace vb {

void event_log_reset_for_test() {
  log_module_server_init();
  {
    std::lock_guard lk(period_lock);
    period_values.clear();
  }
  client_id.store(-1);
}

}  // namespace vb
