/*
 * Runs one channel to a peer's OPC UA server: it maps the channel's tags to nodes, connects, and
 * starts again after each lost connection until a stop is requested. Peer values arrive through a
 * subscription and a full read every minute, while queued writes and a heartbeat go the other way.
 * The request list is built once and reused by each connection; its vectors of nodes, tags and
 * subscription statuses share one index, so they must grow together. "Online" is handled apart:
 * the online check alone decides it, and the ordinary value path drops it. The long set-up calls
 * back between batches so that writes, heartbeat and online check go on meanwhile.
 */
#include "group/opcua_channel.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "common/ua_types.h"
#include "opcua/ua_status.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/ua_accounts.h"
#include "tagdb/channel.h"
#include "tagdb/dispatch.h"
#include "tagdb/ext_tags.h"
#include "tagdb/family_support.h"
#include "tagdb/online.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

namespace ua = vb::ua;

namespace {

constexpr const char *kChanCfg = "/app/config/opcua_chan_cfg.json";
constexpr std::size_t kNodeNameMax = 95;
// These are intervals in milliseconds, compared with clock_get_ms().
constexpr int64_t kHeartbeatMs = 1000;
constexpr int64_t kRetryMs = 10000;
constexpr int64_t kFullReadMs = 60000;
constexpr int kLoopWaitMs = 50;
constexpr int kMaxFailedIterations = 4;  // one more ends the connection

// What is said once per key.
vb::KeyedEpisodes g_said;

// A null text contains nothing, so callers can pass optional fields unchecked.
bool has(const char *text, const char *needle) { return text != nullptr && std::strstr(text, needle) != nullptr; }

// The name of a tag's node on the peer.
std::string peer_name(tag_t *tag) {
  std::string n;
  // A device tag loses the part before its first point: "M1.SOC" becomes "SOC". Other tags get the
  // mapped device name in front: tag "Power" of device "M1.PCS" marked "is_lc_dev=1;" becomes
  // "PCS.Power".
  if (is_dev_tag(tag) != 0) {
    const char *key = tag->dev_tag_name != nullptr ? tag->dev_tag_name : "";
    const char *dot = std::strchr(key, '.');
    n = dot != nullptr ? dot + 1 : key;
  } else {
    n = std::string(dev_no_map(tag->dev_ptr)) + "." + (tag->name != nullptr ? tag->name : "");
  }
  // Reads, subscriptions and writes all build their names here, so a cut name stays the same for
  // each of them. Two names that differ only after 95 characters would mean the same node.
  if (n.size() > kNodeNameMax) n.resize(kNodeNameMax);
  return n;
}

// The peer's nodes are addressed by string identifiers in namespace 1.
vb::NodeId peer_node(const std::string &name) { return vb::NodeId::string(1, name); }

// Serves log lines and the keys of g_said; the bare name stands in when the tag has no full one.
const char *full_name(const tag_t *tag) {
  return tag->dev_tag_name != nullptr && tag->dev_tag_name[0] != '\0' ? tag->dev_tag_name : tag->name;
}

enum class peer_value { ok, wrong_type, not_a_number };

// An Int32 or a Double of a value as the tag interface takes it: any other
// type (and no value) is none, and a Double that is no finite number is no
// measurement.
peer_value tag_value_of(const ua::DataValue &dv, tag_value_t &out) {
  out = {};
  // Only a bad status rejects a value; an uncertain one still passes.
  if (!dv.value || dv.value->is_array() || (dv.status && dv.status->is_bad())) return peer_value::wrong_type;
  if (const auto *i = dv.value->values<int32_t>(); i != nullptr && i->size() == 1) {
    out.type = 0;
    out.value.to_int = i->front();
    return peer_value::ok;
  }
  if (const auto *d = dv.value->values<double>(); d != nullptr && d->size() == 1) {
    // Reported apart from a wrong type so that the log can tell a broken measurement from a
    // wrongly declared node.
    if (!std::isfinite(d->front())) return peer_value::not_a_number;
    out.type = 1;
    out.value.to_float = d->front();
    return peer_value::ok;
  }
  return peer_value::wrong_type;
}

// The device's "Online" is the online check's alone: a peer's 0 takes the
// device off line only once its offline interval has passed.
bool is_online_tag(const tag_t *tag) {
  // The tag is recognised by its place among the system tags, not by its name; the size test
  // guards devices with a shorter list.
  const device_t *dev = tag->dev_ptr;
  return dev != nullptr && dev->sys_info_tags.size() > SYS_TAG_ONLINE && dev->sys_info_tags[SYS_TAG_ONLINE] == tag;
}

void store(channel_t *chan, tag_t *tag, const tag_value_t &v, uint64_t now) {
  // Every peer value, whether from the subscription or the full read, comes through here, so this
  // one test keeps "Online" out of both paths.
  if (is_online_tag(tag)) return;
  proto_set_tag_no_scale_offset(tag, v, now);
  const char *dev = tag->dev_ptr != nullptr ? tag->dev_ptr->no : "";
  if (v.type == 0)
    PROTO_LOG(LOG_NOTICE, "%s.%s.%s changed, value:%ld", chan->channel, dev, tag->name, static_cast<long>(v.value.to_int));
  else
    PROTO_LOG(LOG_NOTICE, "%s.%s.%s changed, value:%f", chan->channel, dev, tag->name, v.value.to_float);
}

// Result k of a read made from this slice belongs to position from + k of the entry; callers rely
// on that order.
std::vector<ua::ReadValueId> slice(const std::vector<ua::ReadValueId> &nodes, std::size_t from, std::size_t to,
                                   ua::AttributeId attribute) {
  std::vector<ua::ReadValueId> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    ua::ReadValueId r;
    r.node_id = nodes[i].node_id;
    r.attribute_id = static_cast<uint32_t>(attribute);
    out.push_back(std::move(r));
  }
  return out;
}

