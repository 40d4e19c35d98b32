// The device address space: the builders behind the tag database's hooks.
#include "uaserver/ua_device_nodes.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_util.h"
#include "platform/log.h"
#include "settings/language.h"
#include "tagdb/tag_interface.h"
#include "uaserver/ua_history.h"
#include "uaserver/ua_history_store.h"
#include "uaserver/ua_tag_bridge.h"

namespace ua = vb::ua;

namespace {

// Longest id of an extra object.
constexpr std::size_t kExtraIdMax = 255;
// Longest node id text handed to a counter's read function.
constexpr std::size_t kCounterNameMax = 63;

const char kLocale[] = "zh_CN";
const char kEnumLocale[] = "en-US";

// A variable organised by parent. A null parent (a folder that was never
// made) is refused as the stack refuses a missing one: the stack itself
// would add the node without any parent.
ua::StatusCode add_child_variable(ua::Server &srv, const ua::Server::VariableSpec &spec, const UA_NodeId &parent) {
  if (parent.is_null()) return ua::status::BadParentNodeIdInvalid;
  return srv.add_variable(spec, parent, ua::ns0_id(ua::ns0::Organizes));
}

// The stack server of a server record, or nullptr.
ua::Server *stack_of(void *server) {
  auto *p = static_cast<UA_SERVER_PARAM *>(server);
  return p != nullptr ? p->ua_server.get() : nullptr;
}
UA_SERVER_PARAM *record_of(const vantor_bridge_t *var) {
  return var != nullptr ? static_cast<UA_SERVER_PARAM *>(var->ua_server_param) : nullptr;
}

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

UA_NodeId string_id(const std::string &s) { return UA_NodeId::string(1, s); }

// An object (FolderType) organised by parent; true when added, its id in
// out when out is given.
bool add_folder(ua::Server &srv, const UA_NodeId &id, const UA_NodeId &parent, const std::string &browse,
                const char *disp, const char *desc, UA_NodeId *out = nullptr) {
  ua::Server::ObjectSpec spec;
  spec.id = id;
  spec.browse_name = {1, browse};
  spec.display_name = {kLocale, text_or_empty(disp)};
  spec.description = {kLocale, text_or_empty(desc)};
  spec.type_definition = ua::ns0_id(ua::ns0::FolderType);
  const ua::StatusCode s = srv.add_object(spec, parent, ua::ns0_id(ua::ns0::Organizes));
  if (s != ua::status::Good) {
    EMS_LOG(LOG_WARNING, "UA_Server_addObjectNode %s %s", id.to_string().c_str(), ua::status_text(s).c_str());
    return false;
  }
  if (out != nullptr) *out = id;
  return true;
}

// The folders of a device object, in the order they are made.
struct FolderKind {
  const char *suffix;
  const char *disp;  // translated when the folder is made
  UA_NodeId dev_child_nod_info_t::*field;
};
constexpr FolderKind kDeviceFolders[] = {
    {"STATUS", "Status", &dev_child_nod_info_t::state_node_id},
    {"DATA", "Read data", &dev_child_nod_info_t::data_node_id},
    {"SETTING", "Set parameter", &dev_child_nod_info_t::setting_node_id},
    {"ALARM", "fault words", &dev_child_nod_info_t::alarm_node_id},
};

// The folder of a tag variable by its tag type.
const UA_NodeId &folder_of(const device_t *dev, int tag_type, int readonly) {
  switch (tag_type) {
    case PROPERTY_SYSTEM: return dev->child_nod.state_node_id;
    case PROPERTY_ALARM: return dev->child_nod.alarm_node_id;
    default: return readonly == 1 ? dev->child_nod.data_node_id : dev->child_nod.setting_node_id;
  }
}

uint8_t access_of(bool read_only, bool history) {
  uint8_t a = ua::access::current_read;
  if (!read_only) a |= ua::access::current_write;
  if (history) a |= ua::access::history_read;
  return a;
}

// The variable of a tag below parent with the tag as node context; its id
// goes into the tag. Double for a float tag (an enumeration is then left
// off, with a warning), else Int32 or the enumeration; the value the read
// cache's (the low 32 bits of an integer) or 0. false when not added
// (logged).
bool add_tag_node(ua::Server &srv, const UA_NodeId &parent, tag_t *tag, uint8_t access_level, bool historizing,
                  const ua_custom_enum *enum_type, bool from_cache) {
  ua::Server::VariableSpec spec;
  spec.id = string_id(tag->dev_tag_name);
  spec.browse_name = {1, tag->name};
  spec.display_name = {kLocale, text_or_empty(tag->disp_name)};
  spec.description = {kLocale, tag->name};
  spec.access_level = access_level;
  spec.historizing = historizing;
  spec.context = tag;
  if (tag->data_type != TYPE_TAG_INT) {
    if (enum_type != nullptr)
      EMS_LOG(LOG_WARNING, "tag:%s type is float, but the desc is configured for enum", tag->dev_tag_name);
    spec.data_type = ua::ns0_id(ua::ns0::Double);
    spec.value = ua::Variant::scalar<double>(from_cache ? tag->read_cache.to_float() : 0.0);
  } else {
    spec.data_type = enum_type != nullptr ? enum_type->typeId : ua::ns0_id(ua::ns0::Int32);
    spec.value = ua::Variant::scalar<int32_t>(from_cache ? static_cast<int32_t>(tag->read_cache.to_int()) : 0);
  }
  const ua::StatusCode s = add_child_variable(srv, spec, parent);
  if (s != ua::status::Good) {
    EMS_LOG(LOG_ERR, "tag:%s  UA_Server_addVariableNode %s", tag->dev_tag_name, ua::status_text(s).c_str());
    return false;
  }
  tag->node_id = spec.id;
  return true;
}

// ---- enumerations -------------------------------------------------------------------------------

// The enumerations made, kept for the life of the process (their tags
// point at them).
struct EnumStore {
  std::mutex mu;
  std::deque<ua_custom_enum> records;
  // The rows of each description, which the tags of every device of a
  // template share.
  std::unordered_map<std::string, std::vector<ua_custom_enum_map>> rows;
};
EnumStore &enums() {
  static EnumStore s;
  return s;
}

// The row count of a description: one pass counting ':' and ';', which
// must alternate starting with ':'; it stops at the first character that
// breaks the alternation. Both counts out.
void count_rows(const char *desc, int &colons, int &semis) {
  colons = semis = 0;
  for (const char *p = desc; *p != '\0'; ++p) {
    if (*p == ':') {
      if (colons != semis) return;
      ++colons;
    } else if (*p == ';') {
      if (semis + 1 != colons) return;
      ++semis;
    }
  }
}

// One row "number:text" at p, the text running to the next ';' (or the
// end). A row without a number keeps 0 and no text; a number without ':'
// and text keeps its number.
ua_custom_enum_map parse_row(const char *p) {
  ua_custom_enum_map row;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  char *end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  if (end == p) return row;
  row.value = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
  if (*end != ':' || end[1] == '\0' || end[1] == ';') return row;
  const char *text = end + 1;
  const std::size_t len = std::strcspn(text, ";");
  vb::utf8_strlcpy(row.name, std::string(text, len).c_str(), sizeof row.name);
  return row;
}

// ---- the counter variable -----------------------------------------------------------------------

ua::StatusCode read_counter(const ua::SessionInfo &session, const UA_NodeId &node, void *context,
                            ua::DataValue &out) {
  if (session.internal) return ua::status::Good;
  auto *cb = static_cast<total_cb *>(context);
  if (cb == nullptr || cb->onRead == nullptr) return ua::status::Bad;
  char name[kCounterNameMax + 1] = {};
  if (node.type() == vb::NodeIdType::string) vb::utf8_strlcpy(name, node.string_id().data(), sizeof name);
  int value[64] = {};  // the read functions' 256-byte buffer
  const int r = cb->onRead(name, value);
  out.status = r == 0 ? ua::status::Good : ua::status::Bad;
  out.value = ua::Variant::scalar<int32_t>(value[0]);
  return ua::status::Good;
}

}  // namespace

