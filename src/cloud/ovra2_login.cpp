// "Login", "DeviceInfo" and "HeartBeat" of a cloud-link client, the
// mobile-network probes they carry and the port-status text of the OPC UA
// system object.
//
// Every text member of "Login" is written JSON-escaped: the modem's
// position text usually ends in a line end and cabinet names may hold
// quotes, and either would otherwise make the whole message unreadable to
// the platform. The cabinet record itself keeps the texts unchanged.
#include "cloud/ovra2_login.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/ovra2_frame.h"
#include "common/file_util.h"
#include "common/json.h"
#include "ems/group_commands.h"
#include "group/slave_mirror.h"
#include "meter/rate_cmd.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/utils.h"
#include "records/records.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "settings/usercfg.h"
#include "tagdb/tagdb.h"

#ifndef VB_BUILD_LABEL
// Sent as "softVersion" of "Login" when the build defines no label of its own.
#define VB_BUILD_LABEL "0.0.0.000000000000"
#endif

extern char **environ;

namespace {

constexpr const char *kVendor = "BRELOX";
// The %s of each topic is filled with var->topic_sn by publish(), so a format needs exactly one
// %s.
constexpr const char *kLoginTopic = "ovra2/LcPost/%s/Login";
constexpr const char *kDeviceInfoTopic = "ovra2/LcPost/%s/DeviceInfo";
constexpr const char *kHeartBeatTopic = "ovra2/LcPost/%s/HeartBeat";
constexpr const char *kTemplateDir = "/app/template/";

// These values go out unchanged as "network" of "Login". Only kNetTypeMobile makes get_4g_info()
// look up the card in use, and only kNetTypeWired keeps the heartbeat from reading the signal
// file.
constexpr int kNetTypeWired = 2;
constexpr int kNetTypeMobile = 1;
constexpr int kNetTypeNone = -1;
constexpr int kSignWired = 31;
// Stands in for the signal when its file cannot be read or is empty.
constexpr int kSignUnknown = 99;
constexpr int kProbeBufLen = 64;          // "iccids" and "validCard" of "Login"
constexpr std::size_t kLocationRead = 128;  // bytes read from the position file
constexpr std::size_t kIfaceMax = 31;     // interface name taken from the route
constexpr std::size_t kTemplatePathMax = 127;
constexpr std::size_t kParentMax = 63;    // "<member no>.<parent>" of a member's device
// Caps the length of the token only. Characters after its first digit need not be digits, they
// just must not be white space.
constexpr int kIccidDigitsMax = 20;
constexpr int kPortStatusTimeoutS = 3;
constexpr int64_t kRouteCommandLimitMs = 3000;
constexpr std::size_t kRouteOutputMax = 64 * 1024;

// ---- small helpers ----------------------------------------------------------------------------------

using vb::cloud::format;

// The whole file (up to its first NUL byte, as the texts are used), or
// false when it cannot be read.
bool read_whole(const std::string &path, std::string &out) {
  // The buffer is released with free() on every way out, also when the copy into out throws.
  std::unique_ptr<char, decltype(&std::free)> data(read_file_data(path.c_str()), std::free);
  if (!data) return false;
  out.assign(data.get());
  return true;
}

// A copy of a text member of the cabinet record, made under its lock.
std::string cab_text(const char *field, std::size_t size) { return std::string(field, strnlen(field, size)); }

std::string esc(const std::string &text) { return vb::json_escape(text); }

// Publishes one of the messages this client starts, logging it first.
void publish(mqtt_ovra2_var_t *var, const char *topic_fmt, const std::string &text, bool *sent = nullptr) {
  // *sent becomes true only when publish_logged() returns 0. Callers that pass no pointer do not
  // learn of a failed publish.
  const int rc = publish_logged(var, format(topic_fmt, var->topic_sn).c_str(), text);
  if (sent != nullptr) *sent = rc == 0;
}

// ---- running `ip` -------------------------------------------------------------------------------------


// The `ip` program: the usual places first, then a PATH look-up. A system
// program, not a file of ours, so no root prefix applies.
const char *ip_program() {
  for (const char *p : {"/sbin/ip", "/usr/sbin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}


// The interface of the default route as the pipeline
//   ip route show default | awk '/default/ {print $5}'
// gives it (first line): the fifth blank-separated field of the first line
// holding "default", "" when that line has fewer fields. On
// "default via 10.0.0.1 dev eth0 ..." that is the interface; on a route
// without a gateway ("default dev eth0 scope link") it is not (there
// "link"), which then counts as no known network, as before.
std::string default_route_field(const std::string &out) {
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    // The last line may lack its line end. It then runs to the end of the text, pos moves one past
    // the size and the outer loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + pos, end - pos);
    pos = end + 1;
    // The word may stand anywhere in the line, as in the awk pattern, not only at its start.
    if (line.find("default") == std::string_view::npos) continue;
    int field = 0;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (++field == 5) return std::string(line.substr(i, std::min(j - i, kIfaceMax)));
      i = j;
    }
    // The first line with "default" decides. A later default route is not tried, even when this
    // one has fewer than five fields.
    return "";
  }
  return "";
}

// ---- DI/DO points -------------------------------------------------------------------------------------

// The {"tag", "name"} pairs of one register list of a template.
cJSON *register_pairs(const cJSON *regs) {
  // An entry without a text "tag" or a text "name" is left out, so the result may be an empty
  // array but not a null one while memory lasts. cJSON copies both texts, so the pairs do not
  // depend on the template tree. The caller takes over the array.
  cJSON *out = cJSON_CreateArray();
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, regs) {
    const char *tag = vb::json_text(e, "tag");
    const char *name = vb::json_text(e, "name");
    if (tag == nullptr || name == nullptr) continue;
    cJSON *pair = cJSON_CreateObject();
    cJSON_AddStringToObject(pair, "tag", tag);
    cJSON_AddStringToObject(pair, "name", name);
    cJSON_AddItemToArray(out, pair);
  }
  return out;
}

// Replaces the register lists of one device by the short {"tag", "name"} lists of its template.
// Whatever fails on the way (no template, path too long, file unreadable or no JSON) leaves the
// device as it was.
void add_dido_points(cJSON *dev) {
  const char *tpl = vb::json_text(dev, "template");
  if (tpl == nullptr || tpl[0] == '\0') return;
  // A relative name is looked up below kTemplateDir: "a.json" becomes "/app/template/a.json",
  // while a name starting with '/' is taken as it is.
  const std::string path = tpl[0] == '/' ? std::string(tpl) : std::string(kTemplateDir) + tpl;
  // The length is measured before vb_path() is applied. A path of 127 characters still passes, one
  // of 128 is refused.
  if (path.size() > kTemplatePathMax) {
    PROTO_LOG(LOG_ERR, "template path longer than %zu characters, no DI/DO points: %s", kTemplatePathMax,
              path.c_str());
    return;
  }
  const std::string file = vb_path(path);
  std::string text;
  if (!read_whole(file, text)) {
    PROTO_LOG(LOG_ERR, "read cfg file %s error", file.c_str());
    return;
  }
  const vb::JsonPtr root(json_parse_string_with_comments(text.c_str()));
  if (!root) {
    PROTO_LOG(LOG_ERR, "parse pdata %s error", file.c_str());
    return;
  }
  for (const char *list : {"read_reg", "write_reg"}) {
    const cJSON *regs = cJSON_GetObjectItemCaseSensitive(root.get(), list);
    // A list the template lacks is not touched in the device. An empty list in the template, by
    // contrast, replaces the device's list with an empty array.
    if (regs == nullptr) continue;
    // The old list has to go first: cJSON appends without looking for an equal key, and the object
    // would hold the name twice, with look-ups finding the old one.
    cJSON_DeleteItemFromObjectCaseSensitive(dev, list);
    cJSON_AddItemToObject(dev, list, register_pairs(regs));
  }
}

// ---- groups and parents -------------------------------------------------------------------------------

void set_text_member(cJSON *object, const char *key, const char *text) {
  // Deleting before adding keeps the key unique. The deletion frees the old value, so text must
  // not point into the very member being replaced; the callers here pass texts from the
  // configuration tree or a local string.
  cJSON_DeleteItemFromObjectCaseSensitive(object, key);
  cJSON_AddStringToObject(object, key, text);
}

// The first "dev_tree" entry whose "no" is the text no, or nullptr.
const cJSON *tree_entry_of(const cJSON *dev_tree, const char *no) {
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, dev_tree) {
    const char *eno = vb::json_text(e, "no");
    if (eno != nullptr && std::strcmp(eno, no) == 0) return e;
  }
  return nullptr;
}

