// The board's port table: one program image runs on several controller
// boards with different numbers of serial, Ethernet, CAN and digital I/O
// ports. At start, before the device configuration is loaded, the port
// settings file "/app/config/port_config.json" is brought to the port counts
// of the board we run on (missing entries added with default settings,
// surplus ones removed from the end) and written back. Boards not in the
// table keep their file untouched.
#pragma once

#include <cjson/cJSON.h>

// One board and its port counts.
typedef struct board_port_list {
  char board_name[32];
  int uart_num;
  int lan_num;
  int wan_num;
  int can_num;
  int di_num;
  int do_num;
} board_port_list_t;

inline constexpr int BOARD_PORT_TABLE_COUNT = 2;
extern const board_port_list_t g_board_port_table[BOARD_PORT_TABLE_COUNT];

// Makes the default entry of one port (0-based index): a new object the
// caller owns.
typedef cJSON *(*create_default_port_attr_t)(int index);

// One port type during the adaptation.
typedef struct port_cfg {
  const char *type;                                   // section name: "uart", "lan", ...
  int expected_count;                                 // the board's count
  cJSON *json;                                        // the section's "attr" array, or NULL
  create_default_port_attr_t create_default_port_attr;
} port_cfg_t;

// Adapts "/app/config/port_config.json" to the board named by
// get_board_name() (at most 31 characters, matched exactly). Always 0; an
// unknown board is not an error.
int update_board_config(void);

// Adapts the file at port_config_file to the board row: reads and parses it,
// brings every present section ("uart", "lan", "wan", "can", "di", "do", in
// this order) to the row's count and writes the whole document back in the
// indented form, also when nothing changed. 0 when written; -1 when the file
// could not be read, is not JSON, has no "dev_cfg" object or could not be
// written (logged at ERR; the file stays as it was).
int update_board_port_config(const board_port_list_t *port_info, const char *port_config_file);

// Brings one "attr" array from file_port_count entries to port_num: appends
// the default entries of the missing indexes, deletes the surplus from the
// end. For "wan" a single entry is then named "wan", else the first entry
// "wan1". -1 when port_json is NULL (a missing array is not created), else 0.
int update_single_port_config(cJSON *port_json, int port_num, int file_port_count, const char *port_type,
                              create_default_port_attr_t create_default_port_attr);

// Default entries by 0-based port index.
cJSON *create_default_uart_attr(int index);
cJSON *create_default_lan_attr(int index);
cJSON *create_default_wan_attr(int index);
cJSON *create_default_can_attr(int index);
cJSON *create_default_di_attr(int index);
cJSON *create_default_do_attr(int index);
