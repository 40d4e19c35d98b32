// Calls of the alarms and records into libraries above them, which set
// these hooks at start-up: the cloud link's report queues, the group's BMS
// of a local controller, the north host list that the OPC UA side keeps
// tested, and the data disk the system object finds. Until a library sets
// its hooks the defaults do the least: no cloud copy, no group BMS, no host
// list, no data disk (a usage of 0); the copy that goes nowhere says so
// once.
#pragma once

#include <cstdint>
#include <vector>

#include "settings/process.h"

struct alarm_real_t;

namespace vb::records {

struct records_seams_t {
  // Queues a copy of the occurrence (create_alarm_report_node) to every
  // cloud client.
  void (*mqtt_add_alarm_report_s)(const alarm_real_t *alarm_real);
  // The device number of the BMS of the local controller's group; nullptr
  // when there is none.
  const char *(*get_bms_no_by_lc_no)(const char *lc_no);
  // A copy of the process control block's north host list, taken under the
  // lock of its tester.
  std::vector<domain_info_t> (*north_hosts)(void);
  // The data disk: its mount path (nullptr when none is mounted; exit_status
  // may be nullptr) and the usage of the file system holding path (the
  // per cent used, bytes used and in all; 0 when unknown).
  const char *(*get_disk_path)(int *exit_status);
  double (*get_disk_usage)(const char *path, double *used_percent, uint64_t *used, uint64_t *total);
};

records_seams_t default_records_seams();
records_seams_t &records_seams();

}  // namespace vb::records
