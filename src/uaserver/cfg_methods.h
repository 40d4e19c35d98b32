// The configuration methods of the "System" object: "ReadCfg", "WriteCfg",
// "WriteAnyCfg", "template_get" and "template_set", and the file
// dispatcher that "WriteCfg" and the time-of-use method share.
//
// Handlers follow the contract of ua_methods.h; each always gives one
// result. The names, the order in which they are tried and the reply texts
// are what the web UI and the other controllers of a group parse.
#pragma once

#include <cjson/cJSON.h>

#include "common/ua_types.h"

struct brelox_buff;

// ---- WriteCfg ------------------------------------------------------------------------------------

// The WriteCfg dispatcher: parses pdata (comments allowed) and writes it
// where the first key that name contains says. 0 when a key matched and
// its branch did its work; -1 when pdata is not JSON; -2 when no key
// matched; SAVE_CFG_WRITE_FAILED when the matching branch could not print
// or write its file (the file keeps its old content).
inline constexpr int SAVE_CFG_WRITE_FAILED = -3;
int save_ems_string_to_file(const char *name, const char *pdata);

// "WriteCfg" (inputs name, content): "ok" and event 70206 when the
// dispatcher took it; the write error, or the error reply with the names.
int ua_cbset(function_data *input, int input_num, function_data *output, int *output_num);

// The device configuration: the whole tree into "/app/config/device_config.json"
// while master/slave mode is off (en_lc 0); else this controller's own part
// there and the local-controllers' part into "/app/config/lc/device_config.json"
// and "/app/config/lc_devs/LC/device_config.json". 0 or SAVE_CFG_WRITE_FAILED.
int save_device_cfg(cJSON *root);
// Splits a device configuration: every "dev_class" object entry appears in
// both parts, in order, with its "type" ("" when it is no text) and the
// devices whose "no" holds an own-device pattern (ems_root) or not
// (lc_root); a root without "dev_class" gives two empty arrays. 0, or -1
// for a missing out-pointer or out of memory. The caller frees both.
int split_dev_cfg(cJSON *root, cJSON **ems_root, cJSON **lc_root);
// 1 when the device number holds one of "PV", "LOAD", "DG", "TOTAL_PV",
// "GRID", "TRAS_LV" (this controller's own meters and sources), else 0.
int is_ems_dev(const char *type);
// Gives every "vlc" member of a member-list text without an "ipaddr" text
// the address of the interface of option -n; when anything changed the text
// (malloc'd, replaced and freed here) becomes the compact print. 0, -1 no
// text, -2 not JSON, -3 "devices" no array (the text kept).
int check_ip_nonnull(char **string);
// {"no", "disable"}: the member's disabled flag in memory and in
// "/app/config/ems_lc_list.json" (written formatted); 0, -1 when the file
// cannot be read, does not parse or has no "devices" array (unchanged),
// SAVE_CFG_WRITE_FAILED when it cannot be printed or written.
int update_lc_enble_status(cJSON *root);

// ---- WriteAnyCfg -----------------------------------------------------------------------------------

// "WriteAnyCfg" (inputs name = an absolute path, content): writes the file
// when its real place lies under "/app/config", "/app/template" or
// "/app/adapter" (see cfg_methods.cpp for the judgement). While admin has
// the factory password the call is refused and nothing is written.
int ua_cbsetgen(function_data *input, int input_num, function_data *output, int *output_num);

// ---- ReadCfg -------------------------------------------------------------------------------------

// "ReadCfg" (input name): the file or view of that name, "{}", "" or the
// error reply (the names that hold cloud credentials need the operator
// role; a viewer's call is refused BadUserAccessDenied).
int ua_cbget(function_data *input, int input_num, function_data *output, int *output_num);
// 0 when the input's bytes are exactly str, else non-zero.
int function_data_cmp_string(const function_data *input, const char *str);
// Appends the whole file to buf, or "{}" when it is missing or empty.
void strcatfileinfo(const char *path, brelox_buff *buf);
// The views of ReadCfg: new malloc'd texts the caller frees, or nullptr.
char *get_device_cfg(void);
char *get_4g_status(void);
char *get_dev_tree_and_group_cfg(void);
char *get_all_dev_group_info(void);
char *get_group_2_lc(void);
char *get_whole_subdomain(void);
// The text after pattern on the first line of path holding it, at most
// len - 1 characters, into buf; 0, or -1 (file, pattern too long, none).
int getval_in_file(const char *pattern, char *buf, int len, const char *path);

// ---- templates -------------------------------------------------------------------------------------

// "template_get" (language, name) and "template_set" (language, name,
// JSON) on "/app/global/template/<language>/<name>".
int template_get(function_data *input, int input_num, function_data *output, int *output_num);
int template_set(function_data *input, int input_num, function_data *output, int *output_num);
// Non-zero when the pair may not be used in a path: missing or empty, or
// holding "..", "/" or "\".
int template_path_invalid(const char *language, const char *name);
// One result: the compact print of result, or {"result":"error"} when
// there is none or it cannot be printed.
void ua_fill_cjson_result(function_data *output, int *output_num, const cJSON *result);
