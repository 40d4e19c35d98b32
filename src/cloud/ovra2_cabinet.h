// The cabinet-information sync of the cloud link: the cabinet's names and
// figures kept in step between the web UI, the cloud platform and the
// station controller, newest change winning.
//
// A change carries the time it was made and the side that made it ("webui"
// for the web UI and a group master's name push, the station id of a
// platform). A change of "name" or "station_name" is recorded in
// "/app/temp/sync_cabinet_info_record.json" and announced with
// "CabinetInfo" to every client but the one it came from.
//
// Locking: one lock serialises every change (the time comparison, the
// apply, the record and the announcements), whichever side makes it, so
// an older change can never be recorded over a newer one. Inside it the
// cabinet record's own lock is taken, never the other way round.
#pragma once

#include <ctime>

#include "cloud/ovra2_client.h"

struct cJSON;

inline constexpr const char *SYNC_CABINET_INFO_RECORD_FILE = "/app/temp/sync_cabinet_info_record.json";
inline constexpr int SYNC_CABINET_INFO_SOURCE_MAX = 31;  // characters kept of a source

// The last change accepted here.
typedef struct sync_cabinet_info_s {
  time_t set_time;   // epoch s
  char source[32];   // "webui" or a station id; "default" before any change
} sync_cabinet_info_t;

// Loads the record file when it exists ("set_time" when a number, "source"
// when a string); anything missing keeps its current value.
void init_sync_cabinet_info_record(void);
// Stores source (cut to 31 characters) and set_time into the record and
// writes the record file.
void save_cabinet_info_record(const char *source, time_t set_time);
// A copy of the record.
sync_cabinet_info_t cabinet_info_record_copy(void);

// 1 when it is a string member "name" or "station_name" whose text differs
// from the cabinet's current value, else 0.
int is_sync_cabinet_info(const cJSON *it);

// Applies the members of the object info to the cabinet record by key: 0,
// or -1 (nothing touched) for a missing or non-object info, a missing or
// empty source, or a set_time not later than the recorded one. Every key
// of the cabinet key table is taken as it stands: a text for a text key, a
// number for an integer key; a number for a text key becomes its decimal
// text, a string for an integer key is taken when it is a whole decimal
// number (else that member is skipped, logged); "" empties a text key and
// zeroes an integer key. A change of "name" or "station_name" updates the
// record and is announced to every other client. Callable from any thread;
// the seam `vb::uaserver::cloud_seams().set_cabinet_info` takes it as it is.
int set_cabinet_info(const cJSON *info, const char *source, time_t set_time);

// The platform's "CabinetInfo" set with the request's "message": -1 (the
// dispatcher ignores it). Without "info" nothing is answered. A "time"
// earlier than the record's gets our own "CabinetInfo" and no answer;
// otherwise the change is applied as from this client's station id and
// answered with "result" 0 (applied) or -1 (not applied).
int mqtt_set_cabinet_info(mqtt_ovra2_var_t *var, const cJSON *message, int seq);

// Sends one "CabinetInfo" with source ("" when NULL) and set_time and the
// cabinet's current information: 0 (a failed publish is logged), -1 for
// no client or a message that cannot be made.
int publish_sync_cabinet_info_payload(mqtt_ovra2_var_t *var, const char *source, time_t set_time);
// "CabinetInfo" with the record's source and time, on every registered
// client whose station id is not the record's source; 0.
int sync_cabinet_info_all(void);
// "CabinetInfo" with the record's source and time on one client (after
// each acknowledged login).
void send_sync_cabinet_info(mqtt_ovra2_var_t *var);
// The platform's acknowledgement of "CabinetInfo": logs a missing or
// non-zero "result"; 0, -1 for a missing argument.
int sync_cabinet_info_response(mqtt_ovra2_var_t *var, const cJSON *root);

namespace vb::cloud {

// Tests: the record back to {0, "default"} (the file is left alone).
void cabinet_info_record_reset_for_test();

}  // namespace vb::cloud
