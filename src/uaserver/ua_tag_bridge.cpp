// The tag-node bridge: tag variables read from and written to their tags,
// and the value writers and readers of plain variables.
#include "uaserver/ua_tag_bridge.h"

#include <cstdio>
#include <string>

#include "logs/event_log.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "tagdb/channel.h"
#include "tagdb/online.h"
#include "tagdb/tagdb.h"

namespace ua = vb::ua;

namespace {

// Longest user name the operation log takes as it is.
constexpr std::size_t kMaxUserName = 127;
// Readings of the write list above its limit before a write is refused.
constexpr int kPendingReadings = 3;

bool is_float_tag(const tag_t *tag) { return tag->data_type != TYPE_TAG_INT; }

// The written value in the tag's own view: an Int32 for an integer tag, a
// Double for any other; false when the value is missing or of another type.
bool written_value(const tag_t *tag, const ua::DataValue &in, data_cache_u &out) {
  if (!in.value || in.value->is_array()) return false;
  if (is_float_tag(tag)) {
    const auto *d = in.value->values<double>();
    if (d == nullptr || d->size() != 1) return false;
    out.to_float = d->front();
  } else {
    const auto *i = in.value->values<int32_t>();
    if (i == nullptr || i->size() != 1) return false;
    out.to_int = i->front();
  }
  return true;
}

// The value as both logs show it: "%d" for an integer tag, "%f" otherwise.
std::string value_text(const tag_t *tag, data_cache_u v) {
  char buf[64];
  if (is_float_tag(tag))
    std::snprintf(buf, sizeof buf, "%f", v.to_float);
  else
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v.to_int));
  return buf;
}

// The write list guard: re-reads the channel's count while it is above the
// limit, warning twice, then refusing with an error at the third reading.
bool too_many_pending(const tag_t *tag) {
  for (int reading = 1; check_list_num(tag->chan_ptr) > TAGDB_MAX_PENDING_WRITES; ++reading) {
    if (reading < kPendingReadings) {
      EMS_LOG(LOG_WARNING, "warning:[%s] list have to many message write wait next write!!", tag->disp_name);
    } else {
      EMS_LOG(LOG_ERR, "error:[%s] list have to many message write error!!", tag->disp_name);
      return true;
    }
  }
  return false;
}

vantor_bridge_t *root_of(const tag_t *tag) {
  if (tag->chan_ptr != nullptr && tag->chan_ptr->var != nullptr) return tag->chan_ptr->var;
  return get_vantor_bridge_var();
}

void add_operation_log(const ua::SessionInfo &session, const tag_t *tag, const std::string &value) {
  const vantor_bridge_t *var = root_of(tag);
  if (var == nullptr || var->opt_log == nullptr) return;
  const std::string &user = session.user_name;
  const char *who = !user.empty() && user.size() <= kMaxUserName ? user.c_str() : "unknown";
  // A master writing into its slave is the master's operation, not the slave's.
  if (get_cabinet_info()->is_slave != 0 && user == "host") return;
  vb::uaserver::tag_write_opt_log()(static_cast<opt_log_t *>(var->opt_log), who, tag->dev_ptr->no,
                                    language_translate("Set"), tag->disp_name, value.c_str());
}

// The value written through the internal session into a plain variable.
void write_value(ua::Server *server, const UA_NodeId &id, ua::Variant value, const ua::StatusCode *status) {
  if (server == nullptr) return;
  ua::DataValue dv;
  dv.value = std::move(value);
  if (status != nullptr) dv.status = *status;
  (void)server->write(id, dv);
}

// The value of a plain variable read through the internal session as T;
// what says which reader is logging.
template <class T>
int read_value(ua::Server *server, const UA_NodeId &id, T &out, const char *what) {
  if (server == nullptr) return -1;
  ua::DataValue dv;
  const ua::StatusCode s = server->read(id, dv);
  if (s.is_bad()) {
    EMS_LOG(LOG_ERR, "%s err code:%d", what, static_cast<int>(s.value));
    return -1;
  }
  const std::vector<T> *v = dv.value ? dv.value->values<T>() : nullptr;
  if (v == nullptr || v->size() != 1 || dv.value->is_array()) {
    EMS_LOG(LOG_ERR, "%s type err", what);
    return -1;
  }
  out = v->front();
  return 0;
}

}  // namespace

