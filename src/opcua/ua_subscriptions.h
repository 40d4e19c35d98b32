// The server side of subscriptions and monitored items: sampling, queues,
// the publishing cycle (notifications, keep-alives, lifetime), sequence
// numbers, acknowledgements, Republish and events.
//
// No sockets, no clock and no lock of its own: the server owns one engine,
// calls it under its lock on its thread, and passes the time (`now_ms`, a
// monotonic millisecond count) to every call that depends on it. Sessions
// are an opaque key of the server's choosing.
//
// Responses. The service calls return the response with its body filled and
// response_header.service_result set (Good, or the service-level failure
// such as BadSubscriptionIdInvalid or BadNothingToDo); the server fills the
// rest of the header (timestamp, request handle) and answers a Bad
// service_result with a ServiceFault of that code.
//
// Publish. publish() queues the request; every answer to a Publish (a
// notification message, a keep-alive, or a fault such as BadNoSubscription,
// BadTooManyPublishRequests, BadTimeout, BadSessionClosed) leaves through
// tick() as a Ready. A call that produced answers (publish, delete,
// close_session) makes next_deadline_ms() return 0, so the server calls
// tick() after every request it serves, and otherwise bounds its wait with
// next_deadline_ms().
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/ua_event_filter.h"
#include "opcua/ua_server.h"
#include "opcua/ua_subscription_services.h"

namespace vb::ua {

// The codes of the subscription services that the common table does not
// carry.
namespace sub_status {
inline constexpr StatusCode BadMonitoredItemFilterInvalid = status::BadMonitoredItemFilterInvalid;
inline constexpr StatusCode BadMonitoredItemFilterUnsupported = status::BadMonitoredItemFilterUnsupported;
inline constexpr StatusCode BadFilterNotAllowed = status::BadFilterNotAllowed;
inline constexpr StatusCode BadEventFilterInvalid = status::BadEventFilterInvalid;
inline constexpr StatusCode BadTooManyPublishRequests = status::BadTooManyPublishRequests;
inline constexpr StatusCode BadNoSubscription = status::BadNoSubscription;
inline constexpr StatusCode BadSequenceNumberUnknown = status::BadSequenceNumberUnknown;
inline constexpr StatusCode BadMessageNotAvailable = status::BadMessageNotAvailable;
inline constexpr StatusCode BadDeadbandFilterInvalid = status::BadDeadbandFilterInvalid;
inline constexpr StatusCode BadFilterOperatorUnsupported = status::BadFilterOperatorUnsupported;
// The info bits a kept value carries when its queue lost values next to it:
// info type DataValue with the overflow bit.
inline constexpr uint32_t kOverflowInfoBits = 0x0480u;
}  // namespace sub_status

struct SubscriptionLimits {
  uint32_t min_publishing_interval_ms = 50;
  uint32_t max_publishing_interval_ms = 3600000;
  uint32_t min_sampling_interval_ms = 50;
  uint32_t max_sampling_interval_ms = 3600000;
  uint32_t max_keep_alive_count = 10000;
  uint32_t max_lifetime_count = 100000;  // never below 3 x the keep-alive count
  uint32_t max_queue_size = 10000;
  uint32_t default_event_queue_size = 1000;  // an event item asking 0
  uint32_t max_subscriptions_per_session = 100;
  // Monitored items of one session and of all (0: no limit); an item past
  // either is refused with BadTooManyMonitoredItems.
  uint32_t max_monitored_items_per_session = 0;
  uint32_t max_monitored_items = 0;
  uint32_t max_publish_requests_per_session = 100;
  uint32_t max_retransmission_messages = 100;  // kept per subscription for Republish
  // A server cap on notifications per message (0: the client's alone).
  uint32_t max_notifications_per_message = 0;
};

class SubscriptionEngine {
 public:
  using SessionKey = uint64_t;
  // The server's attribute read as the given session would do it, data
  // sources included. Its status tells what exists: BadNodeIdUnknown,
  // BadAttributeIdInvalid (and the index-range and encoding codes) refuse
  // the item at creation; any other code is sampled and reported.
  using ReadHook = std::function<DataValue(const SessionInfo &, const ReadValueId &)>;
  // The wall clock for publish times and server timestamps.
  using ClockHook = std::function<DateTime()>;

  // One answer to a queued Publish. status Bad: the server answers with a
  // ServiceFault of that code; Good: it sends response, whose header has
  // the request handle and service_result set (the server adds the
  // timestamp).
  struct Ready {
    SessionKey session = 0;
    uint32_t request_id = 0;
    StatusCode status;
    PublishResponse response;
  };

  static constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

  explicit SubscriptionEngine(ReadHook read, SubscriptionLimits limits = {}, ClockHook clock = {});
  ~SubscriptionEngine();
  SubscriptionEngine(const SubscriptionEngine &) = delete;
  SubscriptionEngine &operator=(const SubscriptionEngine &) = delete;

