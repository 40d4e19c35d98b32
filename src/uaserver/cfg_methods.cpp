// "WriteCfg": the dispatcher that writes a configuration text where its
// name says, its branches, and the method handler.
#include "uaserver/cfg_methods.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/netaddr.h"
#include "group/group.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/process.h"
#include "tagdb/dido_template.h"
#include "uaserver/cfg_shared.h"
#include "uaserver/cloud_seams.h"
#include "uaserver/method_text.h"
#include "uaserver/ua_file_transfer.h"
#include "uaserver/ua_methods.h"

using vb::uaserver::kOk;

namespace {

using vb::uaserver::cfg::write_tree;

constexpr const char *kDeviceCfg = "/app/config/device_config.json";
// This file and the next get the same text, the local controllers' part of a split device
// configuration.
constexpr const char *kLcDeviceCfg = "/app/config/lc/device_config.json";
constexpr const char *kLcDevsDeviceCfg = "/app/config/lc_devs/LC/device_config.json";
constexpr const char *kLcListFile = "/app/config/ems_lc_list.json";

constexpr const char *kWriteCfgError =
    "{\"result\":\"error\",\"info\":\"input name list:price_config,device_config,port_config,system_config,"
    "trigger_config,lc_list,lc_setip, ovra2_mqtt , stactrl_mqtt, dev_group_info;input content must be json\"}";
constexpr const char *kWriteFailed = "{\"result\":\"error\",\"info\":\"write failed\"}";
constexpr std::size_t kNameMax = 255;

// The device numbers of this controller's own meters and sources.
constexpr const char *target_type[] = {"PV", "LOAD", "DG", "TOTAL_PV", "GRID", "TRAS_LV"};

// Takes only a JSON number: true or "1" gives the fallback, as does a missing key.
int int_of(const cJSON *o, const char *key, int fallback) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsNumber(v) ? v->valueint : fallback;
}

// ---- the branches ----------------------------------------------------------------------------------

int write_port_config(cJSON *root) {
  // The file comes first: when it cannot be written, the running port settings stay as they are
  // and the error goes back to the caller.
  const int rc = write_tree("/app/config/port_config.json", root);
  if (rc == 0) set_dido_common_config(root);
  return rc;
}

// The vlc members of the list without an address get this controller's
// own; whether any did.
bool fill_vlc_addresses(cJSON *root) {
  cJSON *devices = cJSON_GetObjectItemCaseSensitive(root, "devices");
  if (!cJSON_IsArray(devices)) return false;
  bool changed = false;
  cJSON *dev = nullptr;
  cJSON_ArrayForEach(dev, devices) {
    const char *type = vb::json_text(dev, "type");
    const char *ip = vb::json_text(dev, "ipaddr");
    // An empty "ipaddr" counts as missing; any other text is kept, even if it is not this
    // controller's address.
    if (type == nullptr || std::strcmp(type, "vlc") != 0 || (ip != nullptr && *ip != '\0')) continue;
    char local[64] = {};
    const char *ifname = get_pcs_ctrl_var()->net_node;
    // A member whose lookup fails stays untouched and does not count as a change, while the
    // remaining members are still tried.
    if (get_localip(ifname, local) != 0) {
      EMS_LOG(LOG_WARNING, "no address of %s for the vlc member %s", ifname, vb::json_text(dev, "no") ? vb::json_text(dev, "no") : "");
      continue;
    }
    // cJSON allows a key twice and finds the first, so an empty "ipaddr" left in place would hide
    // the new one. From here on ip may point to freed memory.
    cJSON_DeleteItemFromObjectCaseSensitive(dev, "ipaddr");
    cJSON_AddStringToObject(dev, "ipaddr", local);
    changed = true;
  }
  return changed;
}

// Compact when an address was filled in, formatted otherwise.
int write_lc_list(cJSON *root, const char *) { return write_tree(kLcListFile, root, fill_vlc_addresses(root)); }