// Takes "group" and "parent" of one device from the group configuration. A device of a group
// member is searched in the nested "dev_tree" of the "LC" entries, any other device directly in
// the top-level list by its full number. A device that is not found keeps the members it has.
void set_group_of_device(cJSON *dev, const char *no, const cJSON *dev_tree) {
  if (is_slave_dev(no)) {
    const cJSON *e = nullptr;
    cJSON_ArrayForEach(e, dev_tree) {
      const char *type = vb::json_text(e, "type");
      if (type == nullptr || std::strcmp(type, "LC") != 0) continue;
      // A non-zero result just means that this entry belongs to another member or does not list
      // the device, so the search goes on with the next "LC" entry.
      if (update_group_and_parent_for_lc_dev(dev, e) == 0) return;
    }
    return;
  }
  const cJSON *entry = tree_entry_of(dev_tree, no);
  if (entry == nullptr) return;
  const char *group = vb::json_text(entry, "group");
  // Without a group the function leaves before touching "parent", so an entry with only a parent
  // changes nothing.
  if (group == nullptr) {
    EMS_LOG(LOG_WARNING, "Configuration for device '%s' is missing 'group' field.", no);
    return;
  }
  set_text_member(dev, "group", group);
  // "parent" is optional: when the entry has none, the group is still set and a parent already in
  // the device stays.
  if (const char *parent = vb::json_text(entry, "parent")) set_text_member(dev, "parent", parent);
}

}  // namespace

