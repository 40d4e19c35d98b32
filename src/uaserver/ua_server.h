// The controller's OPC UA server: its record, start, thread and stop, and
// what the device address space, the tag bridge and the value nodes of the
// other files of this library share.
//
// Threading. The server is built during start-up (one thread, no lock
// needed), then "UAServerthread" runs it; from then on every other thread
// that touches it holds `lock()` of the stack server (the value writers and
// readers take it themselves).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/ua_types.h"
#include "opcua/ua_server.h"
#include "settings/process.h"
#include "tagdb/tag.h"

namespace vb::uaserver {
class TagHistoryStore;
}

// The server's runtime record: one, made by ua_server_init and kept by the
// tag database's root as ua_server_param for the life of the process.
struct UA_SERVER_PARAM {
  std::unique_ptr<vb::ua::Server> ua_server;
  // History recorded and served: the store behind the server's history
  // (set with vb::uaserver::use_history_store), and whether there is one.
  std::shared_ptr<vb::uaserver::TagHistoryStore> history_store;
  bool isUAHasHistoryData = false;
  // Events (filled by the event builder).
  int alarm_info_num = 0;
  UA_NodeId outId;
  UA_NodeId eventType;
  // The server's copy of its start parameters.
  UA_BASE_DATA user_data;
};

// The record made by ua_server_init, or nullptr before (or without) one.
UA_SERVER_PARAM *get_ua_server_param();

// Creates the server from the start parameters (nullptr: all zero); the
// record, or nullptr when it cannot be made (logged; the process is asked
// to end with status 0 when the certificate or key is missing).
void *ua_server_init(UA_BASE_DATA *base);
// Starts "UAServerthread" on the record; 0, -1 for a record without server.
int ua_server_thread_start(void *ua_server_param);
// Stops the server loop and joins the thread (bounded), without ending the
// process; nothing for a record that never started.
void ua_server_thread_stop(void *ua_server_param);

namespace vb::uaserver {

// Sets the tag database's device address-space hooks (vb::tagdb::ua_seams())
// to this library's builders; start-up calls it before the device
// configuration is loaded.
void install_ua_seams();

}  // namespace vb::uaserver