// The cloud clients' settings hold their credentials: stored owner-only.
int write_cloud_cfg(cJSON *root, const char *client_id, const char *path) {
  // The client's upload record is dealt with before the new settings replace the file; client_id
  // names the client concerned.
  vb::uaserver::cloud_seams().check_and_clear_upload_record(client_id, root);
  return write_tree(path, root, false, true);
}

// The group information a master pushes: written, then the process ends
// (status 0) for the service manager to start it with the new file. The
// request only stops the main loop, so this call's reply still goes out
// and the saves pending in the main loop are written first.
int write_dev_group_info(cJSON *root) {
  // Only a successful write leads to the exit. On failure the process keeps running and the caller
  // gets the error.
  const int rc = write_tree("/app/config/dev_group_info.json", root, true);
  if (rc != 0) return rc;
  EMS_LOG(LOG_ERR, "write config file %s success, vantor_bridge exit!!!!", "dev_group_info");
  vb::request_exit(0);
  return 0;
}

// Gives 0 in every case, so WriteCfg answers "ok" once the content has been handed over, stamped
// with the current time in seconds.
int apply_cabinet_info(cJSON *root) {
  vb::uaserver::cloud_seams().set_cabinet_info(root, "webui", static_cast<time_t>(vb::epoch_s()));
  return 0;
}

int apply_lc_cabname(cJSON *root) {
  vb::uaserver::cloud_seams().set_lc_cabname_info(root);
  return 0;
}

// A new address for the local controller with serial number "sn"; DHCP
// when asked or when the address or the gateway is missing.
int send_lc_ip(cJSON *root) {
  const char *sn = vb::json_text(root, "sn");
  if (sn == nullptr || *sn == '\0') {
    EMS_LOG(LOG_ERR, "Target LC SN not specified");
    return 0;
  }
  const int dhcp = int_of(root, "dhcp", 0);
  const char *ip = vb::json_text(root, "ipaddr");
  const char *gw = vb::json_text(root, "gateway");
  // Address and gateway are used only as a pair: an "ipaddr" without a "gateway" is dropped and
  // the controller is set to DHCP, which the call below expresses as two empty texts.
  const bool use_dhcp = dhcp != 0 || ip == nullptr || gw == nullptr;
  const int rc = vb::group::cfg_seams().set_discovery_ipaddr(sn, use_dhcp ? "" : ip, use_dhcp ? "" : gw);
  // The outcome of sending is found only in this log line; the function gives 0 either way.
  EMS_LOG(LOG_NOTICE, "lc_setip %s: %s %s, sent %d", sn, use_dhcp ? "dhcp" : ip, use_dhcp ? "" : gw, rc);
  return 0;
}

// The member's flag; "ok" also when the file could not be read (the list
// in memory changed), not when it could not be written.
int set_lc_enable_status(cJSON *root) {
  const int rc = update_lc_enble_status(root);
  return rc == SAVE_CFG_WRITE_FAILED ? rc : 0;
}

// One row of the dispatcher's table. key is searched for anywhere in the given name, and the
// result of run goes back to the caller unchanged. The tree stays the dispatcher's, which frees it
// after run, so a branch must not keep or free it.
struct branch_t {
  const char *key;
  bool secret;  // the content holds credentials: not logged
  int (*run)(cJSON *root, const char *pdata);
};

// Fits a function that needs only the tree to the signature of branch_t. Taking F as a template
// argument makes each instance a plain function the table can point to.
template <int (*F)(cJSON *)>
int tree_only(cJSON *root, const char *) {
  return F(root);
}

// The branch for a file that is stored as received, with no further action. A configuration that
// also has to change running state needs a function of its own, as write_port_config shows.
template <const char *Path, bool Compact>
int plain_file(cJSON *root, const char *) {
  return write_tree(Path, root, Compact);
}