// ---- probes -----------------------------------------------------------------------------------------

int get_network_type(void) {
  // The arguments are passed as a list, so no shell is involved and the pipeline's awk step is
  // done by default_route_field(). A program that did not run counts as no known network, like a
  // missing default route.
  const vb::argv_output r =
      vb::run_argv_output({ip_program(), "route", "show", "default"}, kRouteCommandLimitMs, kRouteOutputMax);
  if (!r.ran) return kNetTypeNone;
  const std::string iface = default_route_field(r.out);
  if (iface.empty()) return kNetTypeNone;
  // Only the first three characters count, so "eth0" and "eth1" are both wired. The "link" taken
  // from a route without a gateway matches none of the prefixes and ends at kNetTypeNone.
  if (iface.compare(0, 3, "eth") == 0) return kNetTypeWired;
  if (iface.compare(0, 3, "usb") == 0 || iface.compare(0, 3, "emp") == 0) return kNetTypeMobile;
  return kNetTypeNone;
}

// Joins the non-empty texts "ICCID0" and "ICCID1" of the modem file with a comma and returns the
// length written, without the NUL. 0 covers every failure as well as a file with no card; dst is
// then an empty text if it is usable at all.
int get_4g_iccid(char *dst, int max_len) {
  if (dst == nullptr || max_len <= 0) return 0;
  dst[0] = '\0';
  const std::string file = vb_path(OVRA2_MODEM_INFO_FILE);
  std::string text;
  if (!read_whole(file, text)) {
    EMS_LOG(LOG_ERR, "读取4GICCIDS文件失败, file:%s", file.c_str());
    return 0;
  }
  const vb::JsonPtr root(cJSON_Parse(text.c_str()));
  if (!root) {
    EMS_LOG(LOG_ERR, "文件解析失败, file:%s", file.c_str());
    return 0;
  }
  std::string out;
  for (const char *key : {"ICCID0", "ICCID1"}) {
    const char *v = vb::json_text(root.get(), key);
    if (v == nullptr || v[0] == '\0') continue;
    // The comma depends on what is already there, so a lone second card does not start with one.
    if (!out.empty()) out += ',';
    out += v;
  }
  // Leaves one byte for the NUL. With the 64-byte buffer of "Login" up to 63 characters pass; two
  // numbers of 20 characters and the comma take 41.
  if (out.size() > static_cast<std::size_t>(max_len - 1)) out.resize(static_cast<std::size_t>(max_len - 1));
  std::memcpy(dst, out.data(), out.size());
  dst[out.size()] = '\0';
  return static_cast<int>(out.size());
}

