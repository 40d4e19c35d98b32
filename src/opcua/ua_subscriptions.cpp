/*
 * Runs the server side of OPC UA subscriptions: it samples attributes and collects events into
 * per-item queues, then pairs the result with Publish requests that clients leave waiting. The
 * service calls change state in sessions_ and subs_, while time moves forward in tick, which
 * expires old requests, samples, runs the publishing timers, serves waiting subscriptions and
 * hands over the answers. Values and events take the same path: item queue, the subscription's
 * pending list, a notification message, then outbox_. Answers gather in outbox_ even when a
 * service call makes them, so the caller must run tick when next_deadline_ms says so. A session
 * lists its subscriptions by id and each subscription names its session, and both sides must be
 * changed together.
 */
#include "opcua/ua_subscriptions.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <type_traits>

#include "platform/clock.h"

namespace vb::ua {

namespace {

constexpr uint8_t kSubscribeToEvents = 1;
constexpr uint32_t kEventNotifierAttribute = static_cast<uint32_t>(AttributeId::event_notifier);
constexpr uint32_t kValueAttribute = static_cast<uint32_t>(AttributeId::value);

// Sequence numbers run 1 .. 0xFFFFFFFF and skip 0 when they wrap.
uint32_t after(uint32_t seq) { return seq == 0xFFFFFFFFu ? 1 : seq + 1; }

// A requested interval as whole milliseconds within [lo, hi]; NaN and
// anything below lo give lo.
uint32_t clamp_interval(double requested, uint32_t lo, uint32_t hi) {
  if (!(requested > lo)) return lo;
  // Testing the upper bound before the cast matters, because converting a double too large for
  // uint32_t is undefined. Infinity also ends here.
  if (requested >= hi) return hi;
  // Rounds up, so the client is not served faster than it asked: 10.2 becomes 11. The result
  // cannot pass hi, since requested is below the whole number hi.
  return static_cast<uint32_t>(std::ceil(requested));
}

// The numeric id means something only in namespace 0, so the namespace and the id type are checked
// before the number is compared.
bool is_type(const ExtensionObject &e, uint32_t binary_id) {
  return e.type_id.namespace_index() == 0 && e.type_id.type() == NodeIdType::numeric &&
         e.type_id.numeric_id() == binary_id;
}

// What the first read says about the item itself rather than its value.
bool refuses_item(StatusCode s) {
  const StatusCode c = s.code();
  return c == status::BadNodeIdUnknown || c == status::BadNodeIdInvalid ||
         c == status::BadAttributeIdInvalid || c == status::BadIndexRangeInvalid ||
         c == status::BadDataEncodingInvalid || c == status::BadDataEncodingUnsupported;
}

bool valid_timestamps(TimestampsToReturn t) {
  // The enum can hold a number outside its named values, so both ends are tested.
  return static_cast<int32_t>(t) >= 0 && t < TimestampsToReturn::invalid;
}

// The service result of a monitored-item call, from what it names.
StatusCode items_call_result(bool subscription_known, bool timestamps_valid, bool nothing_asked) {
  if (!subscription_known) return status::BadSubscriptionIdInvalid;
  if (!timestamps_valid) return status::BadTimestampsToReturnInvalid;
  if (nothing_asked) return status::BadNothingToDo;
  return status::Good;
}

bool valid_mode(MonitoringMode m) {
  return static_cast<int32_t>(m) >= 0 && m <= MonitoringMode::reporting;
}

// The elements of a numeric value as doubles; false for other types.
bool numbers_of(const Variant &v, std::vector<double> &out) {
  return std::visit(
      [&](const auto &vec) -> bool {
        using V = std::decay_t<decltype(vec)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return false;
        } else {
          using E = typename V::value_type;
          // bool counts as arithmetic in C++ but has no useful distance, so it is left to the
          // plain equality test.
          if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
            out.assign(vec.begin(), vec.end());
            return true;
          } else {
            return false;
          }
        }
      },
      v.storage());
}

// A value change as the absolute deadband sees it; values that are not
// numbers of the same shape change when they differ at all.
bool beyond_deadband(const std::optional<Variant> &a, const std::optional<Variant> &b,
                     double deadband) {
  // Compares element by element, and one element past the deadband is enough. The test is strict:
  // with a deadband of 0.5, going from 10.0 to 10.5 is no change, while 10.75 is.
  std::vector<double> x, y;
  if (!a || !b || !numbers_of(*a, x) || !numbers_of(*b, y) || x.size() != y.size())
    return !(a == b);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i] - y[i]) > deadband) return true;
  return false;
}

void mark_overflow(DataValue &dv) {
  // A value without a status counts as Good, so marking it gives it an explicit status that
  // consists of Good plus the overflow bits.
  dv.status = StatusCode{dv.status.value_or(status::Good).value | sub_status::kOverflowInfoBits};
}

// After values were lost from a queue of more than one entry, the kept value
// next to the gap says so: the new oldest when the oldest go, else the newest.
template <class T>
void flag_loss(std::deque<T> &q, uint32_t size, bool discard_oldest) {
  // Queued events are plain field lists without a status to mark, so for them this does nothing. A
  // queue of one entry is left unmarked, because replacing its value is the normal case there.
  if constexpr (std::is_same_v<T, DataValue>)
    if (size > 1 && !q.empty()) mark_overflow(discard_oldest ? q.front() : q.back());
}

template <class T>
void push_bounded(std::deque<T> &q, T v, uint32_t size, bool discard_oldest) {
  if (q.size() < size) {
    q.push_back(std::move(v));
    return;
  }
  if (discard_oldest) {
    q.pop_front();
    q.push_back(std::move(v));
  } else {
    q.back() = std::move(v);
  }
  flag_loss(q, size, discard_oldest);
}

template <class T>
void shrink_to(std::deque<T> &q, uint32_t size, bool discard_oldest) {
  if (q.size() <= size) return;
  while (q.size() > size) discard_oldest ? q.pop_front() : q.pop_back();
  flag_loss(q, size, discard_oldest);
}

