// Calls of the tag database's start-up into servers that later parts of the
// program provide: the OPC UA server, the north Modbus TCP server and tag
// persistence. Each is a hook that the owning library sets at start-up,
// before vantor_bridge_creat runs; until then the default does nothing and
// says so once in the log.
#pragma once

#include "settings/process.h"
#include "tagdb/tag.h"

namespace vb::tagdb {

struct runtime_seams {
  // Creates the OPC UA server; its record (ua_server_param), or nullptr.
  void *(*ua_server_init)(UA_BASE_DATA *base);
  // Starts the OPC UA server thread of that record; 0 on success.
  int (*ua_server_thread_start)(void *ua_server_param);
  // Creates the north Modbus TCP server; its handle (modbus_server_param), or nullptr.
  void *(*modbus_tcp_ser_init)(MODBUS_SERVER_BASE_PARAM *param);
  // Starts the north Modbus TCP server of the root; 0 on success.
  int (*modbus_tcp_ser_start)(vantor_bridge_t *var);
  // Opens the persistence store name, flushed every db_update_interval s; or
  // nullptr. The default is the tag database's own (tagdb/persistence.h).
  data_presistence_info *(*new_data_presistence)(const char *name, int db_update_interval);
  // Makes the north node map record (zeroed), owned by the north servers' library; or nullptr.
  northdev_t *(*north_node_map_new)(void);
};

// The hooks in force (the defaults until a library sets its own).
runtime_seams &seams();
// The defaults, for putting them back.
runtime_seams default_seams();

}  // namespace vb::tagdb