bool connected(UA_Client *client) { return client->connection_status() == ua::status::Good; }


// Why the channel gets no connection at all ("" when it gets one).
std::string refusal(const channel_t *chan, const lc_it *member) {
  // The channel text is "host:port". The own-server test applies only to a member of type
  // eLC_TYPE_EMS; other channels may point at this machine.
  const vb::tagdb::host_port hp = vb::tagdb::split_host_port(chan->channel);
  if (hp.host == "0.0.0.0") return "the member has no address";
  if (member != nullptr && member->type == eLC_TYPE_EMS && vb::group::own_server(hp.host.c_str(), hp.port))
    return "it is this controller's own server";
  return std::string();
}

// Used while there is no connection, so that devices still go off line when their interval runs
// out.
void check_all_offline(channel_ua_reqs &req) {
  for (channel_dev_ua_req &e : req) check_online_state(e.dev);
}

// One connection: its timers, the rhythm kept during the set-up, the loop.
class Session {
 public:
  Session(UA_Client *client, channel_t *chan, channel_ua_reqs &req, std::string member_no, std::stop_token stop)
      : client_(client), chan_(chan), req_(req), member_no_(std::move(member_no)), stop_(std::move(stop)) {}

  void run() {
    // Waiting for nodes can take long, so the set-up gets keep_rhythm to call between its steps;
    // without it the heartbeat would pause until all batches are done.
    creat_data_change_sub(client_, chan_, req_, [this] { keep_rhythm(); });
    // Must come before the first full read, which skips devices that are off line.
    check_lc_device_online(client_, req_);
    // Zero makes each timer due in the first pass, provided the clock already reads more than its
    // interval.
    last_heartbeat_ = last_retry_ = last_full_read_ = 0;
    int failures = 0;
    while (!stop_.stop_requested()) {
      // Waits up to 50 ms for a queued write, then gives the client up to 50 ms for traffic, so an
      // idle pass takes about 100 ms and a write rarely waits longer than that.
      lcua_channel_check_write(client_, chan_, kLoopWaitMs);
      if (const ua::StatusCode s = client_->run_iterate(kLoopWaitMs); s != ua::status::Good) {
        // Only failures in a row count, since one good pass resets the counter: four are tolerated
        // and the fifth ends the session, after which opcua_channel connects again.
        if (++failures > kMaxFailedIterations) {
          PROTO_LOG(LOG_ERR, "UA通道[%s]: the connection is lost (%s), connecting again", chan_->channel,
                    std::string(ua::status_name(s)).c_str());
          break;
        }
      } else {
        failures = 0;
      }
      const uint64_t now = clock_get_ms();
      beat_if_due(now);
      if (now - last_retry_ > static_cast<uint64_t>(kRetryMs)) {
        last_retry_ = now;
        retry_failed_subscriptions(client_, chan_, req_);
      }
      if (now - last_full_read_ >= static_cast<uint64_t>(kFullReadMs)) {
        last_full_read_ = now;
        lcua_full_read(client_, chan_, req_);
      }
    }
  }

