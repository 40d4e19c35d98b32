// The pieces the protocol families build their tables from: making a
// record of a "prot" array, holding a device's address record, a transport
// record of a channel name that is a serial port or "host:port", and
// collecting the tags of a poll block.
#pragma once

#include <cjson/cJSON.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "logs/business_log.h"
#include "platform/log.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag.h"
#include "tagdb/template_json.h"

// Operator messages of the device construction: area 125, no object.
#define DEVICE_BLOG(level, fmt, ...) BUSINESS_LOG((level), DC_START_ID_005, nullptr, fmt, ##__VA_ARGS__)

namespace vb::tagdb {

// ---- records of template entries ----

inline rule_result no_fit() { return {false, nullptr}; }

// True when the "prot" array holds min to max items; otherwise logs
// "<what> prot cfg error!!! prot len = N" and is false.
inline bool prot_len_ok(const cJSON *prot, const char *what, int min, int max = INT_MAX) {
  const int n = tj::size(prot);
  if (n >= min && n <= max) return true;
  PROTO_LOG(LOG_ERR, "%s prot cfg error!!! prot len = %d", what, n);
  return false;
}

// A new zeroed record, or NULL (logged) when memory runs out.
template <class T>
std::unique_ptr<T> alloc_rec(const char *what) {
  std::unique_ptr<T> p(new (std::nothrow) T{});
  if (!p) PROTO_LOG(LOG_ERR, "calloc err for %s", what);
  return p;
}

template <class T>
rule_result fit(std::unique_ptr<T> p) {
  return {true, std::shared_ptr<void>(std::move(p))};
}

// ---- device address records ----

template <class T>
void hold_address(device_t *dev, std::unique_ptr<T> rec) {
  dev->proto_ptr = rec.get();
  dev->proto_hold = std::shared_ptr<void>(std::move(rec));
}

// A number as the address record.
inline void hold_address_number(device_t *dev, uint32_t v) {
  hold_address(dev, std::make_unique<uint32_t>(v));
  PROTO_LOG(LOG_INFO, "dev->proto_ptr:dev_addr=%u", v);
}
// The number of an address record held so; 0 for a device without one.
inline uint32_t address_number(const device_t *dev) {
  return dev != nullptr && dev->proto_ptr != nullptr ? *static_cast<const uint32_t *>(dev->proto_ptr) : 0;
}

// ---- transport records ----

// A channel name split at its colon; the port is 8080 without one.
struct host_port {
  std::string host;
  uint16_t port = 8080;
  bool has_colon = false;
};
host_port split_host_port(const char *name);

// A transport record with type (0 serial port, 1 "host:port"), dev_or_ip
// and port, made of the channel's name.
template <class Rec>
std::shared_ptr<void> serial_or_tcp(const char *name, const char *proto_name) {
  auto r = std::make_shared<Rec>();
  const host_port hp = split_host_port(name);
  if (hp.has_colon) {
    r->type = decltype(r->type)(1);
    r->dev_or_ip = hp.host;
    r->port = hp.port;
  } else {
    r->type = decltype(r->type)(0);
    r->dev_or_ip = name;
    r->port = 0;
  }
  PROTO_LOG(LOG_DEBUG, "channel info:proto=%s, type=%d, ip_or_dev=%s, port=%d", proto_name, static_cast<int>(r->type),
            r->dev_or_ip.c_str(), r->port);
  return r;
}

// ---- families without a bus address ----

// A family whose channel has no transport address (the record is a number
// 0), whose devices have no address record and whose tags belong to no poll
// block; template points have no rules, poll entries are refused, protocol
// settings are refused with a warning. function is its channel function (or
// NULL).
protocol_family addressless_family(const char *name, protocol_type_t type, channel_fn function);

// ---- poll-block binding ----

inline constexpr std::size_t BLOCK_TAGS_MAX = 4096;

// The device's tags with a rule that belong to a block (match(tag,
// readonly)), read-only tags first, at most BLOCK_TAGS_MAX (further matches
// are logged and left out).
template <class Match>
std::vector<tag_t *> block_tags(const device_t *dev, Match match) {
  std::vector<tag_t *> out;
  auto take = [&](const vb::append_array<tag_t *, TAGDB_MAX_TAGS> &list, bool readonly) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      tag_t *tag = list[i];
      if (tag->proto_ptr == nullptr || !match(tag, readonly)) continue;
      if (out.size() >= BLOCK_TAGS_MAX) {
        PROTO_LOG(LOG_ERR, "tag arr size error");
        continue;
      }
      out.push_back(tag);
    }
  };
  take(dev->ro_tags, true);
  take(dev->rw_tags, false);
  return out;
}

// Calls f(block record, index) for the device's blocks: the interval
// blocks, then (when round_robin_too) the round-robin ones.
template <class F>
void each_block(channel_t *chan, const device_t *dev, bool round_robin_too, F f) {
  for (std::size_t i = 0; i < chan->chunks_interv.size(); ++i)
    if (chan->chunks_interv[i]->dev_ptr == dev) f(chan->chunks_interv[i]->chunk_proto_ptr, i);
  if (!round_robin_too) return;
  for (std::size_t i = 0; i < chan->chunks_nonstop.size(); ++i)
    if (chan->chunks_nonstop[i]->dev_ptr == dev) f(chan->chunks_nonstop[i]->chunk_proto_ptr, i);
}

// Calls f(chan, device) for every device of the channel, in order.
inline void each_device(channel_t *chan, void (*f)(channel_t *, device_t *)) {
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    PROTO_LOG(LOG_NOTICE, "->dev:%s", chan->devs[d]->no);
    f(chan, chan->devs[d]);
  }
}

}  // namespace vb::tagdb
