// The runtime of the tag database: the root object's creation, the start of
// the channel threads and the dispatcher each of them runs.
//
// A channel thread hands its channel to the channel function of its
// protocol, and calls it again 3 s after it returns. After a negative
// result the online check of every device runs at once, and again for a
// device whose offline interval runs out during those 3 s. Protocol libraries
// register their channel function, with the steps their protocol needs
// around it, in the dispatch table; a channel whose protocol has none
// registered yet says so once and only waits (its devices still get the
// online check every 3 s).
//
// Every wait of a channel thread ends when the thread is asked to stop, so
// vantor_bridge_stop ends the runtime within a second. A channel function
// looks at channel_stop_token() and returns when it is stopped;
// sem_wait_time on a channel thread ends on the stop request by itself.
#pragma once

#include <stop_token>
#include <string>

#include "settings/process.h"
#include "tagdb/tag.h"

// A channel function: runs the channel's protocol until the transport has
// to be reopened (negative result) or the thread is stopped.
typedef int (*channel_fn)(channel_t *chan);

// What the dispatcher runs for one protocol type.
struct channel_protocol_t {
  channel_fn function = nullptr;  // the channel function
  // Runs before the channel function on every pass; its result is dropped
  // (the Modbus meter-sharing receiver, which decides itself whether the
  // channel holds shared meters).
  channel_fn before = nullptr;
  // Runs once per channel, after the channel function first returns; the
  // channel's some_sign goes from 0 to 1 before, so a failure is not retried
  // (the DL/T 645 receiver thread).
  channel_fn after_first = nullptr;
  // When set, picks the channel function of each pass instead of function
  // (the BMS binary-flow variants; see channel_transport_mentions).
  channel_fn (*select)(channel_t *chan) = nullptr;
};

// Registers (or, with an empty entry, removes) the steps of a protocol type.
// Registration is meant for start-up, before the channel threads run; the
// "EMS" and "LC" virtual channels are registered from the start.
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

// True when the channel's transport record begins with a text that holds
// needle (the BMS binary-flow record begins with its broker host text).
bool channel_transport_mentions(const channel_t *chan, const char *needle);

}  // namespace vb::tagdb