// Returns the length of the number found, 0 when the text holds none in the expected form or there
// is no usable buffer, and -1 when the file is unreadable or empty. dst is cleared first, so it is
// a valid empty text after each of these failures.
int get_vaild_4g_iccid(char *dst, int max_len) {
  if (dst != nullptr && max_len > 0) dst[0] = '\0';
  const std::string file = vb_path(OVRA2_SIM_ICCID_FILE);
  std::string text;
  if (!read_whole(file, text) || text.empty()) {
    EMS_LOG(LOG_ERR, "读取4GICCIDS文件失败, file:%s", file.c_str());
    return -1;
  }
  if (dst == nullptr || max_len <= 0) return 0;
  // As "%*[^0123456789] %20s" reads it: a run of non-digits (required),
  // any white space, then up to 20 characters that are not white space.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t i = 0;
  while (i < text.size() && !is_digit(text[i])) ++i;
  // A text that starts with a digit has no leading run to skip and is rejected, just as the scan
  // format would fail to match.
  if (i == 0) return 0;
  while (i < text.size() && is_space(text[i])) ++i;
  // On "+X: 8986 ok" the digit is found at index 4 and the token ends before the blank, giving
  // "8986". In a text without digits i is already at the end, so the token is empty and the result
  // 0.
  std::size_t j = i;
  while (j < text.size() && j - i < static_cast<std::size_t>(kIccidDigitsMax) && !is_space(text[j])) ++j;
  const std::size_t n = std::min(j - i, static_cast<std::size_t>(max_len - 1));
  std::memcpy(dst, text.data() + i, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

// Only the leading integer of the file counts: "24,99" gives 24. A text that does not begin with a
// number gives 0, not kSignUnknown.
int get_4g_sign(void) {
  std::string text;
  if (!read_whole(vb_path(OVRA2_SIGNAL_FILE), text) || text.empty()) return kSignUnknown;
  return std::atoi(text.c_str());
}

// Returns 0 in all cases; failed probes are logged and show as empty texts. valid is not written
// unless the route is mobile, so the caller must initialise it beforehand, as login_members()
// does.
int get_4g_info(int *net, char *iccids, char *valid, int max_len) {
  const int kind = get_network_type();
  if (net != nullptr) *net = kind;
  if (get_4g_iccid(iccids, max_len) <= 0) EMS_LOG(LOG_ERR, "get_4g_iccid failed");
  // The card in use is only looked up on a mobile route.
  if (kind == kNetTypeMobile && get_vaild_4g_iccid(valid, max_len) <= 0)
    EMS_LOG(LOG_ERR, "get_vaild_4g_iccid failed ");
  return 0;
}

// ---- "Login" ----------------------------------------------------------------------------------------

namespace vb::cloud {

// Works in two separate holds of the cabinet lock: the first stores the modem's position in the
// shared record, the second copies the whole record out. The file is read before the first hold,
// so slow file access does not block other users of the record. If the file is missing or empty,
// the location already in the record is used.
login_cabinet_t login_cabinet() {
  cabinet_info_tm *cab = get_cabinet_info();
  // The modem's position becomes the cabinet's location, as it stands.
  {
    const std::string file = vb_path(OVRA2_LOCATION_FILE);
    vb::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) {
      char buf[kLocationRead];
      std::size_t got = 0;
      // A read may deliver less than asked for or be interrupted by a signal, so it is repeated
      // until the buffer is full, the file ends or an error occurs. What arrived before an error
      // is still used.
      while (got < sizeof buf) {
        const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got > 0) {
        // Cut to the field's size less one, which keeps room for the NUL.
        const std::size_t n = std::min(got, sizeof cab->cab_location - 1);
        std::lock_guard lk(cabinet_info_lock());
        std::memcpy(cab->cab_location, buf, n);
        cab->cab_location[n] = '\0';
      }
    }
  }
  login_cabinet_t c;
  // The first guard has gone out of scope by now, so taking the lock again cannot block on
  // ourselves. All members are copied in one hold and therefore come from the same state of the
  // record.
  std::lock_guard lk(cabinet_info_lock());
  // The copies are escaped here once and for all; login_members() inserts them as they are.
  // Escaping them again would turn a line end into a visible backslash and n at the receiver.
  c.id = esc(cab_text(cab->cab_id, sizeof cab->cab_id));
  c.name = esc(cab_text(cab->name, sizeof cab->name));
  c.station = esc(cab_text(cab->cab_location, sizeof cab->cab_location));
  c.capacity = static_cast<int>(cab->cab_capacity);
  c.power = static_cast<int>(cab->cab_power);
  c.time = esc(cab_text(cab->cab_time, sizeof cab->cab_time));
  c.local = esc(cab_text(cab->cab_local, sizeof cab->cab_local));
  c.station_name = esc(cab_text(cab->cab_station_name, sizeof cab->cab_station_name));
  c.tenant = esc(cab_text(cab->tenant_id, sizeof cab->tenant_id));
  c.mode = cab->ctrl_mode;
  return c;
}

// Builds the bare "info" member without enclosing braces; mqtt_ovra2_login() hands it to
// package_based_field() for the message around it.
std::string login_members(mqtt_ovra2_var_t *) {
  const vb::cloud::login_cabinet_t c = vb::cloud::login_cabinet();
  int net = kNetTypeNone;
  // Zeroed because "validCard" stays unwritten on a route that is not mobile and must then go out
  // as an empty text.
  char iccids[kProbeBufLen] = {};
  char valid[kProbeBufLen] = {};
  get_4g_info(&net, iccids, valid, kProbeBufLen);

  const char *board = get_board_name();
  // Only the texts that did not come through login_cabinet() are escaped here. The temporaries
  // behind the c_str() calls live until the end of this whole expression, so they must not be
  // moved out into plain pointers beforehand.
  return format(
      "\"info\":{\"id\":\"%s\",\"name\":\"%s\",\"station\":\"%s\",\"capacity\":%d,\"power\":%d,\"time\":\"%s\","
      "\"local\":\"%s\",\"station_name\":\"%s\",    \"vendor\":\"%s\",\"model\":\"%s\",\"softVersion\":\"%s\","
      "\"tenant_id\":\"%s\",\"mode\":%d, \"network\":%d, \"iccids\":\"%s\", \"validCard\":\"%s\"}",
      c.id.c_str(), c.name.c_str(), c.station.c_str(), c.capacity, c.power, c.time.c_str(), c.local.c_str(),
      c.station_name.c_str(), kVendor, esc(board != nullptr ? board : "").c_str(), esc(VB_BUILD_LABEL).c_str(),
      c.tenant.c_str(), c.mode, net, esc(iccids).c_str(), esc(valid).c_str());
}

std::string heartbeat_members(void) {
  const int net = get_network_type();
  const int alarms = get_alarm_cnt();
  // A wired route reports a fixed value. Both a mobile and an unknown route read the signal file.
  const int sign = net == kNetTypeWired ? kSignWired : get_4g_sign();
  return format("\"info\":{\"alarmCnt\":%d, \"sign\":%d}", alarms, sign);
}

// Returns the printed device tree, or "" when there is nothing to send. The tree is parsed from
// the tag database's text into a copy of our own, so none of the additions below change that text.
std::string device_info_tree(void) {
  const vantor_bridge_t *root = get_vantor_bridge_var();
  const char *text = root != nullptr ? root->dev_info_string : nullptr;
  if (text == nullptr) {
    EMS_LOG(LOG_ERR, "dev_info_string is NULL!!");
    return "";
  }
  vb::JsonPtr tree(cJSON_Parse(text));
  if (!tree) EMS_LOG(LOG_ERR, "device list of the tag database is no JSON: no device information");
  if (tree) {
    std::string members;
    // In any other mode, or when the members' file cannot be read, the controller's own tree is
    // sent alone.
    if (get_cabinet_info()->ctrl_mode == 1 && read_whole(vb_path(OVRA2_ALL_LC_DEVICE_CFG), members)) {
      // The group's devices first, this controller's joined to them by class.
      vb::JsonPtr all(json_parse_string_with_comments(members.c_str()));
      if (all) {
        dev_cfg_merge(all.get(), tree.get(), 0);
        if (g_usercfg_variant.EnDataCollect != 0) ems_slave_dev_config_merge(all.get());
      } else {
        EMS_LOG(LOG_ERR, "device configuration of the group members is no JSON: %s",
                vb_path(OVRA2_ALL_LC_DEVICE_CFG).c_str());
      }
      // This also runs when the members' file did not parse: all is then null, tree becomes null
      // too, and the function ends with "" so that no device information goes out.
      tree = std::move(all);
    }
    if (tree) {
      // These steps come after the merge so that they walk the members' devices as well as our
      // own. The result of the group step is not checked: if its file is unusable, the tree goes
      // on without new groups.
      mqtt_ovra2_get_dido_info_from_config(tree.get(), 0);
      update_dev_group_info_with_config(tree.get(), vb_path(OVRA2_DEV_GROUP_INFO).c_str());
      update_dev_rate_info(tree.get());
    }
  }
  const vb::JsonText printed(tree ? cJSON_PrintUnformatted(tree.get()) : nullptr);
  if (!printed || printed.get()[0] == '\0') {
    EMS_LOG(LOG_ERR, "mqtt send DeviceInfo err, all_dev_info is NULL!!");
    return "";
  }
  return printed.get();
}

}  // namespace vb::cloud

void mqtt_ovra2_login(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  const std::string members = vb::cloud::login_members(var);
  publish(var, kLoginTopic, package_based_field(var, "Login", 0, members.c_str()));
}

void mqtt_ovra2_heartBeat(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  const std::string members = vb::cloud::heartbeat_members();
  bool sent = false;
  publish(var, kHeartBeatTopic, package_based_field(var, "HeartBeat", 0, members.c_str()), &sent);
  // Counts only heartbeats whose publish succeeded; a failed one leaves the counter as it is.
  if (sent) ++var->offlinecount;
}

void mqtt_ovra2_devInfo(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  const std::string tree = vb::cloud::device_info_tree();
  // An empty tree must stop here, as "info": without a value would make the message invalid JSON.
  if (tree.empty()) return;
  const std::string members = "\"info\":" + tree;
  publish(var, kDeviceInfoTopic, package_based_field(var, "DeviceInfo", 0, members.c_str()));
}

// ---- the device tree ----------------------------------------------------------------------------------

void mqtt_ovra2_get_dido_info_from_config(cJSON *data_info, int) {
  // A missing "dev_class" or "devs" is harmless, since cJSON's loop runs zero times on a null
  // pointer.
  const cJSON *classes = cJSON_GetObjectItemCaseSensitive(data_info, "dev_class");
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(cls, "devs");
    cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      const char *no = vb::json_text(dev, "no");
      // "DIDO" may stand anywhere in the number, so a member's device such as "LC2.DIDO1" is
      // included.
      if (no == nullptr || std::strstr(no, "DIDO") == nullptr) continue;
      add_dido_points(dev);
    }
  }
}

