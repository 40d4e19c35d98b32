// The channel function of the "opcua" family: a group master's link to one
// member over OPC UA (a local controller's agent, or a slave controller
// running this program). One connection to the peer mirrors every tag of
// the channel's devices by subscription (and a full read once a minute),
// carries the writes queued on the channel, writes the master heartbeat
// "EmsHeartbeat" every second and keeps each device's online state from the
// peer's "Online" variables. It has no poll blocks, takes no bus lock and
// reconnects by itself; it returns only on the stop request (or -1 when
// the channel has no device).
//
// A tag is the peer's string node ns=1;s=<prefix>.<tag> (prefix: dev_no_map);
// an extension tag ns=1;s=<its key without the first part>. The set-up of
// the subscription probes and creates items in batches, and between two
// batches (and while it waits for nodes the peer has not made yet) the
// heartbeat, the online check and the queued writes keep their rhythm.
//
// Everything runs on the channel's thread; timers and waits run on the
// clock in force (the injected one in tests) and end on the stop request.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "group/peer_client.h"
#include "settings/lc_list.h"
#include "tagdb/tag.h"

// What the channel asks of one device: a node per tag, in the order
// extension tags, read-only, read-write, system tags.
struct channel_dev_ua_req {
  device_t *dev = nullptr;
  std::vector<vb::ua::ReadValueId> request;  // Value of each node
  std::vector<tag_t *> tags;                 // the tag of each node
  std::vector<int> tag_subscription_status;  // 1: monitored on this connection
  uint32_t subscriptionId = 0;
  vb::NodeId online_node_id;  // <prefix>.Online; null when the device has none
};
using channel_ua_reqs = std::vector<channel_dev_ua_req>;

namespace vb::group {

// Nodes per request of the set-up, the retries and the full read.
inline constexpr std::size_t kUaBatchNodes = 500;
// The whole set-up's wait for nodes the peer has not made yet, s.
inline constexpr int64_t kUaNodeWaitBudgetS = 20;

}  // namespace vb::group

// The channel function. -1 when the request table cannot be built;
// otherwise it returns (0) only when the channel thread is asked to stop.
int opcua_channel(channel_t *channel);

// The request table, one entry per device in the channel's order; empty
// with *ret -1 when the channel has no device, -2 when it cannot be
// allocated; else *ret is the number of entries.
channel_ua_reqs new_dev_re_req(channel_t *channel, int *ret);
// The peer prefix of a device: "LC" (user_def "is_lc=1;"), "EMS"
// ("is_ems=1;"), for "is_lc_dev=1;" the part of the number after its first
// point (the whole number when that is empty), else the number.
const char *dev_no_map(device_t *dev);

// One subscription for the connection and a data-change item per node,
// nodes awaited within the budget; between batches between() runs (it may
// be empty). 0, or -1 when the subscription cannot be made.
int creat_data_change_sub(UA_Client *client, channel_t *channel, channel_ua_reqs &req,
                          const std::function<void()> &between);
// 1 when the node's NodeClass can be read, else 0.
int ua_node_already_exist(UA_Client *client, const vb::NodeId &node_id);
// The data change of tag's item: an Int32 or a finite Double goes into
// the tag; anything else is dropped (logged once per tag).
void handler_data_changed(channel_t *channel, tag_t *tag, const vb::ua::DataValue &value);
// Items again for every node without one on this connection.
void retry_failed_subscriptions(UA_Client *client, channel_t *channel, channel_ua_reqs &req);
// A non-zero Int32 "Online" refreshes the device; otherwise its online
// state is checked against its offline interval. 0.
int check_lc_device_online(UA_Client *client, channel_ua_reqs &req);
// Every value of every online device read and stored again. 0.
int lcua_full_read(UA_Client *client, channel_t *channel, channel_ua_reqs &req);
// Serves the queued writes, waiting time_out ms for the first: 0 served
// (or none came), -1 posted but the queue was empty, -3 a write refused.
int lcua_channel_check_write(UA_Client *client, channel_t *channel, int time_out);
// The tag's write cache to its peer node: an Int32 for an integer tag, a
// Double for any other. 0, -2 when the peer refuses it, -4 (nothing sent)
// for a Double that is no finite number.
int lcua_write_node(UA_Client *client, tag_t *tag);
// "EmsHeartbeat" = 255 for a disabled member, else 1. 0, or -2.
int lcua_report_heartbeat(UA_Client *client, const lc_it *lc_ptr);
// The member the channel serves: its first device of a class containing
// "LC" whose number is a member's. Null when none.
std::shared_ptr<const lc_it> channel_contain_lc(channel_t *channel);

namespace vb::group {

// This controller's own OPC UA server: a loopback or own interface address
// (IPv4 text) on the server's own port. A member there gets no connection.
bool own_server(const char *host, uint16_t port);

// For tests: what the channels said once (a peer's wrong types, values that
// are no number, refused members) forgotten, as at the process start.
void opcua_channel_reset_for_test();

}  // namespace vb::group