// Named arrays and not literals, because a string literal cannot be a template argument of
// plain_file.
constexpr char kSystemCfg[] = "/app/config/system_cfg.json";
constexpr char kTouCfg[] = "/app/config/TOU_config.json";
constexpr char kPriceCfg[] = "/app/config/price.json";
constexpr char kTriggerCfg[] = "/app/config/proto_trigger_cfg.json";
constexpr char kDevGroupCfg[] = "/app/config/dev_group_cfg.json";
constexpr char kTmsMapping[] = "/app/adapter/tms_mapping.json";

// The keys in the order they are tried; the first one the name contains wins.
const branch_t kBranches[] = {
    {"device_config", false, tree_only<save_device_cfg>},
    {"port_config", false, tree_only<write_port_config>},
    {"system_config", false, plain_file<kSystemCfg, false>},
    {"TOU_config", false, plain_file<kTouCfg, false>},
    {"price_config", false, plain_file<kPriceCfg, false>},
    {"trigger_config", false, plain_file<kTriggerCfg, false>},
    {"tms_mapping", false, plain_file<kTmsMapping, false>},
    {"lc_list", false, write_lc_list},
    {"ovra2_mqtt", true,
     [](cJSON *root, const char *) { return write_cloud_cfg(root, "mqtt_ovra2", "/app/config/ovra2_mqtt.json"); }},
    {"stactrl_mqtt", true,
     [](cJSON *root, const char *) { return write_cloud_cfg(root, "mqtt_stactrl", "/app/config/stactrl_mqtt.json"); }},
    {"dev_group_info", false, tree_only<write_dev_group_info>},
    {"dev_group_cfg", false, plain_file<kDevGroupCfg, true>},
    {"cabinet_info", false, tree_only<apply_cabinet_info>},
    {"lc_set_cabname", false, tree_only<apply_lc_cabname>},
    {"lc_setip", false, tree_only<send_lc_ip>},
    {"set_lc_enable_status", false, tree_only<set_lc_enable_status>},
};

// A copy of the devices of a class entry, those of this controller (own)
// or the others.
cJSON *class_part(const cJSON *entry, bool own) {
  // Builds a new object with just "type" and "devs", so other members of the class entry are not
  // carried over. An entry without matching devices still gives an object with an empty list,
  // which keeps the classes of both parts in step.
  cJSON *part = cJSON_CreateObject();
  const char *type = vb::json_text(entry, "type");
  cJSON_AddStringToObject(part, "type", type != nullptr ? type : "");
  cJSON *devs = cJSON_AddArrayToObject(part, "devs");
  const cJSON *dev = nullptr;
  cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(entry, "devs")) {
    if (!cJSON_IsObject(dev)) continue;
    const char *no = vb::json_text(dev, "no");
    // A device without a "no" text counts as not own. So "GRID1" goes to the own part, while
    // "PCS1" and a device without a number go to the other. The deep copy leaves the source tree
    // whole, since each entry is walked twice.
    if ((no != nullptr && is_ems_dev(no) != 0) == own) cJSON_AddItemToArray(devs, cJSON_Duplicate(dev, 1));
  }
  return part;
}

}  // namespace

// ---- the dispatcher ------------------------------------------------------------------------------

int save_ems_string_to_file(const char *name, const char *pdata) {
  // The content is parsed before the name is looked at, so a text that is not JSON gives -1 even
  // when the name is unknown.
  vb::JsonPtr root(json_parse_string_with_comments(pdata));
  if (!root) {
    EMS_LOG(LOG_ERR, "parse cfg file error");
    return -1;
  }
  if (name == nullptr) return -2;
  for (const branch_t &b : kBranches) {
    // A match anywhere in the name is enough: "/app/config/port_config.json" selects
    // "port_config". A name holding two keys goes to the one earlier in the table, so a new key
    // that contains an existing one must stand before it.
    if (std::strstr(name, b.key) == nullptr) continue;
    EMS_LOG(LOG_NOTICE, "write config %s, %zu bytes", name, std::strlen(pdata));
    // Credentials stay out of the log; for those branches only the name and the size above are
    // written.
    if (!b.secret) EMS_LOG(LOG_DEBUG, "config %s:%s", name, pdata);
    return b.run(root.get(), pdata);
  }
  return -2;
}

