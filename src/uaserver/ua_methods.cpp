// Method plumbing of the System object: declaration, the call of a text
// handler, the caller's role, the method table and the folder builder.
#include "uaserver/ua_methods.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "microgrid/model_dump.h"
#include "platform/log.h"
#include "settings/language.h"
#include "settings/ua_accounts.h"
#include "uaserver/cfg_methods.h"
#include "uaserver/dev_methods.h"
#include "uaserver/ems_methods.h"
#include "uaserver/lc_methods.h"
#include "uaserver/log_methods.h"
#include "uaserver/north_methods.h"
#include "uaserver/sys_methods.h"
#include "uaserver/ua_server.h"

namespace ua = vb::ua;
using ua::NodeId;
using ua::ns0_id;
using ua::StatusCode;
using vb::uaserver::Role;

namespace {

// The locale tag on each display name and description built here, whatever language the text
// itself is in; nothing here translates a text to match it.
constexpr const char *kLocale = "zh_CN";

// Lets the registration functions take null names: building a std::string from a null pointer, or
// printing one with %s, is undefined.
const char *str(const char *s) { return s != nullptr ? s : ""; }

// The call running on this thread: its session and method name.
struct CallContext {
  // Both pointers borrow objects of the running call and are null outside one, so code that reads
  // them must test them first and must not keep them after the handler returns.
  const ua::SessionInfo *session = nullptr;
  const std::string *method = nullptr;
};
// One per thread, so calls running at once do not see each other's caller. Work that a handler
// passes to another thread finds no session there, and ua_caller_has_role() then answers false.
thread_local CallContext t_call;

// The member initializer copies t_call before the constructor body overwrites it, so a call made
// from inside a handler gives the outer call its context back, also when the handler throws.
struct CallScope {
  CallContext saved = t_call;
  CallScope(const ua::SessionInfo &s, const std::string &m) { t_call = {&s, &m}; }
  ~CallScope() { t_call = saved; }
};

// The input copies of one call, freed whatever happens.
struct Inputs {
  // Owns the malloc'ed data of its items. The handler only borrows them: text it needs after its
  // return must be copied.
  std::vector<function_data> items;
  ~Inputs() {
    for (function_data &d : items) std::free(d.data);
  }
};

// A copy of s as a handler input; false when it cannot be allocated.
bool copy_input(const std::string &s, function_data &out) {
  // One byte more than the text, for the terminator, which data_len leaves out: "abc" takes 4
  // bytes and has data_len 3.
  out.data = static_cast<char *>(std::malloc(s.size() + 1));
  if (out.data == nullptr) return false;
  std::memcpy(out.data, s.data(), s.size());
  out.data[s.size()] = '\0';
  out.data_len = static_cast<int>(s.size());
  return true;
}

// The String of a client input; nullptr when it is no non-empty String.
const std::string *input_text(const ua::Variant &v) {
  const auto *s = v.values<std::string>();
  // The size test comes before the element is read. The pointer returned points into v and is good
  // only as long as v is unchanged.
  if (s == nullptr || v.is_array() || s->size() != 1 || (*s)[0].empty()) return nullptr;
  return &(*s)[0];
}

// Runs one text handler: copies the inputs, calls it with the caller's context set, turns its
// return code into a status and its results into String outputs. Results are converted also when
// the handler failed, so output can be filled beside a Bad status.
StatusCode call_handler(ua_method_handler_t handler, const std::string &name, const ua::SessionInfo &session,
                        const std::vector<ua::Variant> &input, std::vector<ua::Variant> &output) {
  // Tested at the call because registration accepts a null handler: MethodCallback() wraps it
  // without looking.
  if (handler == nullptr) {
    EMS_LOG(LOG_ERR, "method cb is NULL");
    return ua::status::Bad;
  }
  Inputs in;
  // With the room reserved, push_back below does not allocate and so cannot throw while a fresh
  // copy is still owned by nobody.
  in.items.reserve(input.size());
  int input_num = static_cast<int>(input.size());
  for (const ua::Variant &v : input) {
    const std::string *s = input_text(v);
    if (s == nullptr) {
      // One unusable input voids them all: for "a", "", "c" the loop stops at the second, and the
      // handler is called with a null pointer and 0 inputs, not with "a" alone. A handler must
      // therefore check input_num before it reads an input.
      input_num = 0;
      break;
    }
    function_data d{nullptr, 0};
    if (!copy_input(*s, d)) {
      EMS_LOG(LOG_ERR, "method:%s input copy failed", name.c_str());
      // The copies made so far are freed by the destructor of in.
      return ua::status::BadOutOfMemory;
    }
    in.items.push_back(d);
  }
  // Also taken when the client sent no inputs, where it does nothing. The clear() matters: without
  // it the destructor of in would free the same copies a second time.
  if (input_num == 0) {
    for (function_data &d : in.items) std::free(d.data);
    in.items.clear();
  }
  // Zeroed, so that a result the handler counts but does not fill is seen below as a null pointer.
  // The handler is not told the array's size; it must keep to MAX_ARGS_NUM by itself.
  function_data results[MAX_ARGS_NUM] = {};
  int result_num = 0;
  int rc;
  {
    // The context lasts for the handler alone; ua_caller_name(), ua_caller_has_role() and the
    // refusal functions work through it.
    CallScope scope(session, name);
    rc = handler(in.items.empty() ? nullptr : in.items.data(), input_num, results, &result_num);
  }
  // The access-denied code is compared first so that it keeps a status of its own; of the others,
  // a negative code gives Bad, and 0 or a positive one gives Good.
  StatusCode status = rc == UA_METHOD_ACCESS_DENIED ? ua::status::BadUserAccessDenied
                      : rc < 0                                     ? ua::status::Bad
                                                                   : ua::status::Good;
  // Keeps the loop below inside results. The count is cut to the range 0 to MAX_ARGS_NUM, while
  // the status stays what the return code made it.
  if (result_num < 0 || result_num > MAX_ARGS_NUM) {
    EMS_LOG(LOG_ERR, "method:%s gave %d results, at most %d taken", name.c_str(), result_num, MAX_ARGS_NUM);
    result_num = result_num < 0 ? 0 : MAX_ARGS_NUM;
  }
  // Turns false at the first result without text. The loop still runs on to free the rest: with
  // three results and the second null, output gets the first only, the status is Bad and the third
  // is freed unread.
  bool converting = true;
  for (int i = 0; i < result_num; ++i) {
    function_data &r = results[i];
    if (converting && (r.data == nullptr || r.data_len < 0)) {
      EMS_LOG(LOG_ERR, "method:%s result %d has no text", name.c_str(), i);
      status = ua::status::Bad;
      converting = false;
    }
    if (converting) {
      // Writes one byte past the text, so a handler's buffer must hold data_len + 1 bytes, as
      // ua_set_result() allocates.
      r.data[r.data_len] = '\0';
      // Built from a C string, so the output ends at the first zero byte even when data_len is
      // larger.
      output.push_back(ua::Variant::scalar<std::string>(std::string(r.data)));
    }
    // Results belong to this function once the handler returns, so they must come from malloc; a
    // literal or a static buffer must not be handed over.
    std::free(r.data);
    r.data = nullptr;
  }
  return status;
}

// The name serves as the description too.
ua::Argument string_argument(const char *name) { return createUA_Argment_Scalar(name, ua::ns0::String, name); }

}  // namespace

