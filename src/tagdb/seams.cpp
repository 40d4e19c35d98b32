/*
 * Keeps the table of start-up hooks, which holds the defaults from the first use on. The table is
 * handed out by reference without a lock, so a library has to set its hooks before other threads
 * read them.
 */
#include "tagdb/seams.h"

#include <atomic>

#include "platform/log.h"
#include "tagdb/persistence.h"

namespace {

void *default_ua_server_init(UA_BASE_DATA *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "ua_server_init");
  return nullptr;
}

// Answers 0, so start-up goes on as if the thread had started.
int default_ua_server_thread_start(void *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "ua_server_thread_start");
  return 0;
}

void *default_modbus_tcp_ser_init(MODBUS_SERVER_BASE_PARAM *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "modbus_tcp_ser_init");
  return nullptr;
}

int default_modbus_tcp_ser_start(vantor_bridge_t *) {
  VB_NOT_BUILT_ONCE(EMS_LOG, "modbus_tcp_ser_start");
  return 0;
}

northdev_t *default_north_node_map_new() {
  VB_NOT_BUILT_ONCE(EMS_LOG, "north node map");
  return nullptr;
}

}  // namespace

namespace vb::tagdb {

runtime_seams default_seams() {
  // Filled by position, so the order must match the fields of runtime_seams.
  return runtime_seams{default_ua_server_init, default_ua_server_thread_start, default_modbus_tcp_ser_init,
                       default_modbus_tcp_ser_start, new_data_presistence, default_north_node_map_new};
}

runtime_seams &seams() {
  static runtime_seams s = default_seams();
  return s;
}

}  // namespace vb::tagdb
