// A master keeps a few settings of its members in line with its own and
// collects a few facts from them: the system language of the local
// controllers, the master/slave variant of the slave controllers, the
// group's device tree ("/app/config/dev_group_info.json") and each slave's
// part of it pushed to that slave, and the slaves' remote-access addresses
// and alarm counts for the web UI.
//
// Every member exchange is a short OPC UA connection that an unreachable
// member holds for its connect time-out, so none runs on the main loop:
// the main loop's calls (check_lc_lang, check_lc_ms_mode,
// get_slave_frpcaddr_by_ua, flush_dev_group_info_file, check_lc_group_info,
// check_and_sync_lc_template, check_and_sync_lc_ext; group.h) only hand the
// pass to the worker "group_sync", which runs the passes handed to it in
// that order; a pass handed over again while it waits to run runs once.
// ems_stop ends the worker (group_sync_stop).
#pragma once

#include <string>

#include "group/group.h"

struct cJSON;

// The device tree of this controller with each member's tree added: a new
// malloc'd text the caller frees, or nullptr when this controller's own
// device configuration has no tree.
char *get_all_dev_tree(void);

// What the System object's configuration methods read of the group (the
// entries of cfg_seams(), group.h): the slaves' remote-access addresses
// (the caller's copy of the table, valid until its next call on this
// thread, and its row count), the member list with the cabinet name and
// those addresses added, the slaves' alarm counts.
const slave_lc_frpcaddr_t *get_lc_list_frpcaddr(void);
int get_lc_list_frpcaddr_count(void);
void add_frpcaddr_info_to_lc_list(char *text, int size);
char *make_slave_alarm_info_json(void);

namespace vb::group {

enum group_sync_job : unsigned {
  kSyncLang = 1u << 0,
  kSyncFrpcAddr = 1u << 1,
  kSyncMsMode = 1u << 2,
  kSyncDevGroupFile = 1u << 3,
  kSyncGroupInfo = 1u << 4,
  kSyncTemplate = 1u << 5,
  kSyncExt = 1u << 6,
};

// Hands passes to the worker (started on the first call).
void group_sync_post(unsigned jobs);
// Ends the worker once the pass it runs is done; nothing when none runs.
void group_sync_stop();

// The passes themselves, as the worker runs them (tests call them directly).
// Language of the local controllers: -1 "/etc/default/locale" unreadable.
int sync_lc_lang();
// Master/slave variant of the slave controllers (nothing on a slave).
int sync_lc_ms_mode();
// The group's device tree with its groups into the device-group file
// (written only when its text changes): -1 no device tree, -2 no grouping.
int sync_dev_group_info_file();
// Each slave's part of the device-group file pushed to the slave when it
// differs from what the slave runs with: -1 out of memory, -2 file
// unreadable, -3 not JSON.
int sync_lc_group_info();
// The slaves' remote-access addresses: the number of rows of the table.
int sync_slave_frpcaddr();

// get_all_dev_tree as a tree the caller deletes (nullptr as there).
cJSON *get_all_dev_tree_json();

// Device grouping of a device tree text, replaced in place by the new tree
// (unformatted): from the grouping file (a device of a group gets its
// name, a sub-device also "parent"; the others their member's number): 0;
// -1 file unreadable, -2 file not JSON, -3 tree not JSON, -4 no "dev_tree"
// array, -5 cannot print.
int bau_mode_add_group_to_dev_tree(std::string &text, const char *grouping_file);
// Without a grouping file: every device of a member entry gets "group" =
// the member's number. 0; -1 no text, -2 not JSON, -3 no "dev_tree" array,
// -4 cannot print.
int add_group_to_dev_tree(std::string &text);

struct group_match_t {
  bool found = false;
  bool sub_device = false;
  std::string group, mp, no;  // group name; member and device number (the holder's for a sub-device)
};
// The group of device no of member host in the grouping array groups.
group_match_t find_group_for_no(const cJSON *groups, const char *no, const char *host);
// {"dev_tree": ...} of the last top-level entry of tree numbered no, as an
// unformatted text; "" when there is none.
std::string find_lc_ems_dev_group_cfg_info_by_no(const cJSON *tree, const char *no);

// For tests: the done flags, the locale text, the slaves' texts and the
// address table as before the first pass; the worker stopped.
void group_sync_reset_for_test();

}  // namespace vb::group
