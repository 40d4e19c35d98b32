// The north Modbus TCP server: every unit of
// "/app/config/north/modbustcp_north_map.json" is one slave with its own
// four tables. A read refreshes its unit's image from the tags; writes
// (function codes 5, 6 and 16) become tag writes while the north control
// switch names this interface (1), and a multi-register write into the
// plan range of the "EMS" unit saves the Modbus plan.
//
// Choices:
// - Values are decoded only from a request whose length, byte count and
//   quantity (1 to 123) agree, and a write is applied only when the request
//   is one the library answers without an exception (an address inside the
//   unit's tables, a coil value of 0xFF00 or 0x0000); anything else changes
//   no tag and gets the library's exception.
// - A row whose coefficient is 0 or not a finite number is refused at load;
//   a written float that is not a finite number changes no tag.
// - The plan write is taken only on the "EMS" unit (the unit of "EMS."
//   rows) and only when a pair was applied.
// - A transient accept error is logged and the loop goes on.
// - Masters: "VANTOR_MODBUS_TCP_ALLOW" (addresses separated by commas or
//   blanks) lists the masters allowed; empty (the default) serves every
//   peer. "VANTOR_MODBUS_TCP_PORT" is the port (502; "0" a free one).
// - Four-byte values are big-endian, high word first, whatever the row's
//   four-byte order; "BA" is not swapped (as the export documents).
//
// Threads: one thread "modbus_tcp_ser" serves every client in turn (a
// select loop woken by the stop request); its idle housekeeping runs on the
// injected clock. Tag values are read without locks, writes queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/enums.h"
#include "modbus/modbus.h"
#include "platform/worker.h"
#include "settings/process.h"
#include "tagdb/tag.h"

struct point_info_t {
  char name[64] = {};  // the tag key
  uint16_t addr = 0;
  uint8_t function_code = 0;  // 1 coil, 2 discrete input, 3 holding, 4 input register
  DATA_TYPE data_type = TYPE_BOOL;
  DATA_ORDER data_order = ORDER_A;
  float coefficient = 1.0f;
  tag_t *tag = nullptr;  // found by name (again at each refresh until found)
};

struct addr_map_t {
  uint16_t modaddr = 0;
  uint16_t start_bits = 0, nb_bits = 0, start_input_bits = 0, nb_input_bits = 0;
  uint16_t start_registers = 0, nb_registers = 0, start_input_registers = 0, nb_input_registers = 0;
  std::vector<point_info_t> point_info_list;
  bool ems = false;  // a unit of "EMS." rows
  vb::modbus::MappingPtr mb_mapping;
};

struct client_connection_t {
  int socket_fd = -1;
  uint64_t last_activity_time = 0;  // monotonic seconds
};

struct modbus_tcp_ser_t {
  uint16_t server_port = 0;  // 0: 502
  std::vector<addr_map_t> addr_map;
  int addrmapcnt = 0;
  std::list<client_connection_t> client_list;
  int max_idle_time = 60;
  int heartbeat_interval = 10;
  std::vector<std::string> allowed;
  vb::NamedWorker thread;
  vantor_bridge_t *var = nullptr;
  std::atomic<int> bound_port{0};  // the port listened on, once listening
  int wake_fd = -1;    // an eventfd the stop request writes
};

struct MODBUS_SERVER_PARAM {
  MODBUS_SERVER_BASE_PARAM modbus_ser_base_data;
  modbus_tcp_ser_t *modbus_tcp_ser = nullptr;
  int control = 0;
};

// The handle for the tag database, or nullptr for a null param (logged).
void *modbus_tcp_ser_init(MODBUS_SERVER_BASE_PARAM *param);
// Loads the map and starts the thread: 0, -1.
int modbus_tcp_ser_start(vantor_bridge_t *var);
// Ends the thread, closes the sockets and frees the images: 0, -1 without
// a server.
int modbus_tcp_ser_stop(void);

// The map: 0, or -1 (a NULL path), -2 (the file cannot be read).
int load_tag_addr_map_file(const char *path, int parse_port);
// Parses a map text into the server state in force.
int parse_addr_map(const char *text, int parse_port);
// The unit a request is answered from, after its write (if any) is applied;
// nullptr: no answer.
addr_map_t *modbus_setdata(vantor_bridge_t *var, const uint8_t *pdata, int len);
// The register image of every unit (the thread makes them before it
// listens): false when one cannot be made (none kept then).
bool modbus_tcp_ser_alloc_images(modbus_tcp_ser_t *st);
// Refreshes a unit's image from the tags.
void flush_data(vantor_bridge_t *var, addr_map_t *unit);

// The server state in force (nullptr before init and after stop), and the
// port it listens on (0 before it does). For tests.
modbus_tcp_ser_t *modbus_tcp_ser_state(void);
int modbus_tcp_ser_port(void);
