// The runtime of the tag database: the root object's creation, the start of
// the channel threads and the dispatcher each of them runs, and the registry
// of the protocol families.
//
// A protocol family is one library's table for the protocol types it
// serves: how a template point and a poll entry become the family's
// records (and back into JSON for the template check), how a device's
// address record and a channel's transport record are made, how a tag finds
// its poll block and a block its tags, the channel function with its steps,
// and the built-in device adapters it owns. Each library registers its
// families at start-up, before the device configuration loads; the tag
// database keeps the registry and never names a family. A type with no
// family registered is an unsupported protocol: its devices are refused.
//
// A channel thread hands its channel to the channel function of its
// protocol, and calls it again 3 s after it returns. After a negative
// result the online check of every device runs at once, and again for a
// device whose offline interval runs out during those 3 s. A channel whose
// protocol has no channel function registered yet says so once and only
// waits (its devices still get the online check every 3 s).
//
// Every wait of a channel thread ends when the thread is asked to stop, so
// vantor_bridge_stop ends the runtime within a second. A channel function
// looks at channel_stop_token() and returns when it is stopped;
// sem_wait_time on a channel thread ends on the stop request by itself.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "settings/process.h"
#include "tagdb/tag.h"

// A channel function: runs the channel's protocol until the transport has
// to be reopened (negative result) or the thread is stopped.
typedef int (*channel_fn)(channel_t *chan);

// How the dispatcher reads what the channel function returned.
enum class after_return_t : int {
  result,        // a negative result is followed by the online check
  never_check,   // never followed by the online check (the protocol keeps it itself)
  always_check,  // not looked at: always followed by the online check
};

// What the dispatcher runs for one protocol type.
struct channel_protocol_t {
  channel_fn function = nullptr;  // the channel function
  // Runs before the channel function on every pass; its result is dropped
  // (a step that decides itself whether the channel needs it).
  channel_fn before = nullptr;
  // Runs once per channel, after the channel function first returns; the
  // channel's some_sign goes from 0 to 1 before, so a failure is not retried
  // (such as starting a receiver thread of the channel).
  channel_fn after_first = nullptr;
  // When set, picks the channel function of each pass instead of function
  // (variants of one protocol told apart by the channel's transport; see
  // channel_transport_mentions).
  channel_fn (*select)(channel_t *chan) = nullptr;
  after_return_t after_return = after_return_t::result;
};

struct template_t;
struct device_adapter;

namespace vb::tagdb {

// The outcome of building a protocol record from a "prot" array: fits
// false when the array does not fit the protocol (nothing was kept);
// rec is the record, NULL when the protocol has none or memory ran out.
struct rule_result {
  bool fits = true;
  std::shared_ptr<void> rec;
};

}  // namespace vb::tagdb

// One protocol family. Every operation may be left empty; what an empty
// one means is said at each.
struct protocol_family {
  const char *name = nullptr;           // for log lines
  std::vector<protocol_type_t> types{};  // the protocol types it serves

  // ---- the template ----
  // The rule of point number idx (from 0) of the read (write false) or
  // write section. Empty: points have no rule.
  vb::tagdb::rule_result (*point_rule)(cJSON *prot, const device_t *dev, int prot_type, bool write,
                                       int idx) = nullptr;
  // The poll record of poll entry number idx; settings are the template's
  // protocol settings (or NULL). Empty: every entry is refused with
  // "unspported type of protocol".
  vb::tagdb::rule_result (*poll_record)(cJSON *prot, const device_t *dev, int prot_type, const void *settings,
                                        int idx) = nullptr;
  // The protocol settings of "info"."user_def" (present). Empty: none.
  std::shared_ptr<void> (*settings)(cJSON *user_def, const device_t *dev, int prot_type) = nullptr;
  // The records as JSON for the template check tool: a point's rule, a
  // poll record and the settings (members added to the template's object).
  // Empty: an empty object (a NULL record is null without asking).
  cJSON *(*point_json)(const void *rule, int prot_type, bool write) = nullptr;
  cJSON *(*poll_json)(const void *rec, int prot_type) = nullptr;
  void (*settings_json)(cJSON *out, const void *settings, int prot_type) = nullptr;

