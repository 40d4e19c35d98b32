// The alarm-event queue: every raise of the alarm engine, by its alarm
// code, for the accident rules. At most ALARM_EVENT_MAX events wait; the
// accident recorder takes them oldest first.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

struct alarm_real_t;

inline constexpr int ALARM_EVENT_MAX = 200;

struct alarm_event_t {
  uint32_t alarm_code = 0;
};

// An event carrying the code of the occurrence's definition; nullptr for
// nullptr.
std::unique_ptr<alarm_event_t> create_alarm_event_node(const alarm_real_t *real);
// Appends the event; 0, or -1 when ALARM_EVENT_MAX wait (the event is given
// back through *alarm_event, untouched, for the caller to drop).
int push_alarm_event_to_queue(std::unique_ptr<alarm_event_t> &alarm_event);

namespace vb::records {

// The oldest event, or nullptr when none waits (the consumer).
std::unique_ptr<alarm_event_t> pop_alarm_event();
int alarm_event_count();
void alarm_event_clear();
// Pushes offered so far, queued or refused (each one is a raise, so after a
// refused one a pass finds the active list non-empty).
uint64_t alarm_event_push_count();
// Blocks until the push count is no longer seen, or stop is requested;
// true when a push came.
bool alarm_event_wait_push(uint64_t seen, std::stop_token stop);

}  // namespace vb::records
