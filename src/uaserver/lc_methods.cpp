// The group methods of the System object: agent commands and the members'
// configuration files.
#include "uaserver/lc_methods.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "group/group.h"
#include "group/member_devices.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/language.h"
#include "tagdb/dido_template.h"
#include "uaserver/method_text.h"

using vb::uaserver::MallocText;
using vb::uaserver::method_reply;
using vb::uaserver::ua_error_info;
using vb::uaserver::ua_input;
using vb::uaserver::kOk;
using vb::uaserver::kError;

namespace {

constexpr const char *kDefaultConfig = "/app/config/def_device_config.json";
constexpr std::size_t kPathMax = 127;
constexpr std::size_t kAgentNameMax = 255;
constexpr std::size_t kAgentCommandMax = 1023;
constexpr int kReadNoMax = 31;
constexpr int kWriteNoMax = 15;
constexpr int kCfgNameMax = 31;

// The configurations kept in a member's directory, matched in this order by
// the first whose name the requested name contains.
struct member_cfg {
  const char *name;
  const char *file;
};
constexpr member_cfg kMemberCfgs[] = {{"device_config", "device_config.json"}, {"automatic", "automatic_control.json"}};

const member_cfg *member_cfg_of(const char *cfg_name) {
  for (const member_cfg &c : kMemberCfgs)
    if (cfg_name != nullptr && std::strstr(cfg_name, c.name) != nullptr) return &c;
  return nullptr;
}

// "/app/config/lc_devs/<no>/<file>" under the root; "" when it is longer
// than a member path may be.
std::string member_path(const char *no, const std::string &file) {
  char path[kPathMax + 1];
  const int n = std::snprintf(path, sizeof path, "/app/config/lc_devs/%s/%s", no, file.c_str());
  if (n < 0 || static_cast<std::size_t>(n) > kPathMax) return "";
  return vb_path(path);
}

// The text of an input, at most max bytes of it.
std::string cut(const char *text, std::size_t max) {
  const std::size_t n = std::strlen(text);
  return std::string(text, n < max ? n : max);
}

std::string management_url(const lc_it &m) {
  return std::string("opc.tcp://") + m.ipaddr + ":" + std::to_string(vb::group::member_port(eLC_TYPE_LC));
}

int reply_error(function_data *output, int *output_num, const char *text) {
  return method_reply(output, output_num, ua_error_info(language_translate(text)));
}

bool is_local_member(const lc_it &m) { return m.type == eLC_TYPE_VLC || m.type == eLC_TYPE_EMS; }

// The configuration text's tree; nullptr for text that would not load,
// which is never stored over a good file.
vb::JsonPtr parse_cfg(const char *text, int len) {
  const std::string copy(text, static_cast<std::size_t>(len));
  return vb::JsonPtr(json_parse_string_with_comments(copy.c_str()));
}

int write_text(const std::string &path, const char *text, int len) {
  return path.empty() ? -1 : write_file_data(path.c_str(), text, len);
}

}  // namespace

std::shared_ptr<const lc_it> get_lc_by_sn_or_no(const char *text) {
  if (text == nullptr) return nullptr;
  return vb::lc_list_snapshot().find(
      [text](const lc_it &m) { return std::strcmp(m.no, text) == 0 || std::strcmp(m.sn, text) == 0; });
}

std::optional<std::string> read_vlc_cfg(const char *vlc_no, const char *cfg_name) {
  const member_cfg *cfg = member_cfg_of(cfg_name);
  if (cfg == nullptr) {
    EMS_LOG(LOG_ERR, "%s config name error:%s", vlc_no, cfg_name);
    return std::nullopt;
  }
  const std::string path = member_path(vlc_no, cfg->file);
  MallocText text(path.empty() ? nullptr : read_file_data(path.c_str()));
  if (!text) text.reset(read_file_data(vb_path(kDefaultConfig).c_str()));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

std::string write_vlc_cfg(const char *vlc_no, const char *cfg_name, const char *cfg_value, int len) {
  const member_cfg *cfg = member_cfg_of(cfg_name);
  if (cfg == nullptr) {
    EMS_LOG(LOG_ERR, "%s config name error:%s", vlc_no, cfg_name);
    return std::string(R"({"result":"error", "info":"config name error"})");
  }
  const std::string path = member_path(vlc_no, cfg->file);
  EMS_LOG(LOG_INFO, "%s write %s -> %s", vlc_no, cfg_name, path.c_str());
  if (!parse_cfg(cfg_value, len) || write_text(path, cfg_value, len) != 0) {
    EMS_LOG(LOG_ERR, "%s write file error:%s", vlc_no, path.c_str());
    return "{\"result\":\"error\", \"info\":\"write " + std::string(cfg_name) + " error\"}";
  }
  return std::string(kOk);
}

int ua_lcAgentSet(function_data *input, int input_num, function_data *output, int *output_num) {
  const char *name_in = ua_input(input, input_num, 0);
  const char *command_in = ua_input(input, input_num, 1);
  if (name_in == nullptr || command_in == nullptr)
    return method_reply(output, output_num,
                 R"({"result":"error","info":"input name list:"restart,reboot,upgrade,upgraden,templatesync"})");
  const std::string name = cut(name_in, kAgentNameMax);
  const std::string command = cut(command_in, kAgentCommandMax);
  if (command == "restart" || command == "reboot") {
    const bool sys = command == "reboot";
    if (discovery_device_reboot(name.c_str(), sys ? 1 : 0, sys ? 0 : 1) != 0) {
      EMS_LOG(LOG_ERR, "Device with 编号 not found: %s", name.c_str());
      return method_reply(output, output_num, kError);
    }
    return method_reply(output, output_num, kOk);
  }
  if (command == "upgrade" || command == "upgraden" || command == "templatesync") {
    char *agent_reply = nullptr;
    const int ret = discovery_device_cmd(name.c_str(), command.c_str(), &agent_reply);
    MallocText text(agent_reply);
    if (ret != 0) return method_reply(output, output_num, kError);
    return method_reply(output, output_num, text ? text.get() : kOk);
  }
  return method_reply(output, output_num, kError);
}

