// The stop calls of the records' threads, which records_stop makes in
// this order.
#pragma once

namespace vb::records {

// Ends the writer thread of every operation log started.
void opt_log_stop_all(void);
// Ends "snapshoot_task" (its files flushed and closed).
void snapshoot_stop(void);
// Ends the abnormal-point log's worker.
void abnormal_log_stop(void);

}  // namespace vb::records