int ua_cbset(function_data *input, int input_num, function_data *output, int *output_num) {
  using vb::uaserver::cfg::reply;
  if (input == nullptr || input_num < 2 || input[0].data_len > static_cast<int>(kNameMax))
    return reply(output, output_num, kWriteCfgError);
  // The name is copied by its length and needs no terminator, whereas the content is passed on as
  // a C string and must end with a NUL.
  const std::string name(input[0].data, static_cast<std::size_t>(input[0].data_len));
  const int rc = save_ems_string_to_file(name.c_str(), input[1].data);
  if (rc >= 0) {
    server_add_new_log(LOG_CODE_OPC_WTITE_FILE, "EMS", LOG_MODE_TRIG, 1, name.c_str());
    return reply(output, output_num, kOk);
  }
  // Only a failed print or write gets its own text; content that is not JSON and an unknown name
  // share the reply listing the names.
  return reply(output, output_num, rc == SAVE_CFG_WRITE_FAILED ? kWriteFailed : kWriteCfgError);
}

// ---- device configuration --------------------------------------------------------------------------

int is_ems_dev(const char *type) {
  if (type == nullptr) return 0;
  // A case-sensitive search anywhere in the number: "TOTAL_PV1" already matches at "PV", and "pv1"
  // does not match at all.
  for (const char *p : target_type)
    if (std::strstr(type, p) != nullptr) return 1;
  return 0;
}

int split_dev_cfg(cJSON *root, cJSON **ems_root, cJSON **lc_root) {
  if (ems_root == nullptr || lc_root == nullptr) return -1;
  // The smart pointers own both trees until the end, so an early return frees them and leaves the
  // out-pointers unset.
  vb::JsonPtr ems(cJSON_CreateObject());
  vb::JsonPtr lc(cJSON_CreateObject());
  cJSON *ems_classes = cJSON_AddArrayToObject(ems.get(), "dev_class");
  cJSON *lc_classes = cJSON_AddArrayToObject(lc.get(), "dev_class");
  // Adding to a null object also gives null, so this one test covers the failed creation of the
  // objects as well.
  if (ems_classes == nullptr || lc_classes == nullptr) return -1;
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(root, "dev_class")) {
    if (!cJSON_IsObject(entry)) continue;
    cJSON_AddItemToArray(ems_classes, class_part(entry, true));
    cJSON_AddItemToArray(lc_classes, class_part(entry, false));
  }
  *ems_root = ems.release();
  *lc_root = lc.release();
  return 0;
}

int save_device_cfg(cJSON *root) {
  // Without master/slave mode nothing is split, and the two files of the local controllers are
  // left as they are.
  if (get_cabinet_info()->en_lc == 0) return write_tree(kDeviceCfg, root);
  cJSON *own = nullptr;
  cJSON *others = nullptr;
  if (split_dev_cfg(root, &own, &others) != 0) return SAVE_CFG_WRITE_FAILED;
  // Takes ownership at once, so each return below frees both trees; own and others remain usable
  // as plain pointers until then.
  const vb::JsonPtr own_part(own), lc_part(others);
  // The files are written one after another, this controller's first. A failure stops the sequence
  // there, with the files before it already replaced.
  if (write_tree(kDeviceCfg, own) != 0) return SAVE_CFG_WRITE_FAILED;
  // The local controllers' part, printed once for both of its files.
  const vb::JsonText lc_text(cJSON_Print(others));
  if (!lc_text) {
    EMS_LOG(LOG_ERR, "print of %s failed", kLcDeviceCfg);
    return SAVE_CFG_WRITE_FAILED;
  }
  if (vb::uaserver::cfg::write_text(kLcDeviceCfg, lc_text.get()) != 0 ||
      vb::uaserver::cfg::write_text(kLcDevsDeviceCfg, lc_text.get()) != 0)
    return SAVE_CFG_WRITE_FAILED;
  return 0;
}