void apply_timestamps(DataValue &dv, TimestampsToReturn t, DateTime now) {
  const bool source = t == TimestampsToReturn::source || t == TimestampsToReturn::both;
  const bool server = t == TimestampsToReturn::server || t == TimestampsToReturn::both;
  if (!source) {
    dv.source_timestamp.reset();
    dv.source_picoseconds.reset();
  }
  if (!server) {
    dv.server_timestamp.reset();
    dv.server_picoseconds.reset();
  } else if (!dv.server_timestamp) {
    // A server timestamp supplied by the read is kept; the current time fills in just where there
    // was none.
    dv.server_timestamp = now;
  }
}

}  // namespace

// ---- State ----

// What the client may change with ModifyMonitoredItems.
struct SubscriptionEngine::ItemSettings {
  uint32_t client_handle = 0;
  uint32_t sampling_ms = 0;  // 0: not sampled (events)
  uint32_t queue_size = 1;
  bool discard_oldest = true;
  DataChangeTrigger trigger = DataChangeTrigger::status_value;
  bool absolute_deadband = false;
  double deadband = 0;
  // Events: the select clauses and the where clause.
  EventFilterProgram events;
};

// A data item fills values and an event item fills events; the flag event, set at creation from
// the attribute id, decides which.
struct SubscriptionEngine::Item {
  uint32_t id = 0;
  ReadValueId rv;
  bool event = false;
  MonitoringMode mode = MonitoringMode::reporting;
  TimestampsToReturn timestamps = TimestampsToReturn::both;
  ItemSettings cfg;
  // The reference for change detection. Being empty means the next sample is queued whatever it
  // holds, which is how an item starts again after being disabled.
  std::optional<DataValue> last;  // the last value queued, as read
  std::deque<DataValue> values;
  std::deque<std::vector<Variant>> events;
  // Keeps an item from being listed twice. It stays true as long as the id is in the list, even if
  // the item has since been disabled.
  bool pending = false;    // listed in the subscription's pending list
  uint32_t placement = 0;  // which sampling-group entry is the live one

  bool queued() const { return !values.empty() || !events.empty(); }
};

struct SubscriptionEngine::Subscription {
  // Items sharing a sampling interval, sampled together. Entries whose item
  // is gone or placed elsewhere are dropped when the group next samples.
  struct SampleGroup {
    uint32_t interval_ms = 0;
    // One due time serves the whole group, so an item that joins an existing group may get its
    // first sample sooner than a full interval from now.
    uint64_t next_ms = 0;
    std::vector<std::pair<uint32_t, uint32_t>> members;  // item id, placement
  };

  uint32_t id = 0;
  SessionKey session = 0;
  uint32_t interval_ms = 0;
  uint32_t lifetime_count = 0;
  uint32_t keep_alive_count = 0;
  uint32_t max_notifications = 0;
  uint8_t priority = 0;
  bool enabled = true;

  uint64_t next_publish_ms = 0;
  uint32_t keep_alive_counter = 0;  // empty intervals since the last message
  uint32_t lifetime_counter = 0;    // intervals without a Publish request at hand
  // False until the first message of any kind, which makes the first publishing interval send
  // something, if need be a keep-alive.
  bool message_sent = false;
  bool late = false;     // has something to send and waits for a request
  bool expired = false;  // lifetime over: owes the StatusChange, then goes
  uint64_t late_since = 0;
  uint32_t next_seq = 1;
  std::deque<NotificationMessage> sent;  // unacknowledged, for Republish

  std::unordered_map<uint32_t, Item> items;
  std::vector<SampleGroup> groups;
  std::vector<uint32_t> event_items;
  std::deque<uint32_t> pending;  // items with reportable notifications, oldest first
};

// A Publish request waiting for something to carry. Its acknowledgements are handled on arrival,
// and their results wait here for the response.
struct SubscriptionEngine::QueuedPublish {
  uint32_t request_id = 0;
  uint32_t request_handle = 0;
  uint64_t deadline_ms = kNoDeadline;
  std::vector<StatusCode> ack_results;
};

struct SubscriptionEngine::Session {
  SessionInfo info;
  // Each id here must have an entry in subs_, because the publishing code looks them up with at().
  std::vector<uint32_t> subs;
  std::deque<QueuedPublish> requests;
};

SubscriptionEngine::SubscriptionEngine(ReadHook read, SubscriptionLimits limits, ClockHook clock)
    : read_(std::move(read)), limits_(limits), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return DateTime::from_unix_ms(vb::clock().epoch_ms()); };
  // Both limits are raised to at least 1. A full request queue must have a front to drop, and the
  // clamps in configure need an upper bound that is not below their lower bound of 1.
  limits_.max_publish_requests_per_session = std::max<uint32_t>(1, limits_.max_publish_requests_per_session);
  limits_.max_queue_size = std::max<uint32_t>(1, limits_.max_queue_size);
}

SubscriptionEngine::~SubscriptionEngine() = default;

