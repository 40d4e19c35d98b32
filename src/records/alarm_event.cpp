#include "records/alarm_event.h"

#include <deque>
#include <mutex>

#include "platform/log.h"
#include "records/alarm.h"

namespace {

struct event_queue {
  std::mutex mu;
  std::deque<std::unique_ptr<alarm_event_t>> q;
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
  std::lock_guard lk(e.mu);
  if (e.q.size() >= static_cast<std::size_t>(ALARM_EVENT_MAX)) return -1;
  e.q.push_back(std::move(alarm_event));
  return 0;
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
  e.q.clear();
}

}  // namespace vb::records