// ---- members ----------------------------------------------------------------------------------------

int check_ip_nonnull(char **string) {
  if (string == nullptr || *string == nullptr) return -1;
  vb::JsonPtr root(json_parse_string_with_comments(*string));
  if (!root) return -2;
  if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(root.get(), "devices"))) return -3;
  // With nothing filled in, the caller keeps the original text, including its layout and any
  // comments that a reprint would drop.
  if (!fill_vlc_addresses(root.get())) return 0;
  const vb::JsonText text(cJSON_PrintUnformatted(root.get()));
  // The new text is duplicated with strdup because the caller's text is released with free, while
  // the print belongs to cJSON's allocator.
  char *copy = text ? ::strdup(text.get()) : nullptr;
  // Out of memory still gives 0 and leaves the old text valid; that is why it is freed only after
  // the copy exists.
  if (copy == nullptr) return 0;
  std::free(*string);
  *string = copy;
  return 0;
}

namespace {

// The disabled flag of member no in the member-list file; the result of
// update_lc_enble_status.
int write_disabled_flag(const std::string &no, int disable) {
  const std::unique_ptr<char, decltype(&std::free)> file(read_file_data(vb_path(kLcListFile).c_str()), &std::free);
  // This and the two checks below return before anything is written, so a list that cannot be used
  // stays as it is on disk.
  if (!file) {
    EMS_LOG(LOG_ERR, "Failed to read %s", kLcListFile);
    return -1;
  }
  vb::JsonPtr list(json_parse_string_with_comments(file.get()));
  if (!list) {
    EMS_LOG(LOG_ERR, "Failed to parse ems_lc_list.json");
    return -1;
  }
  cJSON *devices = cJSON_GetObjectItemCaseSensitive(list.get(), "devices");
  if (!cJSON_IsArray(devices)) {
    EMS_LOG(LOG_ERR, "devices is not an array in ems_lc_list.json");
    return -1;
  }
  cJSON *found = nullptr;
  cJSON *dev = nullptr;
  cJSON_ArrayForEach(dev, devices) {
    const char *n = vb::json_text(dev, "no");
    // The first member with this number wins; later duplicates keep their flag.
    if (n != nullptr && no == n) {
      found = dev;
      break;
    }
  }
  // An unknown number is only logged: the list is still printed and written back, and the result
  // is that of the write. Comments in the file do not survive this.
  if (found == nullptr) {
    EMS_LOG(LOG_WARNING, "LC no %s not found in ems_lc_list.json", no.c_str());
  } else {
    // Removed before it is added, since adding alone would leave two "disabled" keys.
    cJSON_DeleteItemFromObjectCaseSensitive(found, "disabled");
    cJSON_AddNumberToObject(found, "disabled", disable);
  }
  const vb::JsonText text(cJSON_Print(list.get()));
  if (!text) {
    EMS_LOG(LOG_ERR, "Failed to generate new ems_lc_list.json string");
    return SAVE_CFG_WRITE_FAILED;
  }
  return vb::uaserver::cfg::write_text(kLcListFile, text.get());
}

}  // namespace

int update_lc_enble_status(cJSON *root) {
  const char *given = vb::json_text(root, "no");
  // The number is cut to 15 characters before both lookups, file and memory: "ABCDEFGHIJKLMNOPQR"
  // is looked up as "ABCDEFGHIJKLMNO". A missing "no" becomes an empty text.
  const std::string no = std::string(given != nullptr ? given : "").substr(0, 15);
  // A missing or non-numeric "disable" means 0, which enables the member.
  const int disable = int_of(root, "disable", 0);
  const int rc = write_disabled_flag(no, disable);
  // The list in memory changes after the file, whatever became of it: a
  // reload that read the file before the write is published before this
  // edit, so it cannot undo the flag.
  vb::lc_list_edit([&](std::vector<lc_it> &members) {
    const auto m = std::find_if(members.begin(), members.end(), [&](const lc_it &e) { return no == e.no; });
    // A number that is not in the list changes nothing here; members are not added.
    if (m != members.end()) m->disabled = disable;
  });
  return rc;
}