int ems_slave_dev_config_merge(cJSON *cfg1) {
  // Iterates over a snapshot of the list. A member without a slave object, of another type or with
  // unusable device information is skipped and the others are still merged; the result is 0 even
  // then.
  for (const lc_it &m : vb::lc_list_snapshot()) {
    if (m.slave == nullptr) {
      EMS_LOG(LOG_INFO, "ems_slave is DISABLED");
      continue;
    }
    if (m.type != eLC_TYPE_EMS) continue;
    const char *info = slave_ems_get_dev_info(m.slave);
    if (info == nullptr) {
      EMS_LOG(LOG_ERR, "Failed to get dev_info for slave %s", m.no);
      continue;
    }
    const vb::JsonPtr tree(string_to_json_and_add_prefix(info, m.no, m.name));
    if (!tree) {
      EMS_LOG(LOG_ERR, "Failed to convert string to JSON for slave %s", m.no);
      continue;
    }
    if (dev_cfg_merge(cfg1, tree.get(), 0) != 0) EMS_LOG(LOG_ERR, "merge ems slave dev_info failed for slave %s", m.no);
  }
  return 0;
}

// Gives back the same pointer it was passed, not a new tree, so the caller must not free both.
// Both documents are checked before the first change: nullptr means that dev_group_info is
// untouched.
cJSON *update_dev_group_info_with_config(cJSON *dev_group_info, const char *config_path) {
  const char *path = config_path != nullptr ? config_path : "";
  std::string text;
  if (!read_whole(path, text)) {
    EMS_LOG(LOG_ERR, "Failed to read config file: %s", path);
    return nullptr;
  }
  const vb::JsonPtr cfg(json_parse_string_with_comments(text.c_str()));
  if (!cfg) {
    EMS_LOG(LOG_ERR, "Failed to parse config file: %s", path);
    return nullptr;
  }
  const cJSON *dev_tree = cJSON_GetObjectItemCaseSensitive(cfg.get(), "dev_tree");
  if (!cJSON_IsArray(dev_tree)) {
    EMS_LOG(LOG_ERR, "No valid 'dev_tree' array found in config.");
    return nullptr;
  }
  const cJSON *classes = cJSON_GetObjectItemCaseSensitive(dev_group_info, "dev_class");
  if (!cJSON_IsArray(classes)) {
    EMS_LOG(LOG_ERR, "No valid 'dev_class' array found in dev_group_info");
    return nullptr;
  }
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(cls, "devs");
    if (!cJSON_IsArray(devs)) continue;
    cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      if (!cJSON_IsObject(dev)) continue;
      const char *no = vb::json_text(dev, "no");
      if (no == nullptr) continue;
      // The texts are copied into the device, so the configuration tree may be freed on return.
      set_group_of_device(dev, no, dev_tree);
    }
  }
  return dev_group_info;
}