 private:
  void heartbeat() {
    // An empty number means the channel holds no listed member, so there is nobody to send a
    // heartbeat to.
    if (member_no_.empty()) return;
    // The member as the list has it now: a disable shows at the next beat.
    const auto member = vb::lc_list_snapshot().find([&](const lc_it &m) { return member_no_ == m.no; });
    if (member) lcua_report_heartbeat(client_, member.get());
  }

  // Between two batches of the set-up: the queued writes, the traffic, and
  // the heartbeat with the online check when due.
  void keep_rhythm() {
    // With a wait of 0 both calls only handle what is already there, so the set-up is not held up.
    lcua_channel_check_write(client_, chan_, 0);
    client_->run_iterate(0);
    beat_if_due(clock_get_ms());
  }

  // Once a second: the heartbeat and the online check.
  void beat_if_due(uint64_t now) {
    // last_heartbeat_ starts at 0, so the first call during the set-up normally beats at once.
    if (now - last_heartbeat_ < static_cast<uint64_t>(kHeartbeatMs)) return;
    // Stamped before the network calls, so their duration is not added to the one-second spacing.
    last_heartbeat_ = now;
    heartbeat();
    check_lc_device_online(client_, req_);
  }

  UA_Client *client_;
  channel_t *chan_;
  channel_ua_reqs &req_;
  std::string member_no_;
  std::stop_token stop_;
  uint64_t last_heartbeat_ = 0, last_retry_ = 0, last_full_read_ = 0;

};

// The set-up's rhythm while it waits ms for nodes: writes are served as
// they come, the rest when due.
void pause_with(channel_t *chan, int64_t ms, const std::function<void()> &between) {
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  const uint64_t end = clock_get_ms() + static_cast<uint64_t>(ms);
  while (!stop.stop_requested()) {
    const uint64_t now = clock_get_ms();
    if (now >= end) break;
    // Slices of at most 50 ms keep the stop request and the queued writes from waiting for the
    // whole pause.
    const uint64_t until = std::min<uint64_t>(end, now + static_cast<uint64_t>(kLoopWaitMs));
    // The wait takes one count from the semaphore, but the write loop needs that count to find the
    // queued entry. It is given back before between runs; otherwise the write would stay in the
    // queue.
    if (chan->write_sem.wait_until_ms(until, stop)) chan->write_sem.post();  // served by between
    if (between) between();
  }
}