// ---- WriteAnyCfg ----------------------------------------------------------------------------------

namespace {

// One reply for every failure of the method once the password check has passed; the log tells some
// of the causes apart.
constexpr const char *kWriteAnyError = "{\"result\":\"error\",\"info\":\"write any configuration file\"}";

// The directories "WriteAnyCfg" may write in.
const std::vector<std::string> &any_cfg_dirs() {
  // Used for both the judgement of the path's text and that of its real place, so a directory
  // added here takes effect in both.
  static const std::vector<std::string> dirs = {"/app/config", "/app/template", "/app/adapter"};
  return dirs;
}

// An absolute path without a ".." component that names a file below one
// of the directories, judged as text.
bool any_cfg_path_ok(const std::string &path) {
  if (path.empty() || path[0] != '/') return false;
  // Walks the components between slashes, the last one included, as i may reach the end of the
  // path. "/app/config/../x" is refused at its third component, while "/app/config/a..b" passes
  // because only a component that is exactly ".." counts.
  for (std::size_t i = 0; i <= path.size();) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (path.compare(i, j - i, "..") == 0 && j - i == 2) return false;
    i = j + 1;
  }
  // The directory itself is excluded, because the path has to name a file in it.
  for (const std::string &d : any_cfg_dirs())
    if (vb::path_is_under(path, d) && path != d) return true;
  return false;
}

}  // namespace

int ua_cbsetgen(function_data *input, int input_num, function_data *output, int *output_num) {
  using vb::uaserver::cfg::reply;
  // Comes before any input is read. The refusal is returned as the call's status, with no result
  // text filled in.
  if (const int refused = vb::uaserver::ua_refuse_on_factory_password()) return refused;
  if (input == nullptr || input_num < 2) return reply(output, output_num, kWriteAnyError);
  const std::string path(input[0].data, static_cast<std::size_t>(input[0].data_len));
  if (!any_cfg_path_ok(path)) {
    EMS_LOG(LOG_WARNING, "WriteAnyCfg of %s refused: not a file of the configuration directories", path.c_str());
    return reply(output, output_num, kWriteAnyError);
  }
  // The text check above knows nothing of links, so this second step judges the real place. The
  // write below uses t->real and not the caller's path, so that the place judged is the place
  // written.
  const std::optional<vb::uaserver::confined_target> t =
      vb::uaserver::confine_write_target(path, any_cfg_dirs(), "WriteAnyCfg");
  if (!t) return reply(output, output_num, kWriteAnyError);
  // Creates a single folder level, and only when the judgement asked for it. EEXIST is accepted
  // because another call may have made the folder in the meantime.
  if (t->make_folder && ::mkdir(t->folder.c_str(), 0755) != 0 && errno != EEXIST) {
    EMS_LOG(LOG_ERR, "Failed to open '%s': %s", path.c_str(), std::strerror(errno));
    return reply(output, output_num, kWriteAnyError);
  }
  vb::WriteOptions opt;
  // The one folder allowed was made above, so the write must not create further ones on its own.
  opt.create_dirs = false;
  // The content is written by its length and need not be JSON or even text; unlike in WriteCfg, a
  // NUL byte does not end it.
  if (vb::atomic_write_file(t->real, input[1].data, static_cast<std::size_t>(input[1].data_len), opt) != 0) {
    EMS_LOG(LOG_ERR, "Failed to write '%s': %s", path.c_str(), std::strerror(errno));
    return reply(output, output_num, kWriteAnyError);
  }
  // Logged only after the write succeeded, with the path as the caller gave it and not the
  // resolved one.
  server_add_new_log(LOG_CODE_OPC_WTITE_FILE, "EMS", LOG_MODE_TRIG, 1, path.c_str());
  return reply(output, output_num, kOk);
}
