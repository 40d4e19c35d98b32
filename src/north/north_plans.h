// The north day plans: per north control index 0..9 the dated period plans
// a station sent (a station MQTT "Schedule", or the Modbus TCP server's plan
// write for index 1), one file per index
// ("/app/config/north/mqtt_north_plan_channel%d.json"), and the plan thread
// that applies today's plan of the index north_control names.
//
// The store: each index's row is an immutable list (std::vector<all_plan>
// ended by an entry of year 0), built whole and swapped in under one lock,
// so a reader (the EMS side's reflush_all_plan, through
// vb::ems::ems_seams().north_plan_list) keeps the row it took as long as it
// likes. A refused plan changes neither the row nor the file.
//
// Where the Parts leave room, the store chose:
// - A day plan without "Date" takes no entry: the dated plans after it
//   follow the previous one.
// - A day plan of more than 96 segments, or a time whose hour lies outside
//   0..24 or minute outside 0..59, refuses the plan ("format error").
// - So does a "StartTime" or "EndTime" that is not a text giving two
//   numbers with "%d:%d".
// - A Schedule is parsed into a scratch row and installed, with its file,
//   only when it parses.
#pragma once

#include <memory>
#include <vector>

#include <cjson/cJSON.h>

#include "settings/plan.h"

inline constexpr int NORTH_PLAN_INDEXES = 10;
inline constexpr const char *NORTH_PLAN_FILE_FMT = "/app/config/north/mqtt_north_plan_channel%d.json";

// The row of index (0..9): its dated plans in order, ended by an entry of
// year 0 (at most ALL_PLAN_DAYS_MAX dated ones); nullptr for an index
// outside 0..9 or a row never filled.
std::shared_ptr<const std::vector<all_plan>> north_plan_row(int index);

// Parses the array of day plans into a new row and installs it as the row
// of index: 0, or -1 when the index lies outside 0..9 or the plan is
// refused (the row in use stays).
int north_parse_all_plan(const cJSON *messages, int index);
// Writes messages, formatted, as the plan file of index (replacing it,
// atomically) and records event 70003; nothing for an index outside 0..9.
void north_save_all_plan_to_file(const cJSON *messages, int index);
// A Schedule of a station: parse, and only when that succeeds install the
// row, write the file and ask for the refresh (north_g_reflush_all_plan).
// 0, or -1 (nothing changed). The caller records the event.
int north_set_all_plan(const cJSON *messages, int index);
// Loads the plan files of indexes 0..9 (the start of the plan thread).
void north_get_all_plan_from_file(void);
// Empties the row of index (0..9); nothing for another index.
void north_all_plan_set_zero(int index);
// Starts the plan thread (once; later calls do nothing).
void north_all_plan_init(void);
// The Modbus snapshot (declared in north.h): the period tags of "EMS" as
// the plan of 366 days from today into the row of index and its file; 0.
// int save_modbus_plan_to_file(int index);

namespace vb::north {

// Ends the plan thread (the orderly stop; also for tests).
void north_plan_stop();
// For tests: ends the plan thread, empties every row, sets the refresh flag
// back to 1 and forgets the 00:00 mark.
void north_plan_reset_for_test();

}  // namespace vb::north