// Sets group and parent of a member's device from that member's entry. For "LC2.B1" and an entry
// numbered "LC2", the nested list is searched for "B1". The result is 0 when set, -1 when a number
// or the nested list is missing, -2 for a number without a point, -3 for another member and -99
// when the device is not listed with a group.
int update_group_and_parent_for_lc_dev(cJSON *dev, const cJSON *config_dev) {
  const char *no = vb::json_text(dev, "no");
  const char *member = vb::json_text(config_dev, "no");
  const cJSON *tree = cJSON_GetObjectItemCaseSensitive(config_dev, "dev_tree");
  if (no == nullptr || member == nullptr || !cJSON_IsArray(tree)) return -1;
  const char *point = std::strchr(no, '.');
  if (point == nullptr) return -2;
  const std::string_view prefix(no, static_cast<std::size_t>(point - no));
  // The whole part before the point must be equal, so "LC21.B1" does not match the member "LC2".
  if (prefix != member) return -3;
  // Points into the device's own "no". It stays valid below because only "group" and "parent" are
  // replaced.
  const char *own_no = point + 1;
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, tree) {
    const char *eno = vb::json_text(e, "no");
    const char *group = vb::json_text(e, "group");
    if (eno == nullptr || group == nullptr || std::strcmp(eno, own_no) != 0) continue;
    set_text_member(dev, "group", group);
    if (const char *parent = vb::json_text(e, "parent")) {
      // The configuration names the parent as the member itself knows it. The member's number is
      // put in front so that it matches the numbers in the merged tree: "P1" of "LC2" becomes
      // "LC2.P1".
      std::string full = std::string(member) + "." + parent;
      vb::utf8_cut(full, kParentMax);
      set_text_member(dev, "parent", full.c_str());
    }
    return 0;
  }
  return -99;
}