// ---- device objects -----------------------------------------------------------------------------

int ua_server_add_dev_node(void *server, channel_t *, device_t *dev) {
  ua::Server *srv = stack_of(server);
  if (srv == nullptr || dev == nullptr) return -1;
  const UA_NodeId dev_id = string_id(dev->no);
  if (add_folder(*srv, dev_id, ua::ns0_id(ua::ns0::ObjectsFolder), dev->no, dev->disp_name, dev->no))
    dev->node_id = dev_id;
  for (const FolderKind &f : kDeviceFolders)
    add_folder(*srv, string_id(std::string(dev->no) + "." + f.suffix), dev_id, f.suffix,
               language_translate(f.disp), f.suffix, &(dev->child_nod.*f.field));
  return 0;
}

UA_NodeId ua_server_add_single_dev_node(void *server, device_t *dev, const char *dev_no, const char *desc,
                                        const char *disp) {
  ua::Server *srv = stack_of(server);
  if (srv == nullptr || dev_no == nullptr) return {};
  UA_NodeId id;
  if (!add_folder(*srv, string_id(dev_no), ua::ns0_id(ua::ns0::ObjectsFolder), dev_no, disp, desc, &id)) return {};
  if (dev != nullptr) dev->node_id = id;
  return id;
}

bool ua_server_add_dir_for_dev(void *server, const char *dev_no, const char *node, const char *desc,
                               const char *disp, ua_dir_ids *out) {
  ua::Server *srv = stack_of(server);
  if (srv == nullptr || dev_no == nullptr || node == nullptr || out == nullptr) return false;
  std::string id = std::string(dev_no) + "." + node;
  vb::utf8_cut(id, kExtraIdMax);
  const std::string browse = text_or_empty(desc);
  if (!add_folder(*srv, string_id(id), string_id(dev_no), browse, disp, desc)) return false;
  const bool data = add_folder(*srv, string_id(id + ".DATA"), string_id(id), browse,
                               language_translate("Read data"), "DATA", &out->data);
  const bool setting = add_folder(*srv, string_id(id + ".SETTING"), string_id(id), browse,
                                  language_translate("Set parameter"), "SETTING", &out->setting);
  return data && setting;
}