// Items for nodes [from, to) of an entry, in one request; the statuses set
// and logged. retry: the retry's log lines.
void monitor_batch(UA_Client *client, channel_t *chan, channel_dev_ua_req &e, std::size_t from, std::size_t to,
                   bool retry) {
  std::vector<vb::NodeId> nodes;
  std::vector<ua::Client::DataChangeHandler> handlers;
  std::vector<std::size_t> index;
  for (std::size_t i = from; i < to; ++i) {
    // On a retry, items that already work are skipped, since asking again would create a second
    // item for the same node.
    if (retry && e.tag_subscription_status[i] == 1) continue;
    tag_t *tag = e.tags[i];
    if (retry)
      PROTO_LOG(LOG_NOTICE, "Retrying Monitoring item for NodeId: %s, subscriptionId: %u",
                e.request[i].node_id.string_id().data(), e.subscriptionId);
    nodes.push_back(e.request[i].node_id);
    // The handler keeps the channel and tag pointers by value, not the entry, so both must outlive
    // the client that calls it.
    handlers.emplace_back([chan, tag](const ua::DataValue &dv) { handler_data_changed(chan, tag, dv); });
    // Maps results back after skips: if positions 1 and 3 of a batch are retried, index is {1, 3}
    // and results[1] belongs to position 3.
    index.push_back(i);
  }
  if (nodes.empty()) return;
  std::vector<ua::StatusCode> results;
  std::vector<uint32_t> ids;
  const ua::StatusCode s =
      client->monitor_data_changes(e.subscriptionId, nodes, std::move(handlers), results, ids, ua::Client::ItemSettings{});
  for (std::size_t k = 0; k < index.size(); ++k) {
    // When the request as a whole failed there are no single results to rely on, so its status
    // stands for every item in the batch.
    const ua::StatusCode r = s == ua::status::Good ? results[k] : s;
    const bool ok = !r.is_bad();
    e.tag_subscription_status[index[k]] = ok ? 1 : 0;
    const char *name = full_name(e.tags[index[k]]);
    if (retry) {
      if (ok)
        PROTO_LOG(LOG_NOTICE, "Retry subscription Monitoring succeeded for %s", name);
      else
        PROTO_LOG(LOG_ERR, "Retry subscription Monitoring failed for %s, statusCode: 0x%08X", name, r.value);
    } else if (ok) {
      PROTO_LOG(LOG_NOTICE, "Monitoring %s DataChange succeeded", name);
    } else {
      PROTO_LOG(LOG_ERR, "Monitoring %s DataChange error", name);
    }
  }
}

// The nodes of [from, to) the peer has not made (one NodeClass read).
std::vector<std::size_t> missing_nodes(UA_Client *client, const channel_dev_ua_req &e, std::size_t from,
                                       std::size_t to) {
  std::vector<std::size_t> missing;
  std::vector<ua::DataValue> out;
  // Reading the node class tests existence without needing a value. If the read itself fails, the
  // whole batch counts as missing, and the caller goes on waiting while the link lasts.
  const ua::StatusCode s = client->read(slice(e.request, from, to, ua::AttributeId::node_class), out,
                                        ua::TimestampsToReturn::neither);
  for (std::size_t i = from; i < to; ++i) {
    const bool exists = s == ua::status::Good && out.size() == to - from && out[i - from].value &&
                        !(out[i - from].status && out[i - from].status->is_bad());
    if (!exists) missing.push_back(i);
  }
  return missing;
}

}  // namespace

const char *dev_no_map(device_t *dev) {
  if (dev == nullptr) return "";
  // The closing "=1;" keeps the marks apart: "is_lc_dev=1;" does not contain "is_lc=1;". A device
  // with several marks gets the name of the first test that matches.
  if (has(dev->user_def, "is_lc=1;")) return "LC";
  if (has(dev->user_def, "is_ems=1;")) return "EMS";
  if (has(dev->user_def, "is_lc_dev=1;")) {
    // "M1.PCS" gives "PCS". Without a point, or with nothing behind it, the full number is used.
    const char *dot = std::strchr(dev->no, '.');
    if (dot != nullptr && dot[1] != '\0') return dot + 1;
  }
  return dev->no;
}

