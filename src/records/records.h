// Services of the alarms, accidents and records that the start-up and the
// main loop call.
#pragma once

#include <cstdint>

#include "settings/process.h"
#include "tagdb/tag.h"

struct opt_log_t;  // the operation log

// Loads "/app/abnormal_info/abnormal.json" and starts the abnormal-point
// log; 0, or non-zero when no valid rule file exists.
int abnormal_log_init(void);
// Initialises the alarm engine and starts the thread "alarm_task"; 0 or -1.
int init_alarm_control_task(void);
// Ends "alarm_task" (within one period) and tears the engine down.
void alarm_control_stop(void);
// Active alarms; recovered alarms in the history (0 when it cannot be read).
int get_alarm_cnt(void);
int get_alarm_history_count(void);
// Connects to the time-series database and makes one table per device of
// the root; 0, or -1 when the database cannot be reached.
int init_taos_database_tables(vantor_bridge_t *root);
// Starts the thread "snapshoot_task" when the block's snapshoot_interval is
// above 0 and the data disk is mounted.
void snapshoot_init(pcs_ctrl_var_t *var);
// The operation log bound to an SQLite file of that name on the data disk;
// nullptr when the disk is not mounted.
opt_log_t *new_opt_log(const char *name);
// Starts the log's writer thread; 0, or -1 for nullptr or a thread failure.
int opt_log_start(opt_log_t *log);
// Queues one entry (the five texts copied, a nullptr taken as "", the time
// now) for the log's writer; never waits for the database. opt is the
// device operated on, optdev the operation. 0, -1 without log, -2 out of
// memory (nothing queued).
int opt_log_add(opt_log_t *log, const char *who, const char *opt, const char *optdev, const char *what,
                const char *content);
// Ends the records' own threads: the accidents' ("accident_event",
// "accident_upload", "accident"), the operation logs' writers,
// "snapshoot_task" and the abnormal-point log's worker; nothing for those
// not running.
void records_stop(void);
// Starts the accident rules, the recorder (the history read plan, the
// database, the restore, the thread "accident") and the upload; the OR of
// their results.
int accident_Init(void);

// Offers the tags one bus transaction updated, with its request and reply
// frames, to the abnormal-point log: 0 queued, -2 no tag is watched, -1 the
// log is not running, an argument is NULL, memory runs out or the queue is
// at its bound.
int abnormal_log_match_record(tag_t *const *tags, int count, const uint8_t *send_buf, int send_len,
                              const uint8_t *recv_buf, int recv_len);