  // ---- devices and channels ----
  // Makes the device's address record from its "addr" text (NULL when not
  // given) into proto_ptr and proto_hold; false refuses the device (the
  // family logs why). Empty: the device has no address record.
  bool (*device_address)(device_t *dev, const char *addr) = nullptr;
  // The channel's transport record from its name and type, NULL when the
  // channel cannot be made (logged). Empty: no channel can be made.
  std::shared_ptr<void> (*channel_transport)(const channel_t *chan) = nullptr;
  // Whether the channel's transport record (made by channel_transport)
  // names needle in its address. Empty: never.
  bool (*transport_mentions)(const void *transport, const char *needle) = nullptr;

  // ---- tags and poll blocks ----
  // Tags of these types belong to no poll block (block 0 of the interval
  // list, without a search).
  bool blockless = false;
  // Whether the poll record block carries the point rule rule. Empty: none.
  bool (*block_matches)(const void *block, const void *rule, bool readonly) = nullptr;
  // Gives the channel's poll blocks the lists of tags they carry, once at
  // start-up after every device is built. Empty: nothing to do.
  int (*bind_blocks)(channel_t *chan) = nullptr;

  // ---- the runtime ----
  channel_protocol_t channel{};             // the channel function with its steps
  std::vector<device_adapter *> adapters{};  // the built-in device adapters it owns
};

// Registers the family for each of its types, replacing what those types
// had (family and channel steps). The table must live as long as the
// process (a static table of the library that speaks the protocol).
// Registration is meant for start-up, before the device configuration
// loads and the channel threads run; the "EMS" and "LC" virtual channels
// are registered from the start.
void tagdb_register_protocol_family(const protocol_family *family);
// The family serving type, or NULL (none registered, or out of range).
const protocol_family *tagdb_protocol_family(int type);
// Every registered family once, in the order of the lowest type each serves.
std::vector<const protocol_family *> tagdb_protocol_families();

// Replaces (or, with an empty entry, removes) the channel steps of one
// protocol type, its family staying as it is.
void tagdb_register_channel_protocol(protocol_type_t type, const channel_protocol_t &entry);
void tagdb_register_channel_function(protocol_type_t type, channel_fn function, channel_fn before = nullptr,
                                     channel_fn after_first = nullptr);
// The entry of a protocol type (empty when none or out of range).
channel_protocol_t tagdb_channel_protocol(protocol_type_t type);

// Body of a channel thread: runs until stop is requested.
void prot_transf_loop(std::stop_token stop, channel_t *chan);

// Creates the root object and the servers the parameters enable; the root,
// which is also the global root, or NULL.
vantor_bridge_t *vantor_bridge_creat(vantor_bridge_param_t *param);
// Starts the runtime: OPC UA server thread, north enables, channel threads,
// north Modbus TCP server. 0.
int vantor_bridge_schedule(vantor_bridge_t *var);
// Asks every channel thread to stop and waits for each to end.
void vantor_bridge_stop(vantor_bridge_t *var);
// Marks the tags whose queued writes coalesce: those named in
// "/app/config/write_type_cfg.json" and the PCS set-point tags. 0.
int set_write_tag_write_type(vantor_bridge_t *var);
// Hands the block's sample_rate to the database, creates the root from attr
// (built-in parameters when attr is NULL) and stores it in device_layer_ptr.
// -1 when var is NULL (or the root cannot be made), else 0.
int data_collect_init(pcs_ctrl_var_t *var, vantor_bridge_param_t *attr);

// Which north interface may control the system; -1 until the north
// configuration names one.
int get_north_control(void);
void set_north_control(int value);

namespace vb::tagdb {

// The thread name of a channel: the name itself when it has at most 15
// characters, else its first 7, "..." and its last 5.
std::string channel_thread_name(const char *channel);
// Starts the channel's thread (a running one is left alone) and names it;
// 0, or -1 when the thread cannot be created (logged).
int start_channel_thread(channel_t *chan);
// Asks the channel's thread to stop and waits for it.
void stop_channel_thread(channel_t *chan);
// Reads the north enables from "/app/config/north/mqtt_north_cfg.json" into
// the root and north_control; 0, or -1 when the file is unusable (both
// enables are then 0).
int load_north_enables(vantor_bridge_t *var);

// The stop token of the calling channel thread; on any other thread a token
// that never stops.
std::stop_token channel_stop_token();
// Stopped from vantor_bridge_stop until a channel thread starts again.
std::stop_token process_stop_token();
bool process_stopping();
// Makes a stopped runtime a running one again. For tests only: the stop is
// process-wide.
void process_stop_reset_for_test();

// True when the family of the channel's protocol finds needle in the
// address of the channel's transport record; false without a record, a
// family or its answer.
bool channel_transport_mentions(const channel_t *chan, const char *needle);

}  // namespace vb::tagdb
