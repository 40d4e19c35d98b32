// The BMS alarm queries: one page of one BMS's alarms, as JSON text, for
// the System object's method that lists them ("GetBmsAlarm").
//
// Another process of the controller records the alarms in the time-series
// store (records/tsdb), database "BmsAlarm", table bmserAlarm: one row per
// alarm, its columns in order raise_time (time stamp), entity (text: the
// BMS device), then the alarm's text (a JSON object). This program only
// reads them; each call opens its own connection and closes it again, so
// calls from several OPC UA method threads do not meet.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/utils.h"
#include "records/tsdb/tsdb.h"

inline constexpr std::size_t BMSER_ALARM_ENTITY_MAX = 63;

// One row read.
struct bmser_alarm_t {
  time_t raise_time = 0;
  char entity[64] = {};  // at most 63 characters kept
  std::string frame;     // the alarm's text as stored
};

// One page of the entity's alarms, newest first: page counts from 0 and
// holds at most page_size alarms. The text is {"total":<n>,"alarms":[...]}
// with the stored texts, and 0, when the page has at least one alarm;
// otherwise, into a still empty buffer, {"total":<n>, "alarms":[]} and -1.
// A missing buffer or entity, or a page size or page of 0 or less (a page
// below 0 as a page size of 0), give -1 with nothing written. A row whose
// text is empty or not JSON is left out (the latter logged), so the text
// is always JSON. Every failure is logged and answered with the empty form.
int get_bmser_alarm_buf(brelox_buff *buf, const char *entity, int page, int page_size);

// A connection on which "BmsAlarm" (made when missing) is the current
// database: 0, or -1 (a connection made is still in *db for the caller to
// close with bmser_close_db).
int bmser_init_db(TAOS **db);
// Closes the connection (NULL ignored); 0.
int bmser_close_db(TAOS *db);
// The number of the entity's rows, or -1 (logged).
int bmser_alarm_total(TAOS *db, const char *entity);
// Up to limit rows of the entity after the newest offset ones, newest
// first, into *alarm_l (rows with an empty text left out): their number, 0
// on a failure (logged).
int bmser_alarm_search(TAOS *db, std::vector<bmser_alarm_t> *alarm_l, const char *entity, int64_t offset,
                       int64_t limit);