// ---- tag variables ------------------------------------------------------------------------------

int ua_server_add_data_item(vantor_bridge_t *var, device_t *dev, tag_t *tag, int tag_type, int readonly,
                            void * /*db: the legacy history file; no table is made without one*/) {
  UA_SERVER_PARAM *p = record_of(var);
  if (p == nullptr || p->ua_server == nullptr || dev == nullptr || tag == nullptr) return -1;
  tag->node_id = UA_NodeId{};

  // The first value: 0, or what the persistence store restored into the
  // read cache (all 64 bits of it kept; the variable shows the low 32 of an
  // integer).
  const bool restored = p->user_data.data_persistence && dev_need_data_persistence(dev->no) != 0 &&
                        tag->history_type == HISTORY_TYPE_BOTH;
  if (!restored) tag->read_cache.set_int(0);

  // Every refresh of the tag goes to the history of its variable and, for a
  // persisting tag, to the persistence store; the copy is kept also when
  // the variable cannot be added.
  const bool history = p->isUAHasHistoryData && tag->history_type != HISTORY_TYPE_OFF;
  const auto *enum_type = static_cast<const ua_custom_enum *>(tag->ua_enum_type);
  if (!add_tag_node(*p->ua_server, folder_of(dev, tag_type, readonly), tag, access_of(readonly == 1, history),
                    history, enum_type, true)) {
    if (restored) register_data_flush_cb_by_tag(var, tag, set_val_to_node_by_tag, p);
    return 0;  // nothing to record or bind
  }
  register_data_flush_cb_by_tag(var, tag, set_val_to_node_by_tag, p);
  if (history) {
    const ua::StatusCode s = p->ua_server->register_history(tag->node_id);
    if (s != ua::status::Good)
      EMS_LOG(LOG_ERR, "registerNodeId %s", ua::status_text(s).c_str());
    else if (p->history_store)
      p->history_store->add_tag(tag->node_id, dev->no, tag->name);
    creat_table(nullptr, tag->dev_tag_name);
  }
  addValueCallbackToVariable(p, tag->node_id);
  return 0;
}