// Builds one entry per device, in channel order. ret gets the number of entries, or -1 for a null
// or empty channel and -2 when memory runs out; the list is then empty.
channel_ua_reqs new_dev_re_req(channel_t *channel, int *ret) {
  int dummy = 0;
  if (ret == nullptr) ret = &dummy;
  channel_ua_reqs out;
  if (channel == nullptr || channel->devs.size() == 0) {
    *ret = -1;
    return out;
  }
  try {
    out.reserve(channel->devs.size());
    for (std::size_t d = 0; d < channel->devs.size(); ++d) {
      device_t *dev = channel->devs[d];
      channel_dev_ua_req e;
      e.dev = dev;
      // Adds node and tag together, which keeps request[i] and tags[i] about the same tag.
      auto add = [&](tag_t *tag) {
        ua::ReadValueId r;
        r.node_id = peer_node(peer_name(tag));
        e.request.push_back(std::move(r));
        e.tags.push_back(tag);
      };
      // Extension tags exist only for devices with an ext_par and come first, followed by the
      // read-only, read-write and system tags.
      if (dev->ext_par != nullptr) {
        int n = 0;
        tag_t **ext = get_ext_tag(static_cast<bms_map_ext_info *>(dev->ext_par), &n);
        for (int i = 0; i < n && ext != nullptr; ++i)
          if (ext[i] != nullptr) add(ext[i]);
      }
      for (std::size_t i = 0; i < dev->ro_tags.size(); ++i) add(dev->ro_tags[i]);
      for (std::size_t i = 0; i < dev->rw_tags.size(); ++i) add(dev->rw_tags[i]);
      for (std::size_t i = 0; i < dev->sys_info_tags.size(); ++i) {
        tag_t *tag = dev->sys_info_tags[i];
        add(tag);
        // Remembered separately for the online check. A device without such a tag keeps a null id
        // and is never read as on line.
        if (tag->name != nullptr && std::strcmp(tag->name, "Online") == 0) e.online_node_id = e.request.back().node_id;
      }
      // Sized only after all tags are in, so that it has exactly one status per request; 0 means
      // not subscribed.
      e.tag_subscription_status.assign(e.request.size(), 0);
      out.push_back(std::move(e));
    }
  } catch (const std::bad_alloc &) {
    *ret = -2;
    return channel_ua_reqs();
  }
  *ret = static_cast<int>(out.size());
  return out;
}

std::shared_ptr<const lc_it> channel_contain_lc(channel_t *channel) {
  if (channel == nullptr) return nullptr;
  const vb::LcListSnapshot list = vb::lc_list_snapshot();
  for (std::size_t d = 0; d < channel->devs.size(); ++d) {
    const device_t *dev = channel->devs[d];
    // A substring test: a type such as "VLC" passes as well. The first device that also appears in
    // the member list decides.
    if (!has(dev->dev_type, "LC")) continue;
    auto m = list.find([&](const lc_it &e) { return e.no[0] != '\0' && std::strcmp(e.no, dev->no) == 0; });
    if (m) return m;
  }
  return nullptr;
}

int ua_node_already_exist(UA_Client *client, const vb::NodeId &node_id) {
  if (client == nullptr) return 0;
  ua::NodeClass c{};
  // Any failure gives 0, so a lost connection looks the same as a missing node.
  return client->read_node_class(node_id, c) == ua::status::Good ? 1 : 0;
}

void handler_data_changed(channel_t *channel, tag_t *tag, const ua::DataValue &value) {
  if (tag == nullptr) return;
  tag_value_t v;
  // Runs for each change the subscription reports. Unusable values leave the tag as it was, and
  // each kind is logged once per tag because the key holds both the kind and the name.
  switch (tag_value_of(value, v)) {
    case peer_value::ok:
      store(channel, tag, v, clock_get_ms());
      return;
    case peer_value::wrong_type:
      if (g_said.begin(std::string("type ") + full_name(tag)))
        PROTO_LOG(LOG_ERR, "data type error: %s is neither Int32 nor Double on the peer", full_name(tag));
      return;
    case peer_value::not_a_number:
      if (g_said.begin(std::string("nan ") + full_name(tag)))
        PROTO_LOG(LOG_ERR, "value error: %s is not a number on the peer; the tag keeps its value", full_name(tag));
      return;
  }
}