int ua_read_lc_cfg(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input_num < 2) return reply_error(output, output_num, "This method requires two parameters.");
  const char *no = ua_input(input, input_num, 0, kReadNoMax);
  const char *cfg_name = ua_input(input, input_num, 1, kCfgNameMax);
  if (no == nullptr || cfg_name == nullptr) return reply_error(output, output_num, "Input parameter is too long.");
  const std::shared_ptr<const lc_it> m = get_lc_by_sn_or_no(no);
  if (m == nullptr) return method_reply(output, output_num, ua_error_info(std::string("lc list no find ") + no));
  if (is_local_member(*m)) {
    const std::optional<std::string> text = read_vlc_cfg(m->no, cfg_name);
    return method_reply(output, output_num, text ? *text : "null");
  }
  std::string name(cfg_name);
  MallocText text(ua_client_call_read_cfg(management_url(*m).c_str(), name.data()));
  if (!text) return reply_error(output, output_num, "UA client calling read_cfg error");
  return method_reply(output, output_num, text.get());
}

int ua_write_lc_cfg(function_data *input, int input_num, function_data *output, int *output_num) {
  if (input_num < 3) return reply_error(output, output_num, "This method requires three parameters.");
  const char *no = ua_input(input, input_num, 0, kWriteNoMax);
  const char *name = ua_input(input, input_num, 1, kCfgNameMax);
  const char *content = ua_input(input, input_num, 2);
  if (no == nullptr || name == nullptr || content == nullptr || std::strchr(name, '/') != nullptr ||
      std::strchr(name, '\\') != nullptr || std::strstr(name, "..") != nullptr)
    return reply_error(output, output_num, "Input parameter is too long.");
  const std::shared_ptr<const lc_it> m = get_lc_by_sn_or_no(no);
  if (m == nullptr) return method_reply(output, output_num, ua_error_info(std::string("lc list no find ") + no));
  const int len = input[2].data_len;
  if (is_local_member(*m)) {
    return method_reply(output, output_num, write_vlc_cfg(m->no, name, content, len));
  }
  // The master keeps a copy, in the member's own directory (the number, not
  // the serial number it may have been named by).
  const std::string copy = member_path(m->no, std::string(name) + ".json");
  const vb::JsonPtr tree = parse_cfg(content, len);
  if (!tree || write_text(copy, content, len) != 0) {
    EMS_LOG(LOG_ERR, "%s write file error:%s", m->no, copy.c_str());
    return method_reply(output, output_num,
                        "{\"result\":\"error\", \"info\":\"write " + std::string(name) + " error\"}");
  }
  if (std::strstr(name, "port_config") != nullptr) {
    const std::string dio = member_path(m->no, "DIO_BRELOX_CFG_MODBUS.json");
    if (dio.empty() || port_cfg_2_dio_template(tree.get(), dio.c_str()) != 0)
      EMS_LOG(LOG_ERR, "%s: no DI/DO template from its port configuration", m->no);
  }
  std::string name_arg(name);
  std::string content_arg(content, static_cast<std::size_t>(len));
  MallocText text(ua_client_call_write_cfg(management_url(*m).c_str(), name_arg.data(), content_arg.data(), len));
  if (!text) return reply_error(output, output_num, "UA client calling write_cfg error");
  return method_reply(output, output_num, text.get());
}