vb::ua::Argument createUA_Argment_Scalar(const char *name, uint32_t ns0_data_type, const char *description) {
  ua::Argument a;
  a.name = str(name);
  a.description = {kLocale, str(description)};
  a.data_type = ns0_id(ns0_data_type);
  // In OPC UA a value rank of -1 means a scalar.
  a.value_rank = -1;
  return a;
}

// The closure owns its copy of the name, since the call context and the log lines point to it at
// each later call. The object id, the method id and the context pointer that the server passes are
// ignored.
vb::ua::MethodHandler MethodCallback(ua_method_handler_t handler, std::string name) {
  return [handler, name = std::move(name)](const ua::SessionInfo &session, const NodeId &, const NodeId &, void *,
                                           const std::vector<ua::Variant> &input,
                                           std::vector<ua::Variant> &output) {
    return call_handler(handler, name, session, input, output);
  };
}

// Adds a method node whose arguments are all String scalars. Returns 0, or -1 when there is no
// server, too many outputs are declared or the server refuses the node.
int addMethodToNode(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent, int argInNum, const char *const *argInName,
                    int argOutNum, const char *const *argOutName, const char *functionId, const char *functionName,
                    ua_method_handler_t handler, Role right, bool peer) {
  if (ua_param == nullptr || !ua_param->ua_server) return -1;
  // call_handler() has room for MAX_ARGS_NUM results, so a method declaring more is turned away
  // here; the number of inputs has no such limit.
  if (argOutNum > MAX_ARGS_NUM) {
    EMS_LOG(LOG_ERR, "argOutNum is to large , you can Increment macro MAX_ARGS_NUM");
    return -1;
  }
  ua::Server::MethodSpec m;
  // functionId makes the node id and is the name used in logs and in the call context;
  // functionName is only what clients are shown, so it can be translated without changing the id.
  m.id = NodeId::string(1, str(functionId));
  m.browse_name = {1, str(functionName)};
  m.display_name = {kLocale, str(functionName)};
  m.description = {kLocale, str(functionName)};
  // A null name array declares no arguments, whatever the count says.
  for (int i = 0; i < argInNum && argInName != nullptr; ++i) m.input_arguments.push_back(string_argument(argInName[i]));
  for (int i = 0; i < argOutNum && argOutName != nullptr; ++i)
    m.output_arguments.push_back(string_argument(argOutName[i]));
  m.handler = MethodCallback(handler, str(functionId));
  // The right is in place before the method can be called.
  vb::uaserver::set_method_role(m.id, right, peer);
  const StatusCode s = ua_param->ua_server->add_method(m, parent, ns0_id(ua::ns0::HasComponent));
  if (s != ua::status::Good) {
    EMS_LOG(LOG_ERR, "method:%s  UA_Server_addMethodNode %s", str(functionName), ua::status_text(s).c_str());
    return -1;
  }
  return 0;
}

