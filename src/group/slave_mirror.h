// A group master's client of one slave controller (a member of kind
// eLC_TYPE_EMS): one thread per slave logs in to the slave's OPC UA server
// as "host", reads its device tree, group information, UI node list and
// device configuration through "ReadCfg", gives it its cabinet name through
// "WriteCfg" "lc_set_cabname" and, with data mirroring on, mirrors every
// device of the slave (but its own "EMS") as "<member no>.<device no>" in
// this controller's tag database, kept current by subscription.
//
// Threads. The record's thread is the only writer of its texts, devices and
// mirror tag values (the notifications run inside its client iterations).
// Other threads (the OPC UA server's "dev_tree" view, the group-information
// sync of the main loop, the cloud client) read through the getters, at any
// time, also while the thread reconnects:
// - texts are interned: every version of a text the slave ever sent is kept
//   for the life of the record (one copy per distinct text), and the record
//   only swaps which one is current under a small lock. A `const char *` a
//   getter returned therefore stays valid and unchanged for ever. Texts are
//   small and change rarely, so what is kept stays small;
// - mirror devices are device_t records of the tag database (they live for
//   the process and are reused by number at a reconnection; a device whose
//   class, sub-type or display name changed on the slave gets a new record
//   and the old one stays as it was). The set of devices in force is an
//   immutable snapshot swapped under the same lock;
// - the tag lists the getters hand out are interned as the texts are.
// The connection belongs to the thread; slave_ems_set_dev_group_info borrows
// it under the record's connection lock, between two client iterations.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "group/peer_client.h"
#include "settings/lc_list.h"
#include "tagdb/tag.h"

struct slave_ems_state;  // what the thread and the getters share (slave_mirror.cpp)

struct slave_ems_s {
  slave_ems_s();
  ~slave_ems_s();
  slave_ems_s(const slave_ems_s &) = delete;
  slave_ems_s &operator=(const slave_ems_s &) = delete;

  int en_data_sub = 0;  // 1: mirror devices and tags, subscribe; 0: texts and cabinet name only
  char url[64] = {};    // the slave's IPv4 address
  char no[32] = {};     // member number: thread name and prefix of every mirror number
  char name[20] = {};   // member name (19 characters): prefix of mirror display names
  std::unique_ptr<slave_ems_state> st;
};

// Ends the thread of every record (the orderly stop: before the tag
// database goes); the records stay, with their last texts.
void slave_ems_stop_all(void);

// ---- getters (any thread) ----
// The slave's texts as last read (dev_info with the member's group added),
// or NULL (also for a NULL record). They belong to the record and stay
// valid for its life; callers do not free them.
const char *slave_ems_get_dev_info(slave_ems_s *slave);
const char *slave_ems_get_dev_tree(slave_ems_s *slave);
const char *slave_ems_get_dev_group_info(slave_ems_s *slave);
const char *slave_ems_get_dev_node_sort(slave_ems_s *slave);
// How many times the record's thread has read the slave's texts (once per
// connection): a text read anew, even if equal to the one before, shows as
// a new count. 0 for a NULL record.
unsigned slave_ems_get_cfg_reads(slave_ems_s *slave);
// The mirror device numbered dev_no, or NULL.
device_t *slave_ems_get_dev(slave_ems_s *slave, const char *dev_no);
// One mirror device in force with its tag lists (valid for the record's
// life).
struct slave_ems_dev_view {
  device_t *dev;
  tag_t *const *ro;
  int ro_num;
  tag_t *const *rw;
  int rw_num;
  tag_t *const *sys;
  int sys_num;
};
// The mirror devices in force, in the slave's order (none for NULL).
std::vector<slave_ems_dev_view> slave_ems_get_devs(slave_ems_s *slave);
// That device's online state; 1 when no mirror device has the number.
int slave_ems_get_dev_oline(slave_ems_s *slave, const char *dev_no);
// The device's read-only / read-write mirror tags and their count in *num
// (num may be NULL); NULL and 0 when no mirror device has the number. The
// array stays valid for the record's life.
tag_t **slave_ems_get_ro_tags(slave_ems_s *slave, const char *dev_no, int *num);
tag_t **slave_ems_get_rw_tags(slave_ems_s *slave, const char *dev_no, int *num);
// "WriteCfg" "dev_group_info" with json_str over the record's connection:
// 0 when it got a reply (discarded), else -1.
int slave_ems_set_dev_group_info(slave_ems_s *slave, const char *json_str);

