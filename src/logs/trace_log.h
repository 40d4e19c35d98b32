// Trace buffers: named in-memory texts into which the control algorithms
// write the trace of one step, flushed at the end of the step to a file of
// that name under /tmp. The operator's trace mask switches families of
// buffers on; a buffer that is off sends its lines to the program log at
// DEBUG instead.
#pragma once

#include <mutex>
#include <atomic>
#include <shared_mutex>

#include "common/ua_types.h"
#include "platform/list.h"
#include "platform/utils.h"

struct UD_log;

// Decides a buffer's enable state: 1 means enabled.
typedef int (*SET_EN_BACK)(UD_log *self);

// Longest buffer (and file) name.
inline constexpr int UD_LOG_NAME_MAX = 20;

struct UD_log {
  const char *file_name;  // name under /tmp; the caller's text, living as long as the buffer
  std::mutex mutex;       // guards prt_buf and en
  brelox_buff prt_buf;    // trace text since the last flush
  list_head list;         // link in the list of all buffers
  int en;                 // 1 enabled, 0 disabled (at creation)
  SET_EN_BACK set_en_back;
};

// Head of the list of all buffers (null file_name); null before UD_log_init.
extern UD_log *ud_log_list_head;
// Guards the list and the enable states: read for work on one buffer and for
// re-deciding the states, write when the list changes. Taken before a
// buffer's mutex.
extern std::shared_mutex ud_log_rwlock;
// The operator's trace mask, 0 at start: bit 0 the grid-limit controllers'
// "antiReflux.log", bit 1 the microgrid engines' "dc_micro.log" and
// "micro.log". Read by the families' SET_EN_BACK callbacks; written by the
// tag-callback and OPC UA threads, hence atomic.
extern std::atomic<long> ud_log_Level;
// Node id of the OPC UA variable that shows and sets ud_log_Level
// ("UdLogLv" of the System object's Debug folder); null until the OPC UA
// server has made it. Set once while the address space is built.
inline UA_NodeId UD_LOG_UA_NODE;

// Makes the list head. 0, or 1 when it cannot be made. Calling it again
// keeps the list as it is.
int UD_log_init(void);

// A new disabled buffer named file_name (at most 20 characters), linked into
// the list; null on a bad name or when it cannot be made.
UD_log *UD_log_creat(const char *file_name, SET_EN_BACK set_en_back);

// Re-decides en of every buffer through its callback. 0.
int UD_log_update_en(void);

// 1 when the list head is missing, the buffer or its name is null (with a
// message on standard error) or the buffer is disabled; 0 when it is enabled.
int UD_log_check_null(UD_log *self);

// Appends formatted text (no line break added). 0 appended; 1 buffer
// disabled or invalid (the text goes to the program log at DEBUG when the
// EMS threshold is 7); 2 or 3 out of memory.
int UD_log_sprintf(UD_log *self, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Rewrites /tmp/<name> with the text and empties the buffer. 0 written; 1
// disabled or invalid; 2 write error (the buffer is emptied all the same).
// A symbolic link at that name is never followed and a FIFO never
// truncated.
int fwrite_flush_UD_log(UD_log *self);

// Empties the text. 0; 1 disabled or invalid.
int clear_UD_log(UD_log *self);

// Unlinks and frees an enabled buffer. 0; 1 disabled or invalid.
int UD_log_free(UD_log *self);

namespace vb {

// Takes every buffer, enabled or not, out of the list and sets the trace
// mask to 0. A buffer taken out stays valid, disabled and empty, for the
// process-wide owners that hold it. For tests only.
void trace_log_reset_for_test();

}  // namespace vb
