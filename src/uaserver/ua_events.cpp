// The event type, the reused event instance and its firing.
#include "uaserver/ua_events.h"

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"

namespace ua = vb::ua;

namespace {

constexpr const char *kEventTypeName = "SimpleEventType";
constexpr const char *kLocale = "zh_CN";

// The property browse_name (namespace 0) of the event node; a null id when
// it has none. The caller holds the server lock.
UA_NodeId event_field(ua::Server &server, const UA_NodeId &event, const char *browse_name) {
  ua::BrowsePath path;
  path.starting_node = event;
  path.relative_path.elements.push_back({ua::ns0_id(ua::ns0::HasProperty), false, true, {0, browse_name}});
  const ua::BrowsePathResult found = server.address_space().translate(path);
  return found.targets.empty() ? UA_NodeId{} : found.targets.front().target_id.node_id;
}

// Writes one field of the event; the write's status (BadNodeIdUnknown when
// the event has no such field).
ua::StatusCode write_field(ua::Server &server, const UA_NodeId &event, const char *browse_name,
                           ua::Variant value) {
  const UA_NodeId field = event_field(server, event, browse_name);
  if (field.is_null()) return ua::status::BadNodeIdUnknown;
  ua::DataValue dv;
  dv.value = std::move(value);
  return server.write(field, dv);
}

}  // namespace

ua::StatusCode addBaseEventType(ua::Server *server, const char *eventName, UA_NodeId *eventType,
                                UA_NodeId *outId) {
  ua::Server::DataTypeSpec type;
  type.id = UA_NodeId::numeric(1, 0);  // assigned by the server
  type.browse_name = {0, eventName};
  type.display_name = {kLocale, eventName};
  type.description = {kLocale, eventName};
  ua::StatusCode s = server->add_event_type(type, eventType);
  if (s != ua::status::Good)
    PROTO_LOG(LOG_WARNING, "createEvent failed. StatusCode %s", std::string(ua::status_name(s)).c_str());
  // The instance takes the type's name; it stays for the life of the server.
  s = server->add_event(*eventType, {1, eventName}, outId);
  if (s != ua::status::Good)
    PROTO_LOG(LOG_WARNING, "createEvent failed. StatusCode %s", std::string(ua::status_name(s)).c_str());
  return s;
}

int callTotleEvent(ua::Server *server, UA_NodeId *eventNodeId, const char *source, int Severity,
                   const char *message) {
  // One firing at a time: the instance is shared by every caller.
  std::lock_guard one_firing(server->lock());
  const UA_NodeId &event = *eventNodeId;
  write_field(*server, event, "Time", ua::Variant::scalar(ua::DateTime::from_unix_ms(vb::clock().epoch_ms())));
  write_field(*server, event, "SourceName", ua::Variant::scalar(std::string(source != nullptr ? source : "")));
  write_field(*server, event, "Severity", ua::Variant::scalar(static_cast<uint16_t>(Severity)));
  write_field(*server, event, "Message",
              ua::Variant::scalar(ua::LocalizedText{kLocale, message != nullptr ? message : ""}));
  const ua::StatusCode s = server->trigger_event(event);
  if (s != ua::status::Good) {
    PROTO_LOG(LOG_WARNING, "Triggering event failed. StatusCode %s", std::string(ua::status_name(s)).c_str());
    return -1;
  }
  return 0;
}

void callBaseEvent(const char *source, int Severity, const char *message) {
  UA_SERVER_PARAM *param = get_ua_server_param();
  if (param == nullptr || !param->ua_server) return;
  callTotleEvent(param->ua_server.get(), &param->outId, source, Severity, message);
}

void UA_Event_Init(void *ua_server_param) {
  auto *param = static_cast<UA_SERVER_PARAM *>(ua_server_param);
  if (param == nullptr || !param->ua_server) {
    PROTO_LOG(LOG_ERR, "create server before creat event!");
    return;
  }
  addBaseEventType(param->ua_server.get(), kEventTypeName, &param->eventType, &param->outId);
}
