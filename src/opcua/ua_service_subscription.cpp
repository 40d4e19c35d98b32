// The subscription service set: subscriptions, monitored items, Publish
// and Republish served by the engine, and the delivery of its answers.
#include "opcua/ua_server_internal.h"

namespace vb::ua {

namespace {

// A subscription service: the engine fills the body and the result.
template <class Req, class Fn>
Reply engine_call(ServiceContext &c, Session &ss, const Req &req, Fn fn) {
  auto resp = fn(*c.impl.subs, c.impl.effective_now());
  (void)ss;
  const StatusCode result = resp.response_header.service_result;
  if (result.is_bad()) return fault(req.request_header, result);
  fill_header(resp, req.request_header, result);
  return encode_response(resp);
}

}  // namespace

#define VB_ENGINE_SERVICE(name, Req, ...)                                    \
  Reply serve(ServiceContext &c, Session &ss, const Req &req) {              \
    return engine_call(c, ss, req, [&](SubscriptionEngine &e, uint64_t now) { \
      (void)now;                                                             \
      return e.name(__VA_ARGS__);                                            \
    });                                                                      \
  }
VB_ENGINE_SERVICE(create_subscription, CreateSubscriptionRequest, ss.key, ss.info, req, now)
VB_ENGINE_SERVICE(modify_subscription, ModifySubscriptionRequest, ss.key, req, now)
VB_ENGINE_SERVICE(set_publishing_mode, SetPublishingModeRequest, ss.key, req)
VB_ENGINE_SERVICE(delete_subscriptions, DeleteSubscriptionsRequest, ss.key, req)
VB_ENGINE_SERVICE(create_monitored_items, CreateMonitoredItemsRequest, ss.key, ss.info, req, now)
VB_ENGINE_SERVICE(modify_monitored_items, ModifyMonitoredItemsRequest, ss.key, req, now)
VB_ENGINE_SERVICE(set_monitoring_mode, SetMonitoringModeRequest, ss.key, req, now)
VB_ENGINE_SERVICE(delete_monitored_items, DeleteMonitoredItemsRequest, ss.key, req)
VB_ENGINE_SERVICE(republish, RepublishRequest, ss.key, req)
#undef VB_ENGINE_SERVICE

// Queued: the answer leaves later, through the engine's tick.
Reply serve(ServiceContext &c, Session &ss, const PublishRequest &req) {
  c.impl.subs->publish(ss.key, c.request_id, req, c.impl.effective_now());
  return {};
}

// Sends the subscriptions' answers to queued publish requests, each on the
// channel its session is on now (dropped when that channel is gone).
void pump_subscriptions(Server::Impl &impl) {
  std::vector<SubscriptionEngine::Ready> ready;
  impl.subs->tick(impl.effective_now(), ready);
  for (auto &r : ready) {
    Session *ss = nullptr;
    for (auto &[token, sp] : impl.sessions)
      if (sp->key == r.session) ss = sp.get();
    if (!ss) continue;
    Server::Connection *conn = nullptr;
    for (auto &c : impl.connections)
      if (c->channel.open && c->channel.id == ss->channel_id && !c->closing) conn = c.get();
    if (!conn) continue;
    RequestHeader rh;
    rh.request_handle = r.response.response_header.request_handle;
    if (r.status.is_bad()) {
      send_message(*conn, MessageType::message, r.request_id, fault(rh, r.status), &rh);
      continue;
    }
    r.response.response_header.timestamp = now_dt();
    send_message(*conn, MessageType::message, r.request_id, encode_response(r.response), &rh);
  }
}

}  // namespace vb::ua