// Adds a folder object under parent. *out is written only on success, and out may be null when the
// caller does not need the new id.
int ua_add_file(vb::ua::Server *server, const UA_NodeId &parent, UA_NodeId *out, const char *name,
                const char *display) {
  if (server == nullptr) return -1;
  ua::Server::ObjectSpec o;
  o.id = ua_user_string_2_node_id(str(name));
  o.browse_name = {1, str(name)};
  o.display_name = {kLocale, str(display)};
  o.description = {kLocale, str(name)};
  o.type_definition = ns0_id(ua::ns0::FolderType);
  NodeId made;
  const StatusCode s = server->add_object(o, parent, ns0_id(ua::ns0::Organizes), &made);
  if (s != ua::status::Good) {
    EMS_LOG(LOG_ERR, "UA_Server_addObjectNode %s[%s]", str(name), ua::status_text(s).c_str());
    return -1;
  }
  if (out != nullptr) *out = made;
  return 0;
}

namespace vb::uaserver {

const std::string &ua_caller_name() {
  // Gives the function something to return a reference to outside a call. During a call the
  // reference is to the session's own name, so copy it to keep it longer.
  static const std::string none;
  return t_call.session != nullptr ? t_call.session->user_name : none;
}

// Outside a call the answer is no, and an internal session passes for any role without an account
// lookup. Otherwise the account is looked up at each call, and the comparison needs Role's values
// to rise with the rights.
bool ua_caller_has_role(Role need) {
  if (t_call.session == nullptr) return false;
  if (t_call.session->internal) return true;
  return vb::settings::ua_rights_of(vb::settings::ua_accounts(), t_call.session->user_name).role >= need;
}

// Logs the refusal and returns the code that call_handler() turns into BadUserAccessDenied, so a
// handler can end with "return ua_refuse_caller(...)".
int ua_refuse_caller(const char *what) {
  const std::string &user = ua_caller_name();
  const char *method = t_call.method != nullptr ? t_call.method->c_str() : "method";
  EMS_LOG(LOG_NOTICE, "OPC UA %s: %s refused to %s", method, str(what), user.empty() ? "-" : user.c_str());
  return UA_METHOD_ACCESS_DENIED;
}

namespace {

// The methods whose refusal on the factory password was logged.
vb::KeyedEpisodes &refusals_logged() {
  // Shared by all sessions and threads, and created at first use.
  static vb::KeyedEpisodes s;
  return s;
}

}  // namespace

// True when the call must be refused: the session is not internal and admin still has the default
// password. The status text is set at each refusal, the log line written once per method, so two
// refused methods give two lines however often they are called.
bool ua_refused_on_factory_password(const ua::SessionInfo &session, const std::string &method) {
  if (session.internal || !vb::settings::ua_admin_on_default_password(vb::settings::ua_accounts())) return false;
  ua::set_method_status_text(kFactoryPasswordRefusal);
  if (refusals_logged().begin(method))
    EMS_LOG(LOG_WARNING,
            "OPC UA %s refused to %s: admin still has the factory default password; set \"admin_password\" in %s "
            "(this is logged once)",
            method.c_str(), session.user_name.empty() ? "-" : session.user_name.c_str(),
            vb::settings::kUaAccountsFile);
  return true;
}

// For use inside a handler: 0 means go on, anything else is the code to return. Outside a call it
// gives 0, unlike ua_caller_has_role(), which answers no there.
int ua_refuse_on_factory_password() {
  if (t_call.session == nullptr || t_call.method == nullptr) return 0;
  return ua_refused_on_factory_password(*t_call.session, *t_call.method) ? UA_METHOD_ACCESS_DENIED : 0;
}

// After this the next refusal of each method is logged again.
void forget_factory_password_refusals() { refusals_logged().clear(); }

// Fills one result the way call_handler() expects it: malloc'ed, with room for the terminator. An
// empty text is a valid result of one byte and data_len 0. A buffer already in out is not freed,
// and the handler still has to set the result count itself.
bool ua_set_result(function_data &out, const std::string &text) {
  out.data = static_cast<char *>(std::malloc(text.size() + 1));
  if (out.data == nullptr) {
    // With data left null, call_handler() answers Bad if the handler counts this result all the
    // same.
    out.data_len = 0;
    return false;
  }
  std::memcpy(out.data, text.data(), text.size());
  out.data[text.size()] = '\0';
  out.data_len = static_cast<int>(text.size());
  return true;
}

// Built at the first call and kept until the process ends, so references to its rows stay good. A
// row's name becomes the method's node id and must be unique; its right and peer columns go to
// set_method_role() at registration.
const std::vector<ua_method_def> &system_method_table() {
  constexpr Role V = Role::viewer, O = Role::operator_, A = Role::admin;
  // name, label, inputs, outputs, parent, right, peer, handler, group,
  // translate_inputs, translate_label
  static const std::vector<ua_method_def> table = {
      {"FormateExDisk", "Format extended disk", {}, {"result"}, "Advance", A, false, &formate_exDisk, false, false,
       true},
      {"upgrade", "Upgrade", {"url"}, {"code", "result"}, "Advance", A, false, &ua_upgrade, false, false, true},
      {"Restart", "Restart the service", {}, {"result"}, "Advance", O, false, &ua_restart, false, false, true},
      {"Reboot", "Reboot the device", {}, {"result"}, "Advance", A, false, &ua_resboot, false, false, true},
      // ReadCfg of the names holding credentials asks the operator role.
      {"ReadCfg", "Read configuration", {"name"}, {"result"}, "Advance", V, true, &ua_cbget, false, false, true},
      {"getAlarmHistInfo", "Obtain historical alarm information", {"pageId", "pageCount"}, {"result"}, "Advance",
       V, false, &ua_getAlarmHistInfo, false, false, true},
      {"getOptLogInfo", "Obtain operation information", {"pageId", "pageCount"}, {"result"}, "Advance", V, false,
       &ua_getOptLogInfo, false, false, true},
      {"ua_set_function", "Write operation interface", {"dev_no", "function", "set_value"}, {"result"},
       "Advance", O, false, &ua_set_function, false, false, true},
      {"SetPlanJson", "Set plan configuration", {"content"}, {"result"}, "Advance", O, false, &ua_set_plan, false,
       false, true},
      {"GetPlanJson", "Get plan configuration", {}, {"result"}, "Advance", V, false, &ua_get_plan, false, false, true},
      {"ua_get_function", "Read operation interface", {"dev_no", "function"}, {"result"}, "Advance", V, false,
       &ua_get_function, false, false, true},
      {"micro_dev_function", "get dev_info_all data to json", {"mode"}, {"result"}, "Advance", V, false,
       &microgrid::micro_dev_function, false, false, true},
      {"WriteCfg", "Write configuration", {"name", "content"}, {"result"}, "Advance", O, true, &ua_cbset, false,
       false, true},
      {"WriteAnyCfg", "Write general configuration", {"name", "content"}, {"result"}, "Advance", A, false,
       &ua_cbsetgen, false, false, true},
      {"getAlarmInfo", "Obtain alarm information", {}, {"result"}, "Advance", V, false, &ua_get_alarm_info, false,
       false, true},
      {"getLogInfo", "Obtain log information", {"pageSize", "pageNum"}, {"logInfo", "allLogNum"}, "Advance", V,
       false, &ua_get_log, false, false, true},
      {"getNetStatus", "Get network status", {}, {"result"}, "Advance", V, false, &ua_get_net_status, false, false,
       true},
      {"FactoryDiag1", "一键开机状态调用", {"par"}, {"result"}, "Advance", O, false, &factory_diagnosis, false,
       false, false},
      {"FactoryDiag", "Factory equipment diagnosis", {"par"}, {"result"}, "Advance", O, false,
       &factory_diagnosis_lc_ctrl, false, false, true},
      {"CrgDisDiag", "On site charge and discharge diagnosis", {"par"}, {"result"}, "Advance", O, false,
       &charge_diagnosis_lc_ctrl, false, false, true},
      {"cmd", "Console commands", {"command"}, {"result"}, "Advance", A, false, &ua_console_cmd, false, false, true},
      {"forceSetValue", "Mandatory number setting", {"name", "value"}, {"result"}, "Advance", A, false,
       &force_set_value, false, false, true},
      {"cancelForceSetValue", "Cancel mandatory number setting", {"name"}, {"result"}, "Advance", A, false,
       &cancel_force_set, false, false, true},
      {"forceSetValueList", "Mandatory number list setting", {}, {"result"}, "Advance", V, false,
       &get_force_set_value_list, false, false, true},
      {"setSystemLanguage", "Set system language", {"lang"}, {"result"}, "Advance", O, false,
       &change_sys_language, false, false, true},
      // "unlock" asks the admin role.
      {"ResetRefluxState", "Reset G100 State", {"par"}, {"result"}, "Advance", O, false, &reset_g100_state, false,
       false, true},
      {"updateTOU", "update TOU info list", {"info"}, {"result"}, "Advance", O, false, &update_TOU_info_list, false,
       false, true},
      {"getTOU", "get TOU info list", {"NULL"}, {"result"}, "Advance", V, false, &get_TOU_info_list, false, false,
       true},
      // It reboots and upgrades the members.
      {"lcAgentSet", "Proxy LC control", {"name", "command"}, {"resutl"}, "Advance", A, false, &ua_lcAgentSet, true,
       false, true},
      {"ReadLcCfg", "Read LC configuration", {"no", "cfgName"}, {"result"}, "Advance", O, false, &ua_read_lc_cfg,
       true, false, true},
      {"WriteLcCfg", "Write LC configuration", {"no", "name", "content"}, {"result"}, "Advance", O, false,
       &ua_write_lc_cfg, true, false, true},
      {"CreateNorthcfg", "Generate north configuration", {"protocol"}, {"result"}, "Advance", O, false,
       &ua_create_northcfg, false, false, true},
      {"WriteMQTTcfg", "Change the configuration of the north channel", {"index", "json"}, {"result"}, "Advance",
       O, false, &ua_change_mqttcfg, false, false, true},
      {"DeleteMQTTcfg", "Delete the configuration of the north channel", {"index"}, {"result"}, "Advance", O,
       false, &ua_delete_mqttcfg, false, false, true},
      {"ChangeControl", "Switching", {"index"}, {"result"}, "Advance", O, false, &ua_change_control, false, false,
       true},
      // Its answer holds the channels' credentials.
      {"GetNorthcfg", "Get the configuration of the north channel", {}, {"result"}, "Advance", O, false,
       &ua_get_northcfg, false, false, true},
      {"DelAlarm", "Manually delete alarm information", {"entity", "alarmCode", "reasonCode"}, {"result"},
       "Advance", O, false, &recovery_alarm_by_manual, false, false, true},
      {"DelErrorAlarm", "Manually delete error alarm tag", {"dev_no", "tag_name"}, {"result"}, "Advance", O,
       false, &recovery_alarm_by_dev_tag, false, false, true},
      {"GetBmsAlarm", "Obtain Bms alarm information", {"entity", "pageSize", "pageNum"}, {"result"}, "Advance", V,
       false, &get_bms_alarm_info, false, false, true},
      {"UploadTemplateAlarm", "Upload template or alarm file", {"mqttId", "functionId", "lang", "dev_no"},
       {"result"}, "Advance", O, false, &report_alarm_and_template, false, false, true},
      {"SetEmsOperation", "Set Equipment activation", {}, {"result"}, "Advance", O, false,
       &set_equipment_activition, false, false, true},
      {"GetNorthConnStatus", "Get the connection status of the north channel", {"index"}, {"result"}, "Advance",
       V, false, &ua_get_north_conn_status, false, false, true},
      {"template_get", "Get template file", {"language", "name"}, {"result"}, "Advance", V, false, &template_get,
       false, false, true},
      {"template_set", "Write template file", {"language", "name", "JSON"}, {"result"}, "Advance", O, false,
       &template_set, false, false, true},
      {"BinDataTransf", "Test binary message", {"Device No", "Timeout period", "HEX string"}, {"HEX_string"},
       "Debug", A, false, &ua_dev_message_GFP_T, false, true, true},
      {"Ping", "Test the network(ping)", {"IP or Domain Name"}, {"result"}, "Debug", O, false, &ua_pingnet, false, true,
       true},
  };
  return table;
}

// Registers one row under parent. The row's own parent, group and translate_label are not looked
// at here; they are left to the caller, who passes the finished label in label_text, or null to
// take the row's label.
int add_table_method(UA_SERVER_PARAM *ua_param, const UA_NodeId &parent, const ua_method_def &def,
                     const char *label_text) {
  std::vector<std::string> names;
  for (const char *n : def.inputs) names.emplace_back(def.translate_inputs ? language_translate(n) : n);
  // A second loop, because names may move its strings while it grows and pointers taken earlier
  // would dangle. Both vectors need to last only for the call below, which copies the names into
  // the node's arguments.
  std::vector<const char *> in;
  for (const std::string &n : names) in.push_back(n.c_str());
  return addMethodToNode(ua_param, parent, static_cast<int>(in.size()), in.data(), static_cast<int>(def.outputs.size()),
                         def.outputs.data(), def.name, label_text != nullptr ? label_text : def.label, def.handler,
                         def.right, def.peer);
}

}  // namespace vb::uaserver
