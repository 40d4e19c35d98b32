// The abnormal-point log: a diagnostic log for field engineers. Points of
// chosen devices are watched with rule expressions (records/expr.h, the
// variables value, last_value and jump); when a rule holds, the value goes to
// log stream 3 with the request and reply frames of the bus exchange that
// delivered it.
//
// The pollers offer each successful exchange (abnormal_log_match_record,
// records.h); a cheap match on the poller's thread decides whether anything
// is watched, and one worker, woken by a condition variable, evaluates the
// rules and writes the log. A tag is evaluated from its second delivery on.
//
// The watch list "/app/abnormal_info/abnormal.json" is plain JSON, read once
// by abnormal_log_init:
//   {"points":[{"tag_name":"Ua","device_name":"3","device_type":"","property":"realdata",
//               "rule":"value>250","description":"phase A voltage"}],
//    "queue_limit":1000}
// "queue_limit" (optional, a positive integer) bounds the deliveries waiting
// for the worker; a delivery beyond it is refused, so a stalled log stream
// cannot exhaust memory.
#pragma once

namespace vb::records {

// The bound on waiting deliveries when the watch list names none.
inline constexpr int kAbnormalQueueLimitDefault = 1000;
// The watch list's key of that bound.
inline constexpr const char *kAbnormalQueueLimitKey = "queue_limit";

// Whether the log is on (a valid watch list and a running worker).
bool abnormal_log_running(void);
// Deliveries queued and not yet taken by the worker.
int abnormal_log_pending(void);
// Deliveries the worker has finished since the log was started.
long abnormal_log_done(void);
// For tests: while held, the worker takes nothing from the queue (a stalled
// log stream); releasing wakes it.
void abnormal_log_hold_worker(bool hold);

}  // namespace vb::records