// ---- text helpers ----
// A tree of json_str in which every string member "no" (at any depth) is
// prefixed with "<no>." and every string member "name" with "<name>."; NULL
// (logged "cjSON parse faild") when it does not parse. The caller deletes it.
cJSON *string_to_json_and_add_prefix(const char *json_str, const char *no, const char *name);
// A new formatted text of the device configuration in which every device of
// every "dev_class" element with a string "type" and an array "devs" gets
// "group" = no; NULL when it does not parse or has no array "dev_class".
// The caller frees it (free).
char *add_group_to_devices(const char *json_str, const char *no);
// A new copy of the text after its first point (all of it without one);
// NULL for NULL. The caller frees it.
char *remove_slave_ems_no(const char *input);
// A new copy of no without the first "<tag_name>." in it (a plain copy when
// tag_name is empty or absent); NULL when either is NULL. The caller frees it.
char *remove_substring(const char *no, const char *tag_name);
// The tree on standard output, formatted or compact; errors on standard error.
void print_cjson(cJSON *json, int formatted);
// Frees len texts and the array; NULL accepted. 0.
int free_char_p_array(char **p, int len);

// ---- the thread's steps, on the record (the thread's alone; tests call
// them on a record whose thread is not running) ----
// Connects to "opc.tcp://<url>:<member port>" as "host"; 0 or -1. A slave
// without an address (0.0.0.0) or at this controller's own server gets no
// connection (said once).
int slave_ems_connect(slave_ems_s *slave);
// Reads "dev_tree", "dev_group_info" and "node_sort" (NULL when a reply is
// missing or empty).
void slave_ems_get_cfg(slave_ems_s *slave);
// Writes the cabinet name; 0, or -1 when no reply came (or no member entry).
int slave_ems_set_cfg(slave_ems_s *slave);
int slave_ems_set_lc_cabname(slave_ems_s *slave);
// The mirror devices from "node_sort" (then "dev_info" and the sub-types):
// 0, -2 no usable "node_sort", -4 out of memory.
int slave_ems_creat_dev(slave_ems_s *slave);
// The mirror tags of every mirror device: 0, -1 no "node_sort", -2 not an
// array.
int slave_ems_creat_dev_tag(slave_ems_s *slave);
// The mirror in the log (NOTICE).
void slave_ems_print(slave_ems_s *slave);
// One subscription and the items of every mirror device; 0 or -1.
int slave_ems_data_change_sub(slave_ems_s *slave);
// Ends the connection, forgets the devices in force and the texts. Mirror
// tags stay in the tag database with their last values.
void clean_slave_ems(slave_ems_s *slave);

// The notifications: an Int32 or a Double into the mirror tag (in the tag's
// own type); an Int32 into the mirror device's online state.
void handler_data_changed(slave_ems_s *slave, tag_t *tag, const vb::ua::DataValue &value);
void handler_online_changed(slave_ems_s *slave, device_t *dev, const vb::ua::DataValue &value);

namespace vb::group {

// Subscription items per CreateMonitoredItems request.
inline constexpr std::size_t kSlaveItemsPerRequest = 50;

// Asks the record's thread to stop and waits for it (it also ends on the
// process's stop request). For tests; the record stays usable.
void slave_ems_stop_for_test(slave_ems_s *slave);
// Stops the thread and frees the record. For tests.
void slave_ems_free_for_test(slave_ems_s *slave);
// For tests: "ReadCfg" par answered with text (nullptr: no answer) by the
// record itself, whatever its connection; the other names get none.
void slave_ems_answer_for_test(slave_ems_s *slave, const char *par, const char *text);

}  // namespace vb::group
