// The commissioning record ("activation"): the date on which the site went
// into service. It is taken automatically once the grid meter has been
// online for 7 days or the controller has been supplied for 30 days, by hand
// through the OPC UA method, or from the management platform's answer. The
// record lives in memory and in "/app/temp/ems_activition_record.json";
// once commissioned it is never undone.
//
// Threads: the commissioning thread, the OPC UA server (method and read
// callback) and the management client all use the record. The flags are
// atomic; the times are guarded inside this file, so callers read them
// through ems_activition_get_time() and never through the record's fields.
// Saves are serialised: each writes a consistent copy of the record, whole
// and atomically, and the file always ends with the newest copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

typedef struct ems_activition_record_s {
  time_t last_save_time;         // last save of the commissioning thread (not in the file)
  time_t grid_online_time;       // start of the current run of grid-meter online time
  time_t grid_last_online_time;  // last time the grid meter was seen online
  time_t power_on_time;          // start of the current run of controller supply
  time_t power_last_on_time;     // last time the supply was seen normal
  time_t activition_time;        // commissioning time, seconds since the epoch
  std::atomic<bool> is_activition;
  std::atomic<bool> is_report;   // the commissioning was reported to the platform
} ems_activition_record_t;

// Loads the record from its file and starts the commissioning thread when
// the controller is not commissioned; returns 0. A record marked
// commissioned without a time is commissioned at the load time, and that
// time is saved at once so that it stays the same across restarts.
// Calling it again stops a running thread first and loads afresh.
int init_activition_record(void);

// Writes the file from a consistent copy of the record; nothing for NULL.
// A failed write is not reported; the next save writes the whole file.
void ems_activition_save_record(ems_activition_record_t *record);

// kind 1: commissions at t (seconds since the epoch); refused with -1, and
// nothing changed or saved, when t is not after 0 or lies in the future.
// Any other kind (the platform sends 0) changes nothing. Then saves the
// record and returns 0.
int ems_activition_set_time(time_t t, int kind);

// Manual commissioning (OPC UA method "SetEmsOperation"); buf holds at
// least 256 bytes and receives the answer, Chinese when the system
// language is Chinese. 0 when it commissioned now, -1 when the controller
// was commissioned already (the answer then names the time, local time).
int ua_set_activition(char *buf);

// Read callback of the System variable "Activition_Time": value (at least
// 128 bytes) receives "Activited,  <local time>" or "Not activition"
// (translated), from the file. 0 when the file was read and parsed; -1 and
// an empty text otherwise.
int read_activition_time(const char *name, char *value);

// The record, through which the management client reads is_activition and
// reads and writes is_report.
ems_activition_record_t *ems_activition_get_record(void);

// The commissioning time, or -1 when not commissioned.
time_t ems_activition_get_time(void);

namespace vb::ems {

// Fixed limits of the automatic commissioning, in seconds.
inline constexpr time_t ACTIVITION_GRID_ONLINE_S = 604800;   // 7 days of grid meter online
inline constexpr time_t ACTIVITION_GRID_GAP_S = 3600;        // longest meter outage that keeps the count
inline constexpr time_t ACTIVITION_POWER_ON_S = 2592000;     // 30 days of controller supply
inline constexpr time_t ACTIVITION_POWER_GAP_S = 300;        // longest supply gap that keeps the count
inline constexpr time_t ACTIVITION_SAVE_PERIOD_S = 60;       // the run times are saved after more than this

// Stops the commissioning thread and waits for it (orderly stop); nothing
// when it does not run.
void stop_activition_thread();
// Whether the commissioning thread is running.
bool activition_thread_running();
// Passes the commissioning thread has completed since the process started
// (each one second of the clock in force), so that a test that moves the
// clock can tell when the thread has looked at the new time.
uint64_t activition_thread_passes();

}  // namespace vb::ems
