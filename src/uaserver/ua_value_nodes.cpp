// Plain variables, variables answered by a callbacks record, and the clock
// variable.
#include "uaserver/ua_value_nodes.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/file_util.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "uaserver/rtc.h"

using namespace vb::ua;

namespace {

static_assert(sizeof(int) == sizeof(int32_t), "total_cb carries Int32 values as int");

constexpr std::size_t kNameMax = 63;         // node name handed to the functions
constexpr std::size_t kReadBuffer = 256;     // buffer handed to onRead
constexpr std::size_t kWrittenTextMax = 127; // text handed to onWrite
constexpr std::size_t kLogTextMax = 2047;    // event-log text of a String write
constexpr const char *kEventSource = "EMS";
constexpr const char *kLocale = "zh_CN";

constexpr int kTypeInt32 = 0;
constexpr int kTypeString = 2;

const char *str(const char *s) { return s ? s : ""; }

NodeId s1(const char *id) { return NodeId::string(1, str(id)); }

bool has_function(const total_cb *cb) { return cb && (cb->onRead || cb->onWrite); }

// The length of the first n bytes of s without a last character that the
// n bytes hold only part of.
std::size_t whole_characters(const char *s, std::size_t n) {
  std::size_t lead = n;
  while (lead > 0 && n - lead < 4 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return n;  // no lead byte: not UTF-8 text we can repair
  const unsigned char c = static_cast<unsigned char>(s[lead - 1]);
  const std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return n - (lead - 1) < need ? lead - 1 : n;
}

// The node name the functions of a record see.
struct NodeName {
  char text[kNameMax + 1] = {};
  explicit NodeName(const NodeId &node) {
    if (node.type() == vb::NodeIdType::string) vb::utf8_strlcpy(text, node.string_id().data(), sizeof text);
  }
};

Server::VariableSpec variable(const char *id, const char *browse, const char *disp, uint32_t data_type,
                              uint8_t access_level) {
  Server::VariableSpec v;
  v.id = s1(id);
  v.browse_name = {1, str(browse)};
  v.display_name = {kLocale, str(disp)};
  v.type_definition = ns0_id(ns0::BaseDataVariableType);
  v.data_type = ns0_id(data_type);
  v.access_level = access_level;
  return v;
}

StatusCode add(Server &srv, const Server::VariableSpec &v, const UA_NodeId &parent, UA_NodeId *out) {
  NodeId id;
  const StatusCode s = srv.add_variable(v, parent, ns0_id(ns0::Organizes), &id);
  if (s == status::Good && out) *out = id;
  return s;
}

// Binds cb to the variable id when it has a function. Good when bound or
// when there is nothing to bind.
StatusCode bind(Server &srv, const char *id, total_cb *cb, int data_type) {
  if (!has_function(cb)) return status::Good;
  cb->data_type = data_type;
  StatusCode s = srv.set_context(s1(id), cb);
  if (s == status::Good) s = srv.set_data_source(s1(id), DataSource{total_read_cb, total_write_cb});
  return s;
}

uint8_t stored_access(const UA_SERVER_PARAM *param) {
  return param->user_data.open_history ? access::current_read | access::history_read : access::current_read;
}

// The read-only String and Double variables that the value writers fill.
int add_stored(UA_SERVER_PARAM *param, const char *id, const char *name, UA_NodeId *out, const UA_NodeId &parent,
               uint32_t data_type, Variant value, bool historizing) {
  if (!param || !param->ua_server) return -1;
  Server::VariableSpec v = variable(id, name, name, data_type, stored_access(param));
  v.value = std::move(value);
  v.historizing = historizing;
  const StatusCode s = add(*param->ua_server, v, parent, out);
  if (s != status::Good) EMS_LOG(LOG_ERR, "tag:%s  UA_Server_addVariableNode %s", str(name), status_text(s).c_str());
  return 0;
}

// A variable ns=1;s=<name> without a value, read-only or read-write, for a
// data source. 0, or -1 (logged).
int add_sourced(Server &srv, const UA_NodeId &parent, int read_only, UA_NodeId *out, const char *name,
                const char *disp, uint32_t data_type) {
  const uint8_t level = read_only ? access::current_read : access::current_read | access::current_write;
  const StatusCode s = add(srv, variable(name, name, disp, data_type, level), parent, out);
  if (s == status::Good) return 0;
  EMS_LOG(LOG_ERR, "UA_Server_addVariableNode err %s[%s]", str(name), status_text(s).c_str());
  return -1;
}

// Seconds the local time zone is ahead of UTC at t.
long utc_offset_s(time_t t) {
  tzset();  // a zone changed since the last call is seen
  std::tm local{};
  return localtime_r(&t, &local) ? local.tm_gmtoff : 0;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// A DateTime showing local wall-clock time as if it were UTC, as the
// broken-down UTC time it stands for. False when it cannot be.
bool local_to_utc(DateTime shown, std::tm &utc) {
  const time_t wall = static_cast<time_t>(floor_div(shown.ticks - DateTime::kUnixEpoch, 10'000'000));
  std::tm local{};
  if (!gmtime_r(&wall, &local)) return false;
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) return false;
  return gmtime_r(&t, &utc) != nullptr;
}

}  // namespace

int creat_a_base_string(UA_SERVER_PARAM *param, const char *id, const char *name, UA_NodeId *out,
                        const UA_NodeId &parent, const char *text) {
  return add_stored(param, id, name, out, parent, ns0::String, Variant::scalar(std::string(str(text))), false);
}

int creat_a_base_double(UA_SERVER_PARAM *param, const char *id, const char *name, UA_NodeId *out,
                        const UA_NodeId &parent, const char *) {
  return add_stored(param, id, name, out, parent, ns0::Double, Variant::scalar(0.0), true);
}

int creat_a_rw_string(UA_SERVER_PARAM *param, const char *disp, const char *name, UA_NodeId *out,
                      const UA_NodeId &parent, const char *def, total_cb *cb) {
  if (!param || !param->ua_server) return -1;
  Server &srv = *param->ua_server;
  Server::VariableSpec v =
      variable(name, name, disp, ns0::String, access::current_read | access::current_write);
  v.value = Variant::scalar(std::string(str(def)));
  StatusCode s = add(srv, v, parent, out);
  if (s != status::Good) EMS_LOG(LOG_ERR, "tag:%s  UA_Server_addVariableNode %s", str(name), status_text(s).c_str());
  s = bind(srv, name, cb, kTypeString);
  if (s != status::Good) {
    EMS_LOG(LOG_ERR, "setVariableNode %s[%s]", str(name), status_text(s).c_str());
    return -1;
  }
  return 0;
}

int add_int_to_node(Server *server, const UA_NodeId &parent, int read_only, UA_NodeId *out, const char *name,
                    const char *disp, total_cb *cb) {
  if (!server || add_sourced(*server, parent, read_only, out, name, disp, ns0::Int32) != 0) return -1;
  const StatusCode s = bind(*server, name, cb, kTypeInt32);
  if (s != status::Good) {
    EMS_LOG(LOG_ERR, "setVariableNode %s[%s]", str(name), status_text(s).c_str());
    return -1;
  }
  return 0;
}

int add_float_to_node(Server *server, const UA_NodeId &parent, UA_NodeId *out, const char *name, const char *disp) {
  if (!server) return -1;
  Server::VariableSpec v = variable(name, name, disp, ns0::Double, access::current_read);
  v.value = Variant::scalar(0.0);
  const StatusCode s = add(*server, v, parent, out);
  if (s != status::Good) {
    EMS_LOG(LOG_ERR, "tag:%s  UA_Server_addVariableNode %s", str(name), status_text(s).c_str());
    return -1;
  }
  return 0;
}

int add_time_to_node(Server *server, const UA_NodeId &parent, int read_only, UA_NodeId *out, const char *name,
                     const char *disp) {
  if (!server || add_sourced(*server, parent, read_only, out, name, disp, ns0::DateTime) != 0) return -1;
  const StatusCode s = server->set_data_source(s1(name), DataSource{time_read_cb, time_write_cb});
  if (s != status::Good) {
    EMS_LOG(LOG_ERR, "setVariableNode %s", status_text(s).c_str());
    return -1;
  }
  return 0;
}

int creat_a_base_file(UA_SERVER_PARAM *param, const char *disp, const char *id, UA_NodeId *out) {
  if (!param || !param->ua_server) return -1;
  Server::ObjectSpec o;
  o.id = s1(id);
  o.browse_name = {1, str(id)};
  o.display_name = {kLocale, str(disp)};
  o.type_definition = ns0_id(ns0::FolderType);
  NodeId made;
  const StatusCode s =
      param->ua_server->add_object(o, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes), &made);
  if (s != status::Good) {
    EMS_LOG(LOG_ERR, "UA_Server_addObjectNode %s[%s]", str(id), status_text(s).c_str());
    return -1;
  }
  if (out) *out = made;
  return 0;
}