int creat_data_change_sub(UA_Client *client, channel_t *channel, channel_ua_reqs &req,
                          const std::function<void()> &between) {
  // Items of an earlier connection are gone with it, so all statuses start again at 0.
  for (channel_dev_ua_req &e : req) std::fill(e.tag_subscription_status.begin(), e.tag_subscription_status.end(), 0);
  uint32_t sub = 0;
  if (client == nullptr || client->create_subscription(sub) != ua::status::Good) {
    PROTO_LOG(LOG_ERR, "Create %s subscription error", channel->channel);
    // An id of 0 tells retry_failed_subscriptions to leave the entry alone. The session still
    // runs, with the full read and online check supplying values.
    for (channel_dev_ua_req &e : req) e.subscriptionId = 0;
    return -1;
  }
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  // Taken once, before all batches: the waiting budget is shared by the whole channel, not granted
  // to each batch.
  const int64_t start = static_cast<int64_t>(clock_get_ms() / 1000);
  bool awaiting = true;
  for (channel_dev_ua_req &e : req) {
    e.subscriptionId = sub;
    for (std::size_t from = 0; from < e.request.size(); from += vb::group::kUaBatchNodes) {
      const std::size_t to = std::min(e.request.size(), from + vb::group::kUaBatchNodes);
      // Once the budget is spent, awaiting stays false and the remaining batches are requested
      // without looking for their nodes first. Items that fail for that reason are left to the
      // periodic retry.
      while (awaiting && !stop.stop_requested() && connected(client)) {
        const std::vector<std::size_t> missing = missing_nodes(client, e, from, to);
        if (missing.empty()) break;
        const int64_t now = static_cast<int64_t>(clock_get_ms() / 1000);
        if (now - start >= vb::group::kUaNodeWaitBudgetS) {
          awaiting = false;
          break;
        }
        if (missing.size() == 1)
          PROTO_LOG(LOG_WARNING, "waiting for node[%s], %ld, %ld", full_name(e.tags[missing[0]]), static_cast<long>(now),
                    static_cast<long>(start));
        else
          PROTO_LOG(LOG_WARNING, "waiting for node[%s] and %zu more, %ld, %ld", full_name(e.tags[missing[0]]),
                    missing.size() - 1, static_cast<long>(now), static_cast<long>(start));
        // Looks again after a second; between keeps writes and heartbeat going in the meantime.
        pause_with(channel, 1000, between);
      }
      // The wait loop also ends on a stop or a lost link, and no request may follow then. The
      // session loop notices either state itself.
      if (stop.stop_requested() || !connected(client)) return 0;
      monitor_batch(client, channel, e, from, to, false);
      if (between) between();
    }
  }
  // Gives the client up to a second to receive the first values before the session goes on.
  client->run_iterate(1000);
  return 0;
}

void retry_failed_subscriptions(UA_Client *client, channel_t *channel, channel_ua_reqs &req) {
  if (client == nullptr) return;
  for (channel_dev_ua_req &e : req) {
    // Without a subscription there is nothing to put an item in until the
    // next connection.
    if (e.subscriptionId == 0) continue;
    // Batches keep the positions of the set-up. One whose items all work sends nothing, as
    // monitor_batch finds no node left to ask for.
    for (std::size_t from = 0; from < e.request.size(); from += vb::group::kUaBatchNodes)
      monitor_batch(client, channel, e, from, std::min(e.request.size(), from + vb::group::kUaBatchNodes), true);
  }
}

int check_lc_device_online(UA_Client *client, channel_ua_reqs &req) {
  std::vector<ua::ReadValueId> nodes;
  std::vector<std::size_t> entry;
  for (std::size_t i = 0; i < req.size(); ++i) {
    if (req[i].online_node_id.is_null()) continue;
    ua::ReadValueId r;
    r.node_id = req[i].online_node_id;
    nodes.push_back(std::move(r));
    // Links results to devices: with three devices and no "Online" node on the second, entry is
    // {0, 2} and the second result sets on[2].
    entry.push_back(i);
  }
  std::vector<ua::DataValue> out;
  const bool read = client != nullptr && !nodes.empty() &&
                    client->read(nodes, out, ua::TimestampsToReturn::neither) == ua::status::Good &&
                    out.size() == nodes.size();
  // Everything starts as not on line, so a failed read or a missing node needs no branch of its
  // own.
  std::vector<bool> on(req.size(), false);
  for (std::size_t k = 0; read && k < entry.size(); ++k) {
    tag_value_t v;
    // Only a non-zero Int32 counts; a Double of 1.0 does not.
    on[entry[k]] = tag_value_of(out[k], v) == peer_value::ok && v.type == 0 && v.value.to_int != 0;
  }
  for (std::size_t i = 0; i < req.size(); ++i) {
    // A confirmed device is refreshed. The others are merely checked, so one missed read does not
    // take a device off line before its interval is over.
    if (on[i])
      refresh_online_state(req[i].dev);
    else
      check_online_state(req[i].dev);
  }
  return 0;
}

