/*
 * Keeps alarm events in one process-wide FIFO under a single mutex. Producers build an event from
 * an occurrence and offer it; ownership passes to the queue only on acceptance. A consumer that
 * reads the push count before draining, then waits on that count, misses no offer.
 */
#include "records/alarm_event.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/log.h"
#include "records/alarm.h"

namespace {

struct event_queue {
  std::mutex mu;
  std::deque<std::unique_ptr<alarm_event_t>> q;
  uint64_t pushes = 0;  // offered, queued or refused
  // The _any variant has the wait that takes a stop_token; std::condition_variable has none.
  std::condition_variable_any pushed;
};
event_queue &queue() {
  static event_queue e;
  return e;
}

}  // namespace

std::unique_ptr<alarm_event_t> create_alarm_event_node(const alarm_real_t *real) {
  if (real == nullptr || real->alarm == nullptr) return nullptr;
  auto e = std::make_unique<alarm_event_t>();
  e->alarm_code = real->alarm->alarm_code;
  return e;
}

int push_alarm_event_to_queue(std::unique_ptr<alarm_event_t> &alarm_event) {
  if (!alarm_event) return -1;
  event_queue &e = queue();
  int rc = 0;
  {
    std::lock_guard lk(e.mu);
    // Counted before the capacity test: with 200 waiting, the next offer is refused yet still ends
    // a wait.
    ++e.pushes;
    if (e.q.size() >= static_cast<std::size_t>(ALARM_EVENT_MAX))
      rc = -1;
    else
      e.q.push_back(std::move(alarm_event));
  }
  e.pushed.notify_all();
  return rc;
}

namespace vb::records {

std::unique_ptr<alarm_event_t> pop_alarm_event() {
  event_queue &e = queue();
  std::lock_guard lk(e.mu);
  if (e.q.empty()) return nullptr;
  std::unique_ptr<alarm_event_t> out = std::move(e.q.front());
  e.q.pop_front();
  return out;
}

int alarm_event_count() {
  event_queue &e = queue();
  std::lock_guard lk(e.mu);
  return static_cast<int>(e.q.size());
}

void alarm_event_clear() {
  event_queue &e = queue();
  std::lock_guard lk(e.mu);
  // The push count stays, so a count read earlier remains valid for waiting.
  e.q.clear();
}

uint64_t alarm_event_push_count() {
  event_queue &e = queue();
  std::lock_guard lk(e.mu);
  return e.pushes;
}

bool alarm_event_wait_push(uint64_t seen, std::stop_token stop) {
  event_queue &e = queue();
  std::unique_lock lk(e.mu);
  // The predicate is tested before sleeping: seen 5 with pushes at 6 returns true at once, even
  // after a stop request.
  return e.pushed.wait(lk, stop, [&] { return e.pushes != seen; });
}

}  // namespace vb::records