SubscriptionEngine::Session *SubscriptionEngine::session(SessionKey s) {
  auto it = sessions_.find(s);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Looks a subscription up for one session; a subscription of another session looks the same as one
// that does not exist.
SubscriptionEngine::Subscription *SubscriptionEngine::owned(SessionKey s, uint32_t id) {
  auto it = subs_.find(id);
  if (it == subs_.end() || it->second->session != s) return nullptr;
  return it->second.get();
}

// Like owned, but hides a subscription whose lifetime is over. Such a one still exists until its
// StatusChange is sent, yet takes no changes to its settings or items.
SubscriptionEngine::Subscription *SubscriptionEngine::live(SessionKey s, uint32_t id) {
  Subscription *sub = owned(s, id);
  return sub && !sub->expired ? sub : nullptr;
}

// Takes the id by value, which matters because send passes the id stored in the very subscription
// that is destroyed here.
void SubscriptionEngine::delete_subscription(uint32_t id) {
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  if (Session *ss = session(it->second->session)) std::erase(ss->subs, id);
  subs_.erase(it);
}

void SubscriptionEngine::answer(SessionKey key, const QueuedPublish &q, StatusCode status) {
  // Puts a response without any notification in outbox_. The session key and request handles are
  // copied, so the answer outlives both the request and the session.
  Ready r;
  r.session = key;
  r.request_id = q.request_id;
  r.status = status;
  r.response.response_header.request_handle = q.request_handle;
  r.response.response_header.service_result = status;
  outbox_.push_back(std::move(r));
}

void SubscriptionEngine::answer_all(Session &ss, SessionKey key, StatusCode status) {
  for (const auto &q : ss.requests) answer(key, q, status);
  ss.requests.clear();
}

// ---- Subscriptions ----

void SubscriptionEngine::revise(Subscription &sub, double interval, uint32_t lifetime,
                                uint32_t keep_alive, uint32_t max_notifications,
                                uint8_t priority) const {
  sub.interval_ms = clamp_interval(interval, limits_.min_publishing_interval_ms,
                                   limits_.max_publishing_interval_ms);
  // The inner max keeps the bounds in order when the configured limit is 0, as std::clamp
  // requires.
  sub.keep_alive_count = std::clamp<uint32_t>(keep_alive, 1, std::max<uint32_t>(1, limits_.max_keep_alive_count));
  // The lifetime is at least three keep-alive periods, and this floor wins over the configured
  // maximum. Asking for keep-alive 10 and lifetime 5 gives 30; with a lifetime limit of 1000 and a
  // revised keep-alive of 400 the result is 1200. The 64-bit product avoids overflow while
  // comparing.
  const uint64_t floor = 3ull * sub.keep_alive_count;
  const uint64_t wanted = std::min<uint64_t>(lifetime, limits_.max_lifetime_count);
  sub.lifetime_count = static_cast<uint32_t>(std::max(floor, wanted));
  sub.max_notifications = max_notifications;
  sub.priority = priority;
}

CreateSubscriptionResponse SubscriptionEngine::create_subscription(
    SessionKey s, const SessionInfo &info, const CreateSubscriptionRequest &req, uint64_t now_ms) {
  CreateSubscriptionResponse resp;
  // This is where a session first gets an entry. The entry stays even if the subscription is then
  // refused for being one too many.
  auto &slot = sessions_[s];
  if (!slot) slot = std::make_unique<Session>();
  slot->info = info;
  if (slot->subs.size() >= limits_.max_subscriptions_per_session) {
    resp.response_header.service_result = status::BadTooManySubscriptions;
    return resp;
  }
  auto sub = std::make_unique<Subscription>();
  while (next_subscription_id_ == 0 || subs_.count(next_subscription_id_)) ++next_subscription_id_;
  // Ids come from one counter for all sessions; the loop above steps past 0 and past ids still in
  // use after a wrap.
  sub->id = next_subscription_id_++;
  sub->session = s;
  sub->enabled = req.publishing_enabled;
  revise(*sub, req.requested_publishing_interval, req.requested_lifetime_count,
         req.requested_max_keep_alive_count, req.max_notifications_per_publish, req.priority);
  sub->next_publish_ms = now_ms + sub->interval_ms;
  resp.subscription_id = sub->id;
  resp.revised_publishing_interval = sub->interval_ms;
  resp.revised_lifetime_count = sub->lifetime_count;
  resp.revised_max_keep_alive_count = sub->keep_alive_count;
  slot->subs.push_back(sub->id);
  subs_.emplace(sub->id, std::move(sub));
  return resp;
}

ModifySubscriptionResponse SubscriptionEngine::modify_subscription(
    SessionKey s, const ModifySubscriptionRequest &req, uint64_t now_ms) {
  ModifySubscriptionResponse resp;
  Subscription *sub = live(s, req.subscription_id);
  if (!sub) {
    resp.response_header.service_result = status::BadSubscriptionIdInvalid;
    return resp;
  }
  const uint32_t before = sub->interval_ms;
  revise(*sub, req.requested_publishing_interval, req.requested_lifetime_count,
         req.requested_max_keep_alive_count, req.max_notifications_per_publish, req.priority);
  // The publishing rhythm restarts just when the interval changed; otherwise the next due time
  // stands, so repeated modifies cannot keep pushing it back.
  if (sub->interval_ms != before) sub->next_publish_ms = now_ms + sub->interval_ms;
  // A modify counts as a sign of life, so both counters start over.
  sub->keep_alive_counter = 0;
  sub->lifetime_counter = 0;
  resp.revised_publishing_interval = sub->interval_ms;
  resp.revised_lifetime_count = sub->lifetime_count;
  resp.revised_max_keep_alive_count = sub->keep_alive_count;
  return resp;
}

SetPublishingModeResponse SubscriptionEngine::set_publishing_mode(SessionKey s,
                                                                  const SetPublishingModeRequest &req) {
  SetPublishingModeResponse resp;
  if (req.subscription_ids.empty()) resp.response_header.service_result = status::BadNothingToDo;
  for (uint32_t id : req.subscription_ids) {
    // Uses owned rather than live, so an expired subscription that still owes its StatusChange is
    // accepted here too.
    Subscription *sub = owned(s, id);
    if (sub) sub->enabled = req.publishing_enabled;
    resp.results.push_back(sub ? status::Good : status::BadSubscriptionIdInvalid);
  }
  return resp;
}

DeleteSubscriptionsResponse SubscriptionEngine::delete_subscriptions(
    SessionKey s, const DeleteSubscriptionsRequest &req) {
  DeleteSubscriptionsResponse resp;
  if (req.subscription_ids.empty()) resp.response_header.service_result = status::BadNothingToDo;
  for (uint32_t id : req.subscription_ids) {
    // Ownership is tested anew for each id, so an id listed twice gets Good the first time and
    // BadSubscriptionIdInvalid the second.
    const bool mine = owned(s, id) != nullptr;
    if (mine) delete_subscription(id);
    resp.results.push_back(mine ? status::Good : status::BadSubscriptionIdInvalid);
  }
  // With the last subscription gone nothing could use the waiting Publish requests, so they are
  // answered now instead of being left to time out.
  if (Session *ss = session(s); ss && ss->subs.empty()) answer_all(*ss, s, sub_status::BadNoSubscription);
  return resp;
}

// ---- Monitored items ----

// The settings of p for item, or the reason they cannot be had.
StatusCode SubscriptionEngine::configure(const Item &item, const MonitoringParameters &p,
                                         const Subscription &sub, ItemSettings &out,
                                         ExtensionObject &filter_result) const {
  // Starts from defaults, so a modify that leaves out the filter drops the one set before. An
  // event item keeps sampling_ms at 0, which also means a modify does not try to place it in a
  // sampling group.
  out = ItemSettings{};
  out.client_handle = p.client_handle;
  out.discard_oldest = p.discard_oldest;
  const ExtensionObject &f = p.filter;
  const bool no_filter = f.encoding == ExtensionObject::Body::none;
  if (item.event) {
    if (no_filter) return sub_status::BadMonitoredItemFilterInvalid;
    if (is_type(f, DataChangeFilter::kBinaryId)) return sub_status::BadFilterNotAllowed;
    if (!is_type(f, EventFilter::kBinaryId)) return sub_status::BadMonitoredItemFilterUnsupported;
    EventFilter ef;
    if (from_extension(f, ef) != status::Good) return sub_status::BadMonitoredItemFilterInvalid;
    EventFilterResult res;
    const StatusCode s = out.events.compile(ef, res);
    // Filled in before the status is checked, so the client receives the filter result for a
    // refused filter as well.
    filter_result = to_extension(res);
    if (s != status::Good) return s;
    // For events a queue size of 0 asks for the server's default, whereas for data values further
    // down it simply becomes 1.
    out.queue_size = p.queue_size == 0 ? limits_.default_event_queue_size : p.queue_size;
    out.queue_size = std::clamp<uint32_t>(out.queue_size, 1, limits_.max_queue_size);
    return status::Good;
  }
  if (!no_filter) {
    if (is_type(f, EventFilter::kBinaryId)) return sub_status::BadFilterNotAllowed;
    if (!is_type(f, DataChangeFilter::kBinaryId)) return sub_status::BadMonitoredItemFilterUnsupported;
    DataChangeFilter dc;
    if (from_extension(f, dc) != status::Good) return sub_status::BadMonitoredItemFilterInvalid;
    // Data change filters apply to the Value attribute alone; items on other attributes can still
    // be monitored, but without a filter.
    if (item.rv.attribute_id != kValueAttribute) return sub_status::BadFilterNotAllowed;
    const auto trig = static_cast<int32_t>(dc.trigger);
    if (trig < 0 || trig > static_cast<int32_t>(DataChangeTrigger::status_value_timestamp))
      return sub_status::BadMonitoredItemFilterInvalid;
    out.trigger = dc.trigger;
    if (dc.deadband_type == 1) {
      // Written as a negated comparison so that NaN is refused together with negative numbers; the
      // second test refuses infinity.
      if (!(dc.deadband_value >= 0) || !std::isfinite(dc.deadband_value))
        return sub_status::BadDeadbandFilterInvalid;
      out.absolute_deadband = true;
      out.deadband = dc.deadband_value;
    } else if (dc.deadband_type == 2) {
      return sub_status::BadMonitoredItemFilterUnsupported;  // needs the node's EURange
    } else if (dc.deadband_type != 0) {
      return sub_status::BadDeadbandFilterInvalid;
    }
  }
  // Any negative interval asks for the publishing interval.
  const double wanted = p.sampling_interval < 0 ? sub.interval_ms : p.sampling_interval;
  // The publishing interval is copied here, so a later change to it leaves existing items at their
  // old rate. NaN is not below 0 and thus ends at the minimum sampling interval.
  out.sampling_ms = clamp_interval(wanted, limits_.min_sampling_interval_ms,
                                   limits_.max_sampling_interval_ms);
  out.queue_size = std::clamp<uint32_t>(p.queue_size, 1, limits_.max_queue_size);
  return status::Good;
}

void SubscriptionEngine::place(Subscription &sub, Item &item, uint64_t now_ms) {
  if (item.event) return;
  // A new number makes every earlier group entry of this item stale without searching for it.
  // Moving item 7 from 100 ms to 500 ms leaves (7, 1) in the old group and adds (7, 2) to the new
  // one. If it moves back before the old group samples, that group holds (7, 1) and (7, 3), and
  // just the latter is sampled.
  ++item.placement;
  auto g = std::find_if(sub.groups.begin(), sub.groups.end(),
                        [&](const auto &x) { return x.interval_ms == item.cfg.sampling_ms; });
  if (g == sub.groups.end()) {
    // The first sample is due one interval from now, since creating an item already reads its
    // value.
    sub.groups.push_back({item.cfg.sampling_ms, now_ms + item.cfg.sampling_ms, {}});
    g = std::prev(sub.groups.end());
  }
  g->members.emplace_back(item.id, item.placement);
}

void SubscriptionEngine::mark_pending(Subscription &sub, Item &item) {
  // Callers may use this freely after any change: it does nothing unless the item is reporting,
  // has something queued and is not listed yet. Items in sampling mode fill their queues but stay
  // off the list until they switch to reporting.
  if (item.mode != MonitoringMode::reporting || item.pending || !item.queued()) return;
  item.pending = true;
  sub.pending.push_back(item.id);
}

void SubscriptionEngine::queue_value(Subscription &sub, Item &item, DataValue dv) {
  // Stored before the timestamps are trimmed, so that a trigger on the source timestamp works even
  // for a client that did not ask to receive it. The order also matters because dv is moved away
  // below.
  item.last = dv;
  apply_timestamps(dv, item.timestamps, clock_());
  push_bounded(item.values, std::move(dv), item.cfg.queue_size, item.cfg.discard_oldest);
  mark_pending(sub, item);
}

// Reads the item and queues the value if it differs from the last one queued. Comparing with the
// queued value, not the last one read, lets slow drift through: with a deadband of 1 and readings
// 10, 10.6 and 11.2, the second is dropped and the third, 1.2 away from 10, is queued.
void SubscriptionEngine::sample(Subscription &sub, Item &item, const SessionInfo &info) {
  DataValue dv = read_(info, item.rv);
  if (item.last) {
    const DataValue &was = *item.last;
    const auto &c = item.cfg;
    // A status change counts under each trigger and bypasses the deadband.
    bool changed = was.status.value_or(status::Good) != dv.status.value_or(status::Good);
    if (!changed && c.trigger != DataChangeTrigger::status) {
      changed = c.absolute_deadband ? beyond_deadband(was.value, dv.value, c.deadband)
                                    : !(was.value == dv.value);
      if (!changed && c.trigger == DataChangeTrigger::status_value_timestamp)
        changed = was.source_timestamp != dv.source_timestamp ||
                  was.source_picoseconds != dv.source_picoseconds;
    }
    if (!changed) return;
  }
  queue_value(sub, item, std::move(dv));
}

void SubscriptionEngine::set_mode(Subscription &sub, Item &item, MonitoringMode mode,
                                  const SessionInfo &info) {
  if (mode == item.mode) return;
  const MonitoringMode was = item.mode;
  // Set before sampling below, because queue_value looks at the mode to decide whether the item
  // becomes pending.
  item.mode = mode;
  if (mode == MonitoringMode::disabled) {
    item.values.clear();
    item.events.clear();
    item.last.reset();
    return;  // a pending-list entry goes when the list is next read
  }
  // Disabling cleared the last value, so this read is queued without a comparison and the client
  // gets a current value at once.
  if (was == MonitoringMode::disabled && !item.event) sample(sub, item, info);
  // Covers the change from sampling to reporting, where values already queued become ready to
  // send.
  mark_pending(sub, item);
}

CreateMonitoredItemsResponse SubscriptionEngine::create_monitored_items(
    SessionKey s, const SessionInfo &info, const CreateMonitoredItemsRequest &req, uint64_t now_ms) {
  CreateMonitoredItemsResponse resp;
  Subscription *sub = live(s, req.subscription_id);
  StatusCode &result = resp.response_header.service_result;
  result = items_call_result(sub, valid_timestamps(req.timestamps_to_return), req.items_to_create.empty());
  if (result != status::Good) return resp;
  // Cannot be null here: the subscription was found for this session, and closing a session
  // removes its subscriptions.
  Session *owner = session(s);
  owner->info = info;
  // Both counts are taken once and then raised as items are created, so a single large request
  // cannot run past the limits and need not recount for each item.
  std::size_t in_all = monitored_item_count(), in_session = 0;
  for (uint32_t id : owner->subs) in_session += subs_.at(id)->items.size();
  // A limit of 0 means no limit. The test runs before creation, so with a limit of 5 an item is
  // refused once 5 exist.
  auto over = [](std::size_t n, uint32_t max) { return max != 0 && n >= max; };
  resp.results.reserve(req.items_to_create.size());
  for (const auto &c : req.items_to_create) {
    MonitoredItemCreateResult &r = resp.results.emplace_back();
    if (!valid_mode(c.monitoring_mode)) {
      r.status_code = status::BadMonitoringModeInvalid;
      continue;
    }
    if (over(in_session, limits_.max_monitored_items_per_session) || over(in_all, limits_.max_monitored_items)) {
      r.status_code = status::BadTooManyMonitoredItems;
      continue;
    }
    Item item;
    item.rv = c.item_to_monitor;
    item.event = item.rv.attribute_id == kEventNotifierAttribute;
    item.timestamps = req.timestamps_to_return;
    item.mode = c.monitoring_mode;
    // The node and attribute must be there; an event item's node must be
    // one that events can be subscribed at.
    DataValue first = read_(info, item.event ? ReadValueId{item.rv.node_id, kEventNotifierAttribute, {}, {}}
                                             : item.rv);
    const StatusCode fs = first.status.value_or(status::Good);
    if (item.event) {
      const auto *bits = first.value ? first.value->values<uint8_t>() : nullptr;
      if (fs.is_bad()) r.status_code = fs;
      else if (!bits || bits->size() != 1 || !((*bits)[0] & kSubscribeToEvents))
        r.status_code = status::BadNotSupported;
    } else if (refuses_item(fs)) {
      r.status_code = fs;
    }
    if (r.status_code != status::Good) continue;
    r.status_code = configure(item, c.requested_parameters, *sub, item.cfg, r.filter_result);
    if (r.status_code != status::Good) continue;
    while (next_item_id_ == 0) ++next_item_id_;
    item.id = next_item_id_++;
    r.monitored_item_id = item.id;
    r.revised_sampling_interval = item.cfg.sampling_ms;
    r.revised_queue_size = item.cfg.queue_size;
    // References to elements of an unordered_map survive later insertions, so placed stays valid
    // while the item is put into its group and queue.
    Item &placed = sub->items.emplace(item.id, std::move(item)).first->second;
    ++in_session;
    ++in_all;
    place(*sub, placed, now_ms);
    if (placed.event) sub->event_items.push_back(placed.id);
    else if (placed.mode != MonitoringMode::disabled) queue_value(*sub, placed, std::move(first));
  }
  return resp;
}

ModifyMonitoredItemsResponse SubscriptionEngine::modify_monitored_items(
    SessionKey s, const ModifyMonitoredItemsRequest &req, uint64_t now_ms) {
  ModifyMonitoredItemsResponse resp;
  Subscription *sub = live(s, req.subscription_id);
  StatusCode &result = resp.response_header.service_result;
  result = items_call_result(sub, valid_timestamps(req.timestamps_to_return), req.items_to_modify.empty());
  if (result != status::Good) return resp;
  for (const auto &m : req.items_to_modify) {
    MonitoredItemModifyResult &r = resp.results.emplace_back();
    auto it = sub->items.find(m.monitored_item_id);
    if (it == sub->items.end()) {
      r.status_code = status::BadMonitoredItemIdInvalid;
      continue;
    }
    Item &item = it->second;
    // Built apart from the item, so a refused change leaves the old settings, queue and timestamps
    // choice in force.
    ItemSettings cfg;
    r.status_code = configure(item, m.requested_parameters, *sub, cfg, r.filter_result);
    if (r.status_code != status::Good) continue;
    const bool moved = cfg.sampling_ms != item.cfg.sampling_ms;
    item.cfg = std::move(cfg);
    item.timestamps = req.timestamps_to_return;
    // Uses the new size and discard policy, so a modify that changes both drops values from the
    // newly chosen end. The last queued value stays as the reference for change detection.
    shrink_to(item.values, item.cfg.queue_size, item.cfg.discard_oldest);
    shrink_to(item.events, item.cfg.queue_size, item.cfg.discard_oldest);
    if (moved) place(*sub, item, now_ms);
    r.revised_sampling_interval = item.cfg.sampling_ms;
    r.revised_queue_size = item.cfg.queue_size;
  }
  return resp;
}

SetMonitoringModeResponse SubscriptionEngine::set_monitoring_mode(SessionKey s,
                                                                  const SetMonitoringModeRequest &req,
                                                                  uint64_t) {
  SetMonitoringModeResponse resp;
  Subscription *sub = live(s, req.subscription_id);
  StatusCode &result = resp.response_header.service_result;
  // An invalid mode is reported before an unknown subscription, and then no item is touched.
  result = valid_mode(req.monitoring_mode)
               ? items_call_result(sub, true, req.monitored_item_ids.empty())
               : status::BadMonitoringModeInvalid;
  if (result != status::Good) return resp;
  const SessionInfo &info = session(s)->info;
  for (uint32_t id : req.monitored_item_ids) {
    auto it = sub->items.find(id);
    if (it != sub->items.end()) set_mode(*sub, it->second, req.monitoring_mode, info);
    resp.results.push_back(it != sub->items.end() ? status::Good : status::BadMonitoredItemIdInvalid);
  }
  return resp;
}

DeleteMonitoredItemsResponse SubscriptionEngine::delete_monitored_items(
    SessionKey s, const DeleteMonitoredItemsRequest &req) {
  DeleteMonitoredItemsResponse resp;
  Subscription *sub = live(s, req.subscription_id);
  StatusCode &result = resp.response_header.service_result;
  result = items_call_result(sub, true, req.monitored_item_ids.empty());
  if (result != status::Good) return resp;
  resp.results.reserve(req.monitored_item_ids.size());
  bool events_gone = false;
  for (uint32_t id : req.monitored_item_ids) {
    auto it = sub->items.find(id);
    if (it == sub->items.end()) {
      resp.results.push_back(status::BadMonitoredItemIdInvalid);
      continue;
    }
    events_gone |= it->second.event;
    sub->items.erase(it);  // sampling-group and pending entries go lazily
    resp.results.push_back(status::Good);
  }
  if (events_gone)
    std::erase_if(sub->event_items, [&](uint32_t id) { return !sub->items.count(id); });
  return resp;
}

// ---- Publishing ----

bool SubscriptionEngine::has_notifications(Subscription &sub) {
  if (!sub.enabled) return false;
  while (!sub.pending.empty()) {
    auto it = sub.items.find(sub.pending.front());
    if (it != sub.items.end()) {
      if (it->second.mode == MonitoringMode::reporting && it->second.queued()) return true;
      it->second.pending = false;
    }
    sub.pending.pop_front();
  }
  return false;
}

NotificationMessage SubscriptionEngine::take_notifications(Subscription &sub, bool &more) {
  // The smaller of the client's and the server's limit, where 0 on either side means none: 0 and
  // 50 give 50, 100 and 50 give 50, 0 and 0 leave the message unbounded.
  uint32_t cap = sub.max_notifications;
  if (limits_.max_notifications_per_message && (!cap || limits_.max_notifications_per_message < cap))
    cap = limits_.max_notifications_per_message;
  DataChangeNotification changes;
  EventNotificationList events;
  uint32_t count = 0;
  auto room = [&] { return cap == 0 || count < cap; };
  // The limit spans items. With a limit of 3, two values queued in A and five in B, the message
  // takes both from A and one from B. B then stays at the front with four left, and more becomes
  // true.
  while (room() && has_notifications(sub)) {
    Item &item = sub.items.find(sub.pending.front())->second;
    for (; room() && !item.values.empty(); ++count) {
      changes.monitored_items.push_back({item.cfg.client_handle, std::move(item.values.front())});
      item.values.pop_front();
    }
    for (; room() && !item.events.empty(); ++count) {
      events.events.push_back({item.cfg.client_handle, std::move(item.events.front())});
      item.events.pop_front();
    }
    if (!item.queued()) {
      // The flag and the list entry are cleared together; otherwise mark_pending would take the
      // item for listed and leave its next value unsent.
      item.pending = false;
      sub.pending.pop_front();
    }
  }
  more = has_notifications(sub);
  NotificationMessage m;
  if (!changes.monitored_items.empty()) m.notification_data.push_back(to_extension(changes));
  if (!events.events.empty()) m.notification_data.push_back(to_extension(events));
  return m;
}

void SubscriptionEngine::send(SessionKey key, Subscription &sub, const QueuedPublish &q,
                              uint64_t now_ms) {
  Ready r;
  r.session = key;
  r.request_id = q.request_id;
  r.status = status::Good;
  PublishResponse &p = r.response;
  p.response_header.request_handle = q.request_handle;
  p.subscription_id = sub.id;
  p.results = q.ack_results;
  // Any message, a keep-alive included, ends the wait and restarts both counters.
  sub.late = false;
  sub.keep_alive_counter = 0;
  sub.lifetime_counter = 0;
  sub.message_sent = true;
  NotificationMessage &m = p.notification_message;
  // The StatusChange is the subscription's last message. The subscription is destroyed here, so
  // neither this function nor its caller may use the reference afterwards.
  if (sub.expired) {
    StatusChangeNotification sc;
    sc.status = status::BadTimeout;
    m.notification_data.push_back(to_extension(sc));
    m.sequence_number = sub.next_seq;
    m.publish_time = clock_();
    outbox_.push_back(std::move(r));
    delete_subscription(sub.id);
    return;
  }
  if (has_notifications(sub)) {
    m = take_notifications(sub, p.more_notifications);
    m.sequence_number = sub.next_seq;
    sub.next_seq = after(sub.next_seq);
    m.publish_time = clock_();
    // The message is kept for Republish until it is acknowledged or pushed out by newer ones; at
    // least the latest is kept even if the configured limit is 0.
    sub.sent.push_back(m);
    while (sub.sent.size() > std::max<uint32_t>(1, limits_.max_retransmission_messages))
      sub.sent.pop_front();
    // Left late, so the next waiting request continues with the rest without another publishing
    // interval. The new waiting time puts it behind others of equal priority that have waited
    // longer.
    if (p.more_notifications) {
      sub.late = true;
      sub.late_since = now_ms;
    }
  } else {
    m.sequence_number = sub.next_seq;  // a keep-alive names the next number, unused
    m.publish_time = clock_();
  }
  // The list includes the message just stored above, but not the number named by a keep-alive, for
  // which nothing is stored.
  for (const auto &k : sub.sent) p.available_sequence_numbers.push_back(k.sequence_number);
  outbox_.push_back(std::move(r));
}

// Pairs the session's queued requests with its subscriptions that wait to
// send: highest priority first, then the one waiting longest.
void SubscriptionEngine::serve(SessionKey key, Session &ss, uint64_t now_ms) {
  // The subscriptions are scanned again for each request, since send can leave the chosen one
  // late, clear it or delete it altogether. Subscriptions equal in priority and waiting time go in
  // the order of the session's list.
  while (!ss.requests.empty()) {
    Subscription *best = nullptr;
    for (uint32_t id : ss.subs) {
      Subscription &sub = *subs_.at(id);
      if (!sub.late) continue;
      if (!best || sub.priority > best->priority ||
          (sub.priority == best->priority && sub.late_since < best->late_since))
        best = &sub;
    }
    if (!best) break;
    const QueuedPublish q = std::move(ss.requests.front());
    ss.requests.pop_front();
    send(key, *best, q, now_ms);
  }
  // Sending the StatusChange may have removed the last subscription, in which case the remaining
  // requests have nothing left to wait for.
  if (ss.subs.empty()) answer_all(ss, key, sub_status::BadNoSubscription);
}

void SubscriptionEngine::on_publishing_timer(Subscription &sub, Session &ss, uint64_t now_ms) {
  // An interval counts towards the lifetime just when no Publish request is waiting. With a
  // lifetime count of 30, the thirtieth such interval in a row ends the subscription.
  if (ss.requests.empty()) ++sub.lifetime_counter;
  else sub.lifetime_counter = 0;
  if (sub.lifetime_counter >= sub.lifetime_count) {
    sub.expired = true;
    // An expired subscription drops its items and stored messages now but stays late, so the
    // session's next Publish request can carry its StatusChange.
    sub.late = true;
    sub.late_since = now_ms;
    sub.items.clear();
    sub.groups.clear();
    sub.event_items.clear();
    sub.pending.clear();
    sub.sent.clear();
    return;
  }
  // Already waiting: returning here keeps the original late_since, on which the order among equal
  // priorities depends.
  if (sub.late) return;
  // The counter is last so that it goes up just for intervals with nothing to send. With a
  // keep-alive count of 3, two empty intervals pass in silence and the third asks for a
  // keep-alive.
  if (!sub.message_sent || has_notifications(sub) || ++sub.keep_alive_counter >= sub.keep_alive_count) {
    sub.late = true;
    sub.late_since = now_ms;
  }
}

void SubscriptionEngine::publish(SessionKey s, uint32_t request_id, const PublishRequest &req,
                                 uint64_t now_ms) {
  QueuedPublish q;
  q.request_id = request_id;
  q.request_handle = req.request_header.request_handle;
  // A timeout hint of 0 leaves the deadline at kNoDeadline, so the request waits for as long as it
  // takes.
  if (req.request_header.timeout_hint) q.deadline_ms = now_ms + req.request_header.timeout_hint;
  Session *ss = session(s);
  if (!ss || ss->subs.empty()) {
    answer(s, q, sub_status::BadNoSubscription);
    return;
  }
  // Acknowledgements are handled before anything is sent, so a message acknowledged here no longer
  // shows up in the response's available sequence numbers. Acknowledging the same number twice
  // gives BadSequenceNumberUnknown the second time.
  for (const auto &ack : req.subscription_acknowledgements) {
    Subscription *sub = owned(s, ack.subscription_id);
    StatusCode rs = status::BadSubscriptionIdInvalid;
    if (sub) {
      auto it = std::find_if(sub->sent.begin(), sub->sent.end(),
                             [&](const auto &m) { return m.sequence_number == ack.sequence_number; });
      rs = it == sub->sent.end() ? sub_status::BadSequenceNumberUnknown : status::Good;
      if (it != sub->sent.end()) sub->sent.erase(it);
    }
    q.ack_results.push_back(rs);
  }
  // One request shows that the client is alive for all subscriptions of the session, whichever of
  // them it ends up serving.
  for (uint32_t id : ss->subs) subs_.at(id)->lifetime_counter = 0;
  // The oldest request makes way for the new one, so a client that sends too many still has its
  // latest requests waiting.
  if (ss->requests.size() >= limits_.max_publish_requests_per_session) {
    answer(s, ss->requests.front(), sub_status::BadTooManyPublishRequests);
    ss->requests.pop_front();
  }
  ss->requests.push_back(std::move(q));
  // A subscription that is already late is answered at once into outbox_, without waiting for its
  // next interval.
  serve(s, *ss, now_ms);
}

RepublishResponse SubscriptionEngine::republish(SessionKey s, const RepublishRequest &req) {
  RepublishResponse resp;
  Subscription *sub = owned(s, req.subscription_id);
  if (!sub) {
    resp.response_header.service_result = status::BadSubscriptionIdInvalid;
    return resp;
  }
  auto it = std::find_if(sub->sent.begin(), sub->sent.end(), [&](const auto &m) {
    return m.sequence_number == req.retransmit_sequence_number;
  });
  if (it == sub->sent.end()) resp.response_header.service_result = sub_status::BadMessageNotAvailable;
  else resp.notification_message = *it;
  return resp;
}

// The order of the steps matters. Overdue requests go first so that none of them is used for a
// message, and sampling comes before the publishing timers so that a value read now can leave in
// this same call. Serving comes last because it can erase subscriptions, which must not happen
// while subs_ is being walked.
void SubscriptionEngine::tick(uint64_t now_ms, std::vector<Ready> &out) {
  for (auto &[key, ss] : sessions_) {
    std::deque<QueuedPublish> kept;
    for (auto &q : ss->requests) {
      if (q.deadline_ms <= now_ms) answer(key, q, status::BadTimeout);
      else kept.push_back(std::move(q));
    }
    ss->requests = std::move(kept);
  }
  for (auto &[id, subp] : subs_) {
    Subscription &sub = *subp;
    const SessionInfo &info = sessions_.at(sub.session)->info;
    for (auto &g : sub.groups) {
      if (now_ms < g.next_ms) continue;
      // Live entries are moved down over stale ones in the same pass that samples them; w does not
      // get ahead of the entry being read. Disabled items keep their entry and are just not read.
      std::size_t w = 0;
      for (const auto &member : g.members) {
        auto it = sub.items.find(member.first);
        if (it == sub.items.end() || it->second.placement != member.second) continue;
        g.members[w++] = member;
        if (it->second.mode != MonitoringMode::disabled) sample(sub, it->second, info);
      }
      g.members.resize(w);
      // Adding the interval keeps a steady rhythm despite small delays: with 100 ms and a due time
      // of 1000, sampling at 1030 sets 1100. If that is already past, as at 1250, the missed
      // samples are skipped and the next is due at 1350.
      g.next_ms += g.interval_ms;
      if (g.next_ms <= now_ms) g.next_ms = now_ms + g.interval_ms;
    }
    std::erase_if(sub.groups, [](const auto &g) { return g.members.empty(); });
  }
  for (auto &[id, subp] : subs_) {
    Subscription &sub = *subp;
    Session &ss = *sessions_.at(sub.session);
    // Intervals missed (a late tick) count one by one, as far as they can matter.
    for (uint32_t n = 0; !sub.expired && now_ms >= sub.next_publish_ms; ++n) {
      // Caps the catch-up after a long pause. Without waiting requests the subscription expires
      // within lifetime_count rounds, and with them further rounds change nothing once it is late,
      // so the timer can restart from now.
      if (n > sub.lifetime_count) {
        sub.next_publish_ms = now_ms + sub.interval_ms;
        break;
      }
      on_publishing_timer(sub, ss, now_ms);
      sub.next_publish_ms += sub.interval_ms;
    }
  }
  for (auto &[key, ss] : sessions_)
    if (!ss->requests.empty()) serve(key, *ss, now_ms);
  // Moves out the answers made by this call together with those left by service calls since the
  // previous tick.
  out.insert(out.end(), std::make_move_iterator(outbox_.begin()),
             std::make_move_iterator(outbox_.end()));
  outbox_.clear();
}

uint64_t SubscriptionEngine::next_deadline_ms() const {
  // Answers already waiting make a tick due immediately.
  if (!outbox_.empty()) return 0;
  uint64_t t = kNoDeadline;
  for (const auto &[id, sub] : subs_) {
    // An expired subscription has no timers left to run; it waits for a Publish request, and that
    // request puts the answer in outbox_.
    if (sub->expired) continue;
    t = std::min(t, sub->next_publish_ms);
    for (const auto &g : sub->groups) t = std::min(t, g.next_ms);
  }
  for (const auto &[key, ss] : sessions_)
    for (const auto &q : ss->requests) t = std::min(t, q.deadline_ms);
  return t;
}

// ---- Events and sessions ----

void SubscriptionEngine::trigger_event(const NodeId &emitter, const EventFields &fields,
                                       const EventTypeTest &of_type) {
  for (auto &[id, subp] : subs_) {
    Subscription &sub = *subp;
    // An item takes events from exactly the node it monitors; the comparison does not look at
    // parent nodes. The select clauses are evaluated after the where clause has let the event
    // through. The event then waits in the queue for the publishing timer, like a sampled value.
    for (uint32_t item_id : sub.event_items) {
      Item &item = sub.items.at(item_id);
      if (item.mode == MonitoringMode::disabled || !(item.rv.node_id == emitter)) continue;
      if (!item.cfg.events.passes(fields, of_type)) continue;
      push_bounded(item.events, item.cfg.events.select(fields, of_type), item.cfg.queue_size,
                   item.cfg.discard_oldest);
      mark_pending(sub, item);
    }
  }
}

void SubscriptionEngine::set_session_info(SessionKey s, const SessionInfo &info) {
  // Samples taken by later ticks read with this information, so it affects existing items as well
  // as new ones.
  if (Session *ss = session(s)) ss->info = info;
}

void SubscriptionEngine::close_session(SessionKey s) {
  auto it = sessions_.find(s);
  if (it == sessions_.end()) return;
  // Erases from subs_ directly, because delete_subscription would also remove the id from the very
  // list being walked here.
  for (uint32_t id : it->second->subs) subs_.erase(id);
  // Done before the session entry goes, since the requests live in it. The answers stay in outbox_
  // and leave with the next tick.
  answer_all(*it->second, s, status::BadSessionClosed);
  sessions_.erase(it);
}

std::size_t SubscriptionEngine::subscription_count() const { return subs_.size(); }

// Adds up the items of all subscriptions on each call, so its cost grows with the number of
// subscriptions, not of items.
std::size_t SubscriptionEngine::monitored_item_count() const {
  std::size_t n = 0;
  for (const auto &[id, sub] : subs_) n += sub->items.size();
  return n;
}

}  // namespace vb::ua