int lcua_full_read(UA_Client *client, channel_t *channel, channel_ua_reqs &req) {
  if (client == nullptr) return 0;
  // One time stamp serves all values of this pass.
  const uint64_t now = clock_get_ms();
  for (channel_dev_ua_req &e : req) {
    // Values of a device that is off line are not fetched; it gets them in the next full read
    // after it returns.
    if (dev_is_online(e.dev) == 0) continue;
    for (std::size_t from = 0; from < e.request.size(); from += vb::group::kUaBatchNodes) {
      const std::size_t to = std::min(e.request.size(), from + vb::group::kUaBatchNodes);
      // A batch that fails or returns the wrong number of results is passed over and the next one
      // is still read; the old tag values stay.
      std::vector<ua::DataValue> out;
      if (client->read(slice(e.request, from, to, ua::AttributeId::value), out, ua::TimestampsToReturn::neither) !=
              ua::status::Good ||
          out.size() != to - from)
        continue;
      for (std::size_t i = from; i < to; ++i) {
        tag_value_t v;
        // Unusable values are skipped without a log line here; the change handler is the one that
        // reports them.
        if (tag_value_of(out[i - from], v) == peer_value::ok) store(channel, e.tags[i], v, now);
      }
    }
  }
  return 0;
}

int lcua_write_node(UA_Client *client, tag_t *tag) {
  if (client == nullptr || tag == nullptr) return -2;
  // A set-point that is no number never leaves for a member.
  if (tag->data_type != TYPE_TAG_INT && !std::isfinite(tag->write_cache.to_float())) return -4;
  // The tag's declared type picks the wire type, Int32 or Double, the same two that tag_value_of
  // accepts in the other direction.
  const ua::Variant value = tag->data_type == TYPE_TAG_INT ? ua::Variant::scalar<int32_t>(static_cast<int32_t>(tag->write_cache.to_int()))
                                                           : ua::Variant::scalar<double>(tag->write_cache.to_float());
  return client->write_value(peer_node(peer_name(tag)), value) == ua::status::Good ? 0 : -2;
}

int lcua_channel_check_write(UA_Client *client, channel_t *channel, int time_out) {
  if (channel == nullptr) return 0;
  // The full wait applies only to the first entry. After a successful write it drops to 0, so the
  // loop empties the queue and returns as soon as nothing is left.
  int wait = time_out;
  for (;;) {
    // Splits milliseconds into seconds and a rest: 50 gives 0 and 50, 1500 gives 1 and 500. A
    // timeout is the normal way out.
    if (sem_wait_time(&channel->write_sem, wait / 1000, wait % 1000) != 0) return 0;
    std::unique_ptr<write_list_t> e = get_data_from_list(channel);
    if (!e) {
      PROTO_LOG(LOG_ERR, "get data from list is null");
      return -1;
    }
    // The queue entry carries its own tag with the value to send, while pw_tag points at the live
    // tag that receives the outcome.
    tag_t &w = e->w_tag;
    PROTO_LOG(LOG_INFO, "get data from list is [%s.%s(type:%d, double=%f, int=%ld)]",
              w.dev_ptr != nullptr ? w.dev_ptr->no : "", w.name, w.data_type, w.write_cache.to_float(),
              static_cast<long>(w.write_cache.to_int()));
    const int ret = lcua_write_node(client, &w);
    tag_t *live = e->pw_tag;
    // Must precede set_write_state, so that the state from before this write is kept.
    live->last_state_code = live->state_code.load();
    if (ret != 0) {
      PROTO_LOG(LOG_ERR, "can write tag error, tag:%s, ret = %d", full_name(live), ret);
      vb::tagdb::set_write_state(live, false);
      // Ends the call at the first failed write; entries behind it stay queued for the next call.
      return -3;
    }
    vb::tagdb::set_write_state(live, true);
    // Done only after the peer accepted the value, so a refused set-point is not synchronised.
    sync_wtag_read_cache(e.get());
    wait = 0;
  }
}

