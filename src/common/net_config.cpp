#include "common/net_config.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/netaddr.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/utils.h"

namespace {

constexpr const char *kPortConfig = "/app/config/port_config.json";
constexpr const char *kDefaultMask = "255.255.255.0";
constexpr int kVlanTimeoutS = 5;
constexpr std::size_t kMaxCommandLine = 255;

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using FileText = std::unique_ptr<char, FreeDeleter>;

// Removes every member named key (exact name), duplicates included.
void delete_all(cJSON *object, const char *key) {
  while (cJSON_GetObjectItemCaseSensitive(object, key) != nullptr)
    cJSON_DeleteItemFromObjectCaseSensitive(object, key);
}

}  // namespace

int port_config_update_wan(const char *ip, const char *gwip, const char *netmask) {
  const std::string path = vb_path(kPortConfig);
  FileText text(read_file_data(path.c_str()));
  if (!text) {
    EMS_LOG(LOG_ERR, "failed to read config: %s", path.c_str());
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!cJSON_IsObject(root.get())) {
    EMS_LOG(LOG_ERR, "failed to parse config: %s", path.c_str());
    return -1;
  }
  cJSON *dev_cfg = cJSON_GetObjectItemCaseSensitive(root.get(), "dev_cfg");
  if (!cJSON_IsObject(dev_cfg)) {
    EMS_LOG(LOG_ERR, "failed to find dev_cfg");
    return -1;
  }
  cJSON *wan = cJSON_GetObjectItemCaseSensitive(dev_cfg, "wan");
  if (!cJSON_IsObject(wan)) {
    EMS_LOG(LOG_ERR, "failed to find wan");
    return -1;
  }
  cJSON *attr = cJSON_GetObjectItemCaseSensitive(wan, "attr");
  if (!cJSON_IsArray(attr)) {
    EMS_LOG(LOG_ERR, "failed to find attr");
    return -1;
  }
  // Keys added to anything but an object would never be printed, and the
  // call would report "unchanged" for an address it did not set.
  cJSON *first = cJSON_GetArrayItem(attr, 0);
  if (!cJSON_IsObject(first)) {
    EMS_LOG(LOG_ERR, "failed to find first WAN config");
    return -1;
  }

  for (const char *key : {"type", "ip", "mask", "gateway"}) delete_all(first, key);

  const bool is_static = is_valid_ipv4_str(ip) && is_valid_ipv4_str(gwip);
  bool added;
  if (is_static) {
    const char *mask = is_valid_ipv4_str(netmask) ? netmask : kDefaultMask;
    added = cJSON_AddStringToObject(first, "ip", ip) != nullptr &&
            cJSON_AddStringToObject(first, "gateway", gwip) != nullptr &&
            cJSON_AddStringToObject(first, "mask", mask) != nullptr &&
            cJSON_AddStringToObject(first, "type", "static") != nullptr;
  } else {
    added = cJSON_AddStringToObject(first, "type", "dhcp") != nullptr;
  }
  vb::JsonText out(added ? cJSON_Print(root.get()) : nullptr);
  if (!out) {
    EMS_LOG(LOG_ERR, "failed to print config: %s", path.c_str());
    return -1;
  }
  if (std::strcmp(out.get(), text.get()) == 0) return 0;

  if (is_static)
    EMS_LOG(LOG_ERR, "Setting WAN static ipaddr: %s, gateway: %s", ip, gwip);
  else
    EMS_LOG(LOG_ERR, "Setting WAN DHCP");
  if (write_file_data(path.c_str(), out.get(), static_cast<int>(std::strlen(out.get()))) != 0) {
    EMS_LOG(LOG_ERR, "failed to write config: %s", path.c_str());
    return -1;
  }
  return 1;
}

int set_net_par(void) {
  const std::string path = vb_path(kPortConfig);
  FileText text(read_file_data(path.c_str()));
  if (!text) {
    PROTO_LOG(LOG_ERR, "load device config file error, file:%s", path.c_str());
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse file to json obj error, file:%s", path.c_str());
    return -2;
  }
  const cJSON *dev_cfg = cJSON_GetObjectItemCaseSensitive(root.get(), "dev_cfg");
  if (dev_cfg == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid dev_cfg");
    return -3;
  }
  const cJSON *lan = cJSON_GetObjectItemCaseSensitive(dev_cfg, "lan");
  if (lan == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid lan");
    return -4;
  }
  const cJSON *attr = cJSON_GetObjectItemCaseSensitive(lan, "attr");
  if (attr == nullptr) {
    PROTO_LOG(LOG_ERR, "invalid attr");
    return -6;
  }

  int index = 0;
  const cJSON *port = nullptr;
  cJSON_ArrayForEach(port, attr) {
    const int i = index++;
    std::string cmd = "set_vlan.sh set ";
    if (const char *name = vb::json_text(port, "name")) {
      cmd += vb::shell_quote(name);
    } else {
      PROTO_LOG(LOG_WARNING, "lan port uses defult name at %d", i);
      cmd += "lan";
    }
    const char *ip = vb::json_text(port, "ip");
    if (ip == nullptr) {
      PROTO_LOG(LOG_ERR, "lan attribute config error at %d, lan port must have a ip", i);
      continue;
    }
    cmd += " --ipaddr " + vb::shell_quote(ip);
    if (const char *mask = vb::json_text(port, "mask")) cmd += " --netmask " + vb::shell_quote(mask);

    // A cut line would run a different command (or leave a quote open).
    if (cmd.size() > kMaxCommandLine) {
      PROTO_LOG(LOG_ERR, "lan attribute config error at %d, command line longer than %zu characters", i,
                kMaxCommandLine);
      continue;
    }
    const int rc = cmd_call(cmd.c_str(), kVlanTimeoutS, nullptr, 1);
    if (rc == 0)
      PROTO_LOG(LOG_INFO, "system run:%s success", cmd.c_str());
    else
      PROTO_LOG(LOG_INFO, "system run:%s err, %d", cmd.c_str(), rc);
  }
  return 0;
}
