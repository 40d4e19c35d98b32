// The operation log read back: the stored entries counted and paged as JSON
// for the OPC UA method. The log itself (new_opt_log, opt_log_start,
// opt_log_add) is declared in records/records.h; these read the one the
// root keeps in its opt_log field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "records/records.h"

// A page: the number of stored entries and the JSON text.
struct opt_log_buf {
  int32_t num = 0;
  std::string buff;
};

// Page jump (from 0) of num entries, newest first, as
// {"total":N,"result":[{"Time","Who","Opt","OptDev","What","Content"},...]}
// with "Opt" the operation and "OptDev" the device; texts are JSON-escaped,
// and "Content" is empty for the cloud clients' entries. Without a log or a
// database the list is empty; the total is 0 when the entries cannot be
// counted. nullptr only when the page cannot be allocated.
std::unique_ptr<opt_log_buf> get_opt_log_data(int jump, int num);
// The number of stored entries; -1 without a log, when the database cannot
// be opened or counted.
int get_opt_log_count(void);

namespace vb::records {

// What tests observe of a log: the writer's waits that ended without an
// entry (each at most one second), and the log stopped, closed and freed
// (not for the log the root keeps).
uint64_t opt_log_idle_waits(const opt_log_t *log);
void delete_opt_log(opt_log_t *log);

}  // namespace vb::records
