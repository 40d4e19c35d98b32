// The controller's own digital inputs and outputs, polled like any Modbus
// device (coils, function code 1) through the template
// "/app/template/DIO_BRELOX_CFG_MODBUS.json". A port configuration
// ("dev_cfg"."di"/"do"."attr": "name", "disp_name", inputs also "ncno", 1 for
// a normally closed contact) names the points and sets the input reversal.
// Boards with a built-in template: "TARQVEX_RK3568", "TARQVEX_PX7200",
// "TARQVEX_RK3568_QMNP", "TARQVEX_BAU-K52-118" (DI1..DI16, DO1..DO6, NC1,
// NC2), "TARQVEX_RV340" (DI1..DI8, same outputs) and "TARQVEX_QDN4480"
// (DI0..DI19; LSD0, LSD1, HSD0..HSD3, DO0..DO7).
#pragma once

#include <cjson/cJSON.h>

inline constexpr const char DIO_TEMPLATE_NAME[] = "DIO_BRELOX_CFG_MODBUS.json";

// A new copy (malloc'd; the caller frees it) of the built-in template text
// of the running board (get_board_name), or NULL for a board without one.
char *get_dido_define_config(void);

// The coil address of a board point name (DI1..DI16 0x80..0x8F, DO1..DO6
// 0x05 down to 0x00, NC1 0x06, NC2 0x07; exact, case-sensitive), -1 for a
// name not in the table.
int get_dio_reg_addr_by_no(const char *no);

// Gives the points of this controller's template the display names (and the
// inputs their reversal from "ncno") of a port configuration; the template is
// the file under "/app/template" when it exists, else the board's built-in
// one, and is written back whole. Points the configuration names but the
// template lacks are not added. 0; -1 when root or its "dev_cfg" is missing,
// when there is neither a file nor a built-in template, when the template
// does not parse or when it cannot be written (ERR line).
int set_dido_common_config(cJSON *root);

// A new generated read point of one input element (the index is not used):
//   {"tag","name","desc":"","property":"realdata","history":"both",
//    "type":"int","offset":0,"scale":1,"prot":[1,"0x80","bool","A",0,1,ncno]}
// NULL when the element lacks a text "name" or "disp_name", or a number "ncno".
cJSON *creat_read_reg_item(cJSON *di_attr, int index);
// A new generated write point of one output element: the same first eight
// keys, "no_fetch":0 and "prot":[1,"0x05","bool","A"]. NULL when the element
// lacks a text "name" or "disp_name". A name not in the address table gets
// the address text "0xffffffff".
cJSON *creat_wriye_reg_item(cJSON *di_attr, int index);

// Writes a complete template for the port configuration to save_name (used
// as given): the base "info" and "poll_list", one read point per usable
// input element and one write point per usable output element, in order.
// 0; -1 when "dev_cfg" is missing (nothing written) or the file cannot be
// written (ERR line).
int port_cfg_2_dio_template(cJSON *port_cfg, const char *save_name);