int ua_add_tag_variable(void *server, const UA_NodeId &parent, tag_t *tag, int read_only, void *enum_type) {
  ua::Server *srv = stack_of(server);
  if (srv == nullptr || tag == nullptr) return -1;
  const bool added = add_tag_node(*srv, parent, tag, access_of(read_only != 0, false), false,
                                  static_cast<const ua_custom_enum *>(enum_type), false);
  return added ? 0 : -1;
}

void addValueCallbackToVariable(void *server, const UA_NodeId &id) {
  ua::Server *srv = stack_of(server);
  if (srv == nullptr) return;
  const ua::StatusCode s = srv->set_data_source(id, tag_data_source());
  if (s != ua::status::Good) EMS_LOG(LOG_ERR, "setVariableNode %s", ua::status_text(s).c_str());
}

// ---- information variables ----------------------------------------------------------------------

namespace {

// A read-only variable <no>.<node> of the device's status folder; false
// when it cannot be added (logged).
bool add_status_variable(ua::Server &srv, const device_t *dev, const char *node, const char *disp,
                         uint32_t data_type, ua::Variant value, void *context, UA_NodeId &id) {
  ua::Server::VariableSpec spec;
  spec.id = string_id(std::string(dev->no) + "." + node);
  spec.browse_name = {1, node};
  spec.display_name = {kLocale, text_or_empty(disp)};
  spec.description = {kLocale, node};
  spec.data_type = ua::ns0_id(data_type);
  spec.value = std::move(value);
  spec.context = context;
  id = spec.id;
  const ua::StatusCode s = add_child_variable(srv, spec, dev->child_nod.state_node_id);
  if (s == ua::status::Good) return true;
  EMS_LOG(LOG_ERR, "tag:%s  UA_Server_addVariableNode %s", id.string_id().data(), ua::status_text(s).c_str());
  return false;
}

}  // namespace

int ua_server_add_string_node(vantor_bridge_t *var, device_t *dev, const char *node, const char *disp,
                              const char *text) {
  UA_SERVER_PARAM *p = record_of(var);
  if (p == nullptr || p->ua_server == nullptr || dev == nullptr || node == nullptr) return -1;
  UA_NodeId id;
  const bool added = add_status_variable(*p->ua_server, dev, node, disp, ua::ns0::String,
                                         ua::Variant::scalar<std::string>(text_or_empty(text)), nullptr, id);
  return added ? 0 : -2;
}

int add_alarm_num_to_node(vantor_bridge_t *var, device_t *dev, const char *node, const char *disp, total_cb *cb) {
  UA_SERVER_PARAM *p = record_of(var);
  if (p == nullptr || p->ua_server == nullptr || dev == nullptr || node == nullptr || cb == nullptr) return -1;
  cb->data_type = 0;
  UA_NodeId id;
  if (!add_status_variable(*p->ua_server, dev, node, disp, ua::ns0::Int32, ua::Variant::scalar<int32_t>(0), cb, id))
    return -1;
  const ua::StatusCode s = p->ua_server->set_data_source(id, ua::DataSource{read_counter, nullptr});
  if (s != ua::status::Good) {
    EMS_LOG(LOG_WARNING, "setVariableNode[%s] %s", id.string_id().data(), ua::status_text(s).c_str());
    return -1;
  }
  return 0;
}

// ---- enumeration data types ---------------------------------------------------------------------