ua::StatusCode readTag(const ua::SessionInfo &session, const UA_NodeId &, void *context, ua::DataValue &out) {
  if (session.internal) return ua::status::Good;
  const tag_t *tag = static_cast<const tag_t *>(context);
  if (tag == nullptr) return ua::status::BadInternalError;
  const bool good = tag->force_set_cache.valid ||
                    (tag->state_code == 0 && tag->dev_ptr != nullptr && check_online(tag->dev_ptr) != 0);
  out.status = good ? ua::status::Good : ua::status::Bad;
  if (is_float_tag(tag))
    out.value = ua::Variant::scalar<double>(tag->read_cache.to_float());
  else
    out.value = ua::Variant::scalar<int32_t>(static_cast<int32_t>(tag->read_cache.to_int()));
  return ua::status::Good;
}

namespace {

// The lines of the record that readTag reads.
void prefetchTag(const void *context) {
  const tag_t *tag = static_cast<const tag_t *>(context);
  if (tag == nullptr) return;
  __builtin_prefetch(&tag->read_cache);
  __builtin_prefetch(&tag->force_set_cache);
  __builtin_prefetch(&tag->dev_ptr);
  __builtin_prefetch(&tag->data_type);
  __builtin_prefetch(&tag->state_code);
}

}  // namespace

ua::StatusCode writeTag(const ua::SessionInfo &session, const UA_NodeId &, void *context, const ua::DataValue &in) {
  if (session.internal) return ua::status::Good;
  tag_t *tag = static_cast<tag_t *>(context);
  data_cache_u v{};
  if (tag == nullptr || tag->dev_ptr == nullptr || !written_value(tag, in, v)) return ua::status::Bad;
  const bool refused = too_many_pending(tag);
  // A forced tag keeps its forced value: the write is refused, so that a
  // master mirroring this controller does not take it as applied.
  if (tag->force_set_cache.valid) {
    EMS_LOG(LOG_WARNING, "tag %s have force set!", tag->disp_name);
    return ua::status::Bad;
  }
  if (refused || check_online(tag->dev_ptr) == 0) return ua::status::Bad;

  const std::string value = value_text(tag, v);
  char event[256];
  std::snprintf(event, sizeof event, ":%s/%s", tag->name, value.c_str());
  server_add_new_log(LOG_CODE_OPC_CLIENT_WTIRE, tag->dev_ptr->no, LOG_MODE_TRIG, 1, event);
  ua_write_data_to_tag(tag, *in.value);
  awake_dev_sync(tag);
  add_operation_log(session, tag, value);
  return ua::status::Good;
}

std::shared_ptr<ua::DataSource> tag_data_source() {
  // One for every tag variable: each call tells its tag by the node context.
  static const auto shared = std::make_shared<ua::DataSource>(ua::DataSource{readTag, writeTag, prefetchTag});
  return shared;
}

void ua_write_data_to_tag(tag_t *tag, const ua::Variant &value) {
  if (tag == nullptr) return;
  if (const auto *d = value.values<double>(); d != nullptr && d->size() == 1) {
    tag->write_cache.set_float(d->front());
    EMS_LOG(LOG_DEBUG, "ua write tag:%s value:%f\n", tag->name, d->front());
  } else if (const auto *i = value.values<int32_t>(); i != nullptr && i->size() == 1) {
    tag->write_cache.set_int(i->front());
    EMS_LOG(LOG_DEBUG, "ua write tag:%s value:%ld\n", tag->name, static_cast<long>(i->front()));
  }
}

void set_double_to_node(UA_SERVER_PARAM *ua_server_param, const UA_NodeId &id, int state_code, double value) {
  if (ua_server_param == nullptr) return;
  const ua::StatusCode s = state_code == 0 ? ua::status::Good : ua::status::Bad;
  write_value(ua_server_param->ua_server.get(), id, ua::Variant::scalar<double>(value), &s);
}

void set_int_to_node(ua::Server *server, const UA_NodeId &id, int value, int state_code) {
  const ua::StatusCode s = state_code == 0 ? ua::status::Good : ua::status::Bad;
  write_value(server, id, ua::Variant::scalar<int32_t>(value), &s);
}

void set_char_to_node(ua::Server *server, const UA_NodeId &id, const char *text) {
  write_value(server, id, ua::Variant::scalar<std::string>(text != nullptr ? text : ""), nullptr);
}

int get_a_value_int(ua::Server *server, const UA_NodeId &id, int *out) {
  int32_t v = 0;
  if (out == nullptr || read_value(server, id, v, "get_a_value_int") != 0) return -1;
  *out = v;
  return 0;
}

int get_a_value_float(ua::Server *server, const UA_NodeId &id, float *out) {
  double v = 0;
  if (out == nullptr || read_value(server, id, v, "get_a_value_float") != 0) return -1;
  *out = static_cast<float>(v);
  return 0;
}

namespace vb::uaserver {

opt_log_add_fn &tag_write_opt_log() {
  static opt_log_add_fn fn = opt_log_add;
  return fn;
}

}  // namespace vb::uaserver