StatusCode total_read_cb(const SessionInfo &session, const NodeId &node, void *context, DataValue &out) {
  if (session.internal) return status::Good;
  out.value = Variant();
  out.status = status::Good;
  auto *cb = static_cast<total_cb *>(context);
  if (!cb || !cb->onRead) return status::Bad;
  NodeName name(node);
  // The record's read function fills this through its int * (an Int32 in
  // the first four bytes, or a text).
  alignas(int) char buf[kReadBuffer] = {};
  out.status = cb->onRead(name.text, reinterpret_cast<int *>(buf)) == 0 ? status::Good : status::Bad;
  if (cb->data_type == kTypeInt32) {
    int32_t v = 0;
    std::memcpy(&v, buf, sizeof v);
    out.value = Variant::scalar(v);
  } else if (cb->data_type == kTypeString) {
    out.value = Variant::scalar(std::string(buf, whole_characters(buf, strnlen(buf, sizeof buf))));
  }
  return status::Good;
}

StatusCode total_write_cb(const SessionInfo &session, const NodeId &node, void *context, const DataValue &in) {
  if (session.internal) return status::Good;
  auto *cb = static_cast<total_cb *>(context);
  if (!cb || !cb->onWrite) return status::Bad;
  NodeName name(node);
  std::string log_text = name.text;
  StatusCode result = status::Bad;
  const Variant *v = in.value ? &*in.value : nullptr;
  if (cb->data_type == kTypeInt32) {
    const auto *ints = v && !v->is_array() ? v->values<int32_t>() : nullptr;
    if (ints && ints->size() == 1) {
      int value = (*ints)[0];
      log_text += "," + std::to_string(value);
      result = cb->onWrite(name.text, &value) == 0 ? status::Good : status::Bad;
    }
  } else if (cb->data_type == kTypeString) {
    const auto *texts = v && !v->is_array() ? v->values<std::string>() : nullptr;
    if (texts && texts->size() == 1) {
      const std::string &written = (*texts)[0];
      std::string shown = written;
      vb::utf8_cut(shown, kLogTextMax - 1 - log_text.size());
      log_text += "," + shown;
      // The record's write function gets the text through its int *.
      alignas(int) char buf[kWrittenTextMax + 1] = {};
      std::string passed = written;
      vb::utf8_cut(passed, kWrittenTextMax);
      std::memcpy(buf, passed.data(), passed.size());
      result = cb->onWrite(name.text, reinterpret_cast<int *>(buf)) == 0 ? status::Good : status::Bad;
    }
  }
  server_add_new_log(LOG_CODE_OPC_CLIENT_WTIRE, kEventSource, LOG_MODE_TRIG, 1, log_text.c_str());
  return result;
}

StatusCode time_read_cb(const SessionInfo &session, const NodeId &, void *, DataValue &out) {
  if (session.internal) return status::Good;
  const int64_t now_ms = vb::clock().epoch_ms();
  const long offset_s = utc_offset_s(static_cast<time_t>(floor_div(now_ms, 1000)));
  out.value = Variant::scalar(DateTime::from_unix_ms(now_ms + static_cast<int64_t>(offset_s) * 1000));
  return status::Good;
}

StatusCode time_write_cb(const SessionInfo &session, const NodeId &, void *, const DataValue &in) {
  if (session.internal) return status::Good;
  const auto *times = in.value && !in.value->is_array() ? in.value->values<DateTime>() : nullptr;
  std::tm utc{};
  int rc = -1;
  if (times && times->size() == 1 && local_to_utc((*times)[0], utc))
    rc = UA_SetHardwareRtc(&utc);
  else
    EMS_LOG(LOG_ERR, "clock write refused: not a date and time the clock can hold");
  server_add_new_log(LOG_CODE_OPC_SET_TIMING, kEventSource, LOG_MODE_TRIG, rc == 0 ? 1 : 2, nullptr);
  return rc == 0 ? status::Good : status::Bad;
}