void *ua_creat_custom_enum(void *server, const char *name, const char *desc) {
  ua::Server *srv = stack_of(server);
  if (srv == nullptr || name == nullptr) return nullptr;
  desc = text_or_empty(desc);
  int colons = 0, semis = 0;
  count_rows(desc, colons, semis);
  if (colons == 0 || semis == 0) {
    EMS_LOG(LOG_ERR, "enum(%s), error in the description string(%s)", name, desc);
    return nullptr;
  }
  if (colons != semis) EMS_LOG(LOG_WARNING, "enum(%s), warning in the description string(%s)", name, desc);

  ua_custom_enum e;
  e.name = name;
  std::vector<ua_custom_enum_map> rows(static_cast<std::size_t>(colons) + 1);  // and the all-zero row
  const char *pos = desc;
  for (int i = 0; i < colons; ++i) {
    ua_custom_enum_map &row = rows[static_cast<std::size_t>(i)];
    row = parse_row(pos);
    EMS_LOG(LOG_DEBUG, "enum(%s): %d, %s", name, row.value, row.name);
    const char *next = std::strchr(pos, ';');
    if (next == nullptr) break;
    pos = next + 1;
  }

  std::vector<ua::EnumValueType> values;
  values.reserve(static_cast<std::size_t>(colons));
  for (int i = 0; i < colons; ++i) {
    const ua_custom_enum_map &row = rows[static_cast<std::size_t>(i)];
    values.push_back({row.value, {kEnumLocale, row.name}, {kEnumLocale, row.name}});
  }
  ua::Server::DataTypeSpec spec;
  spec.id = string_id(name);
  spec.browse_name = {1, name};
  spec.display_name = {kEnumLocale, name};
  spec.description = {kEnumLocale, name};
  UA_NodeId type_id, property_id;
  const ua::StatusCode s = srv->add_enumeration(spec, values, &type_id, &property_id);
  if (s != ua::status::Good) {
    // The stack adds the type, its property, then the property's modelling
    // rule, and hands out each id once that node is made.
    const std::string why = ua::status_text(s);
    if (type_id.is_null())
      EMS_LOG(LOG_ERR, "UAServer add DataType Node Error, ret = %s", why.c_str());
    else if (property_id.is_null())
      EMS_LOG(LOG_ERR, "UAServer add VariableNode error, ret = %s", why.c_str());
    else
      EMS_LOG(LOG_ERR, "UAServer add Reference error, ret = %s", why.c_str());
    return nullptr;
  }
  e.typeId = type_id;
  EnumStore &store = enums();
  std::lock_guard lk(store.mu);
  e.enum_arr = store.rows.try_emplace(desc, std::move(rows)).first->second;
  return &store.records.emplace_back(std::move(e));
}

const char *get_enum_value_string(const ua_custom_enum *e, int value) {
  if (e == nullptr || e->enum_arr.empty()) return nullptr;
  // The rows of the description, without the closing all-zero row.
  for (std::size_t i = 0; i + 1 < e->enum_arr.size(); ++i)
    if (e->enum_arr[i].value == value) return e->enum_arr[i].name;
  return nullptr;
}

// ---- the history hand-off -----------------------------------------------------------------------

int dev_need_data_persistence(const char *no) {
  if (no == nullptr) return 0;
  if (std::strcmp(no, "EMS") == 0) return 1;
  return std::strncmp(no, "LC", 2) == 0 && std::strchr(no, '.') == nullptr ? 1 : 0;
}

void *set_val_to_node_by_tag(void *ua_server_param, tag_t *tag) {
  auto *p = static_cast<UA_SERVER_PARAM *>(ua_server_param);
  if (p == nullptr || tag == nullptr) return nullptr;
  if (p->isUAHasHistoryData)
    save_history_data(p, tag);
  else
    vb::uaserver::persist_changed_value(*p, tag);  // persisted values never depend on the history disk
  return nullptr;
}

namespace vb::uaserver {

void install_ua_seams() {
  vb::tagdb::ua_device_seams &s = vb::tagdb::ua_seams();
  s.ua_server_add_dev_node = ua_server_add_dev_node;
  s.ua_server_add_data_item = ua_server_add_data_item;
  s.ua_creat_custom_enum = ua_creat_custom_enum;
  s.ua_server_add_string_node = ua_server_add_string_node;
  s.add_alarm_num_to_node = add_alarm_num_to_node;
  s.ua_server_add_dir_for_dev = ua_server_add_dir_for_dev;
  s.ua_add_tag_variable = ua_add_tag_variable;
  s.addValueCallbackToVariable = addValueCallbackToVariable;
  s.ua_server_add_single_dev_node = ua_server_add_single_dev_node;
}

}  // namespace vb::uaserver
