// The IEC 60870-5-104 slave: the controller as a controlled station for a
// station control system, on the engine of src/iec104.
//
// It publishes the points of "/app/config/north/iec104_north_map.json"
// under their common addresses: single points and measured values answer a
// station interrogation, go out periodically when the map says so, and go
// out spontaneously when a tag changes; single commands and set-points
// write tags, only while the north control switch names this interface
// (0). A command refused for that reason is still confirmed.
//
// Choices:
// - A monitored point is found from its tag through a table of the slave
//   (`monitored`, by the tag's key), not through a slot of the tag (the
//   tag's slots serve other parts); the key also finds it from the copy of
//   the tag that a queued write's change callbacks get. A tag listed more
//   than once reports the entry loaded last.
// - A list beyond the fourth of a common address, a list without "type",
//   and a row whose coefficient is 0 or not a finite number are logged and
//   take no part: neither reported nor commanded.
// - A command to a common address without command points, or to a command
//   point whose tag does not exist, is answered as an unknown information
//   object address (cause 47, negative); a set-point that is not a finite
//   number, or a write the tag's channel refuses, is confirmed negatively
//   and writes nothing.
// - A "short" value beyond -32768..32767 goes out clamped with the
//   overflow bit; a float value that is not a number goes out with the
//   invalid bit.
// - Masters: a setting ("VANTOR_IEC104_ALLOW", addresses separated by
//   commas or blanks) lists the masters allowed; empty (the default) allows
//   every peer. The listening address and port are settings too
//   ("VANTOR_IEC104_ADDRESS", "0.0.0.0"; "VANTOR_IEC104_PORT", 2404).
//
// Threads: the engine's listener and connection threads run the handlers;
// "Iec104Task" starts the server and sends the periodic report (500 ms
// checks on the injected clock); change callbacks run on the channel
// threads that store the tags and only queue ASDUs, never blocking. The
// loaded map is read-only once the slave exists. The record lives for the
// process (its callbacks stay registered on the tags).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/enums.h"
#include "iec104/server.h"
#include "platform/worker.h"
#include "tagdb/tag.h"

struct point_param_s;
struct iec104_param_s;

// One point of a list. tag is null for a row that takes no part.
struct point_info_104_t {
  tag_t *tag = nullptr;
  int addr = 0;  // IOA
  DATA_TYPE data_type = TYPE_BOOL;
  bool changeReport = false;
  float coefficient = 1.0f;
  point_param_s *list = nullptr;  // back-reference
};

// One list of a common address ("pointInfo" element).
struct point_param_s {
  std::string point_type;  // "RemotePoint", "RemoteMeas", "RemoteCtrl", "RemoteRegu"
  iec104_param_s *param = nullptr;
  int point_num = 0;
  std::vector<point_info_104_t> points;
  bool monitored() const { return point_type == "RemotePoint" || point_type == "RemoteMeas"; }
  bool command() const { return point_type == "RemoteCtrl" || point_type == "RemoteRegu"; }
};
typedef point_param_s point_param_t;

// One common address.
struct iec104_param_s {
  int ca = 0;
  std::unordered_map<int, point_info_104_t *> point_map_hash;  // command points by IOA
  std::vector<std::unique_ptr<point_param_t>> point_param_arry;  // at most four, in map order
};
typedef iec104_param_s iec104_param_t;

struct iec104_conn_stats_t {
  std::atomic<uint32_t> request_cnt{0}, opened_cnt{0}, closed_cnt{0}, activated_cnt{0}, deactivated_cnt{0};
  std::atomic<int32_t> open_now{0}, open_peak{0};
};
// The process's connection statistics.
iec104_conn_stats_t &iec104_conn_stats(void);

struct iec104_slave_s {
  // The server; reset when it fails to start or the slave stops. Handlers
  // and callbacks reach it under the shared side of slave_mu.
  std::unique_ptr<vb::iec104::Server> slave;
  mutable std::shared_mutex slave_mu;
  int control = 0;
  int periodRepEn = 0;
  int reportInterval = 0;  // seconds
  std::vector<std::unique_ptr<iec104_param_t>> param;
  int cacnt = 0;
  std::unordered_map<std::string_view, point_info_104_t *> monitored;  // by the tags' own keys
  std::vector<std::string> allowed;  // masters allowed; empty: every one
  vb::NamedWorker task;
  std::atomic<bool> started{false};  // the server has started listening
};
typedef iec104_slave_s iec104_info_t;

// The map: 0, or -1 (logged). paser_iec104_info_file parses a text.
int load_iec104_config_file(iec104_info_t *info);
int paser_iec104_info_file(iec104_info_t *info, const char *text);
// Registers the spontaneous report on every monitored point with
// changeReport; the number of refusals.
int register_iec_change_report_cb(iec104_info_t *info);
// The tag's value differs from its previous one.
bool check_change(const tag_t *tag);
// The periodic report of common address index: queued for every connection.
void report_all_data(iec104_info_t *info, int index);

// The server settings of the slave (address, port, allowed masters from
// the environment; the engine's queues, limits and timers).
vb::iec104::ServerSettings iec104_slave_settings(void);
std::vector<std::string> iec104_allowed_masters(void);

// For tests: a slave of a map text (no file, no thread), its server
// created with settings but not started; nullptr when the text does not
// load. And the end of any slave record: its thread and server stopped,
// the record kept (empty) for the callbacks still registered on its tags.
// Every record is kept for the life of the process.
iec104_slave_s *iec104_slave_from_text(const char *text, const vb::iec104::ServerSettings &settings);
void iec104_slave_free_for_test(iec104_slave_s *info);