int is_slave_dev(const char *dev_no) {
  // Both the leading "LC" and a point are required: "LC2.B1" is a member's device, "LC2" itself is
  // not. A null number gives false.
  return dev_no != nullptr && std::strncmp(dev_no, "LC", 2) == 0 && std::strchr(dev_no, '.') != nullptr;
}

// ---- port status ----------------------------------------------------------------------------------------

char *get_net_string(char *data_info, int len) {
  if (data_info == nullptr || len <= 0) return data_info;
  static constexpr std::string_view kHead = "\"messages\":[";
  static constexpr std::string_view kTail = "]";
  const std::size_t room = static_cast<std::size_t>(len);
  // Head and tail take 12 + 1 characters. Because of the NUL a buffer of 13 bytes is refused and
  // 14 is the smallest that can hold the empty list.
  if (kHead.size() + kTail.size() >= room) {
    EMS_LOG(LOG_ERR, "port status: a buffer of %d bytes cannot hold even an empty message list", len);
    data_info[0] = '\0';
    return data_info;
  }
  // The script's path goes to the command server's shell as one quoted word.
  const std::string cmd = vb::shell_quote(vb_path(OVRA2_PORT_STATUS_SCRIPT));
  char *out = nullptr;
  const int rc = cmd_call(cmd.c_str(), kPortStatusTimeoutS, &out, 1);
  // body below is only a view into this buffer, so the owner has to stay alive until the text has
  // been assembled.
  const std::unique_ptr<char, decltype(&std::free)> owned(out, std::free);
  std::string_view body = owned ? std::string_view(owned.get()) : std::string_view();
  // A failing script is only logged; whatever it printed is still used.
  if (rc != 0) EMS_LOG(LOG_WARNING, "port status: %s ended with %d", OVRA2_PORT_STATUS_SCRIPT, rc);
  // With a buffer of 100 bytes a body of 86 fits (99 characters and the NUL), while one of 87 is
  // dropped and the list goes out empty.
  if (kHead.size() + body.size() + kTail.size() >= room) {
    // Half an object would make the caller's reply unreadable: none at all.
    EMS_LOG(LOG_ERR, "port status: %zu bytes of %s do not fit in %d bytes: left out", body.size(),
            OVRA2_PORT_STATUS_SCRIPT, len);
    body = {};
  }
  std::string text;
  text.reserve(kHead.size() + body.size() + kTail.size());
  text.append(kHead).append(body).append(kTail);
  // The extra byte is the terminating NUL, for which the check above has kept room.
  std::memcpy(data_info, text.c_str(), text.size() + 1);
  return data_info;
}