int lcua_report_heartbeat(UA_Client *client, const lc_it *lc_ptr) {
  if (client == nullptr || lc_ptr == nullptr) return -2;
  // The value depends only on the disabled flag, 255 for 1 and 1 otherwise; it does not count up
  // from beat to beat.
  const int32_t beat = lc_ptr->disabled == 1 ? 255 : 1;
  return client->write_value(peer_node("EmsHeartbeat"), ua::Variant::scalar<int32_t>(beat)) == ua::status::Good ? 0 : -2;
}

// Returns only on a stop request or when the request list cannot be built. A lost session leads
// straight to a new attempt, a failed connect to one after a second.
int opcua_channel(channel_t *channel) {
  int ret = 0;
  channel_ua_reqs req = new_dev_re_req(channel, &ret);
  if (ret < 0) {
    PROTO_LOG(LOG_ERR, "new_dev_re_req error:%d", ret);
    return -1;
  }
  const std::shared_ptr<const lc_it> member = channel_contain_lc(channel);
  // Only the number is kept, because the session looks the member up again for each heartbeat.
  const std::string member_no = member ? member->no : "";
  const std::stop_token stop = vb::tagdb::channel_stop_token();
  // Decided once, before the first attempt. A refused channel stays in its one-second loop until
  // the stop, so its devices still get their offline check.
  if (const std::string why = refusal(channel, member.get()); !why.empty()) {
    if (g_said.begin(std::string("refused ") + channel->channel))
      PROTO_LOG(LOG_ERR, "UA通道[%s]: no connection, %s; its devices stay offline", channel->channel, why.c_str());
    while (vb::sleep_ms(1000, stop)) check_all_offline(req);
    return 0;
  }
  const std::string url = std::string("opc.tcp://") + channel->channel;
  while (!stop.stop_requested()) {
    // The credentials file is read anew at every attempt.
    char name[64] = {};
    char pass[64] = {};
    std::string password;
    const char *user = "host";
    // An entry for this channel supplies both name and password; otherwise the user stays "host"
    // with the general peer password.
    if (get_ps_by_chan_name(vb_path(kChanCfg).c_str(), channel->channel, name, sizeof name, pass, sizeof pass) == 0) {
      user = name;
      password = pass;
    } else {
      password = vb::settings::ua_peer_password();
    }
    UA_Client *client = ua_connect_opcua_ps(url.c_str(), user, password.c_str());
    // Both copies are cleared right after the attempt, before its result is examined, so the
    // failure path clears them too.
    explicit_bzero(pass, sizeof pass);
    std::fill(password.begin(), password.end(), '\0');
    if (client == nullptr) {
      PROTO_LOG(LOG_CRIT, "UA通道[%s]连接不上", channel->channel);
      check_all_offline(req);
      vb::sleep_ms(1000, stop);
      continue;
    }
    Session(client, channel, req, member_no, stop).run();
    // Deleted after the session has ended, since the session uses the client to its last step.
    ua_client_delete(client);
  }
  return 0;
}

namespace vb::group {

// Forgets which messages were already given, so that they can appear again.
void opcua_channel_reset_for_test() { g_said.clear(); }

bool own_server(const char *host, uint16_t port) {
  if (port != vb::settings::ua_accounts().port) return false;
  in_addr a{};
  // Only dotted IPv4 text is recognised; a host name gives false.
  if (inet_pton(AF_INET, host, &a) != 1) return false;
  if ((ntohl(a.s_addr) >> 24) == 127) return true;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool mine = false;
  // Both addresses are in network byte order and compare directly. An interface may have no
  // address, hence the null test before its family is read.
  for (const ifaddrs *i = list; i != nullptr && !mine; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
      mine = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == a.s_addr;
  freeifaddrs(list);
  return mine;
}

}  // namespace vb::group