  // ---- Subscriptions ----
  CreateSubscriptionResponse create_subscription(SessionKey s, const SessionInfo &info,
                                                 const CreateSubscriptionRequest &req,
                                                 uint64_t now_ms);
  ModifySubscriptionResponse modify_subscription(SessionKey s, const ModifySubscriptionRequest &req,
                                                 uint64_t now_ms);
  SetPublishingModeResponse set_publishing_mode(SessionKey s, const SetPublishingModeRequest &req);
  DeleteSubscriptionsResponse delete_subscriptions(SessionKey s,
                                                   const DeleteSubscriptionsRequest &req);

  // ---- Monitored items ----
  // Value (or any other attribute) as data-change items; EventNotifier as
  // event items on a node whose EventNotifier has SubscribeToEvents. The
  // first sample is read at creation and queued as the initial value.
  CreateMonitoredItemsResponse create_monitored_items(SessionKey s, const SessionInfo &info,
                                                      const CreateMonitoredItemsRequest &req,
                                                      uint64_t now_ms);
  ModifyMonitoredItemsResponse modify_monitored_items(SessionKey s,
                                                      const ModifyMonitoredItemsRequest &req,
                                                      uint64_t now_ms);
  SetMonitoringModeResponse set_monitoring_mode(SessionKey s, const SetMonitoringModeRequest &req,
                                                uint64_t now_ms);
  DeleteMonitoredItemsResponse delete_monitored_items(SessionKey s,
                                                      const DeleteMonitoredItemsRequest &req);

  // ---- Publishing ----
  // Processes the acknowledgements (their results travel in the response
  // that answers this request) and queues the request.
  void publish(SessionKey s, uint32_t request_id, const PublishRequest &req, uint64_t now_ms);
  RepublishResponse republish(SessionKey s, const RepublishRequest &req);
  // Samples what is due, runs the publishing timers and appends every
  // answer ready to out.
  void tick(uint64_t now_ms, std::vector<Ready> &out);
  // The earliest time tick has work; 0 when answers wait; kNoDeadline.
  uint64_t next_deadline_ms() const;

  // ---- Events and sessions ----
  // Queues the event for every event item on the emitter (the Server
  // object, i=2253, for the site's events) whose where clause passes it:
  // one field per select clause, null where the event has no such field.
  // of_type answers OfType and the select clauses of an event subtype.
  void trigger_event(const NodeId &emitter, const EventFields &fields,
                     const EventTypeTest &of_type = {});
  // The session's login changed (ActivateSession): later samples read as
  // this.
  void set_session_info(SessionKey s, const SessionInfo &info);
  // Deletes the session's subscriptions; its queued Publish requests are
  // answered BadSessionClosed by the next tick.
  void close_session(SessionKey s);

  std::size_t subscription_count() const;
  std::size_t monitored_item_count() const;

 private:
  struct ItemSettings;
  struct Item;
  struct Subscription;
  struct Session;
  struct QueuedPublish;

  Session *session(SessionKey s);
  Subscription *owned(SessionKey s, uint32_t id);
  Subscription *live(SessionKey s, uint32_t id);  // owned and not expired
  void delete_subscription(uint32_t id);
  void answer_all(Session &ss, SessionKey key, StatusCode status);
  void answer(SessionKey key, const QueuedPublish &q, StatusCode status);
  void revise(Subscription &sub, double interval, uint32_t lifetime, uint32_t keep_alive,
              uint32_t max_notifications, uint8_t priority) const;
  StatusCode configure(const Item &item, const MonitoringParameters &p, const Subscription &sub,
                       ItemSettings &out, ExtensionObject &filter_result) const;
  void place(Subscription &sub, Item &item, uint64_t now_ms);
  void sample(Subscription &sub, Item &item, const SessionInfo &info);
  void queue_value(Subscription &sub, Item &item, DataValue dv);
  void mark_pending(Subscription &sub, Item &item);
  void set_mode(Subscription &sub, Item &item, MonitoringMode mode, const SessionInfo &info);
  bool has_notifications(Subscription &sub);
  void on_publishing_timer(Subscription &sub, Session &ss, uint64_t now_ms);
  void serve(SessionKey key, Session &ss, uint64_t now_ms);
  void send(SessionKey key, Subscription &sub, const QueuedPublish &q, uint64_t now_ms);
  NotificationMessage take_notifications(Subscription &sub, bool &more);

  ReadHook read_;
  SubscriptionLimits limits_;
  ClockHook clock_;
  std::map<uint32_t, std::unique_ptr<Subscription>> subs_;
  std::unordered_map<SessionKey, std::unique_ptr<Session>> sessions_;
  std::vector<Ready> outbox_;
  uint32_t next_subscription_id_ = 1;
  uint32_t next_item_id_ = 1;
};

}  // namespace vb::ua
