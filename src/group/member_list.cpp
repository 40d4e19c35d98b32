/*
 * Keeps the controller's own entry in the member list file in step with its current address,
 * serial number and name, and tells whether a list holds a member of type "vlc". An update runs in
 * a fixed order: read and parse the file, collect the present values, then remove, refresh or
 * insert the entry whose "no" is "LC". After that the address is copied into the "vlc" entries,
 * and the file is written back only if something in the tree changed. The edit helpers report
 * whether they changed anything, and that is what decides the write.
 */
#include "group/member_list.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/netaddr.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/process.h"

namespace {

constexpr const char *kMemberList = "/app/config/ems_lc_list.json";
constexpr const char *kOwnNo = "LC";
constexpr const char *kVlcType = "vlc";
constexpr const char *kNoAddress = "127.0.0.1";

// Replaces the file with the formatted tree; false (logged) when it cannot.
bool write_list(const std::string &path, const cJSON *root) {
  // A null text means printing ran out of memory. It is tested first, so errno is consulted only
  // when the file write itself failed.
  vb::JsonText text(cJSON_Print(root));
  if (!text || vb::atomic_write_file(path, text.get(), std::strlen(text.get())) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", path.c_str(), text ? std::strerror(errno) : "out of memory");
    return false;
  }
  EMS_LOG(LOG_DEBUG, "ems_lc_list: %s", text.get());
  return true;
}

// Sets the string member key of obj to value unless it holds it already
// (added when missing); true when it changed.
bool set_text(cJSON *obj, const char *key, const char *value) {
  // A member that exists but is no string reads as null here, so it counts as different and is
  // replaced by a string.
  const char *now = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, key));
  if (now != nullptr && std::strcmp(now, value) == 0) return false;
  cJSON *item = cJSON_CreateString(value);
  if (item == nullptr) return false;
  // Replacing works only on a key that exists, hence the choice between replace and add. The
  // object owns the item on success; on failure it still belongs here and is deleted.
  const bool ok = cJSON_GetObjectItemCaseSensitive(obj, key) != nullptr
                      ? cJSON_ReplaceItemInObjectCaseSensitive(obj, key, item)
                      : cJSON_AddItemToObject(obj, key, item);
  if (!ok) cJSON_Delete(item);
  return ok;
}

bool text_is(const cJSON *obj, const char *key, const char *want) {
  const char *v = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, key));
  return v != nullptr && std::strcmp(v, want) == 0;
}

// The controller's own entry as a new member.
cJSON *own_entry(const char *ip, const char *name, const char *sn) {
  // The smart pointer frees a half-built object when one of the additions fails; release() hands a
  // complete one to the caller, who must attach or delete it.
  vb::JsonPtr e(cJSON_CreateObject());
  if (!e || cJSON_AddStringToObject(e.get(), "disabled", "0") == nullptr ||
      cJSON_AddStringToObject(e.get(), "ipaddr", ip) == nullptr ||
      cJSON_AddStringToObject(e.get(), "name", name) == nullptr ||
      cJSON_AddStringToObject(e.get(), "no", kOwnNo) == nullptr ||
      cJSON_AddStringToObject(e.get(), "sn", sn) == nullptr ||
      cJSON_AddStringToObject(e.get(), "type", kVlcType) == nullptr)
    return nullptr;
  return e.release();
}

}  // namespace

int update_device_list(int status) {
  const std::string path = vb_path(kMemberList);
  // The old file is not read in this case, so the list is emptied even when it is missing or
  // damaged.
  if (status == -1) {
    vb::JsonPtr empty(cJSON_CreateObject());
    if (!empty || cJSON_AddArrayToObject(empty.get(), "devices") == nullptr) return -2;
    write_list(path, empty.get());
    return 0;
  }

  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "文件不存在: %s", path.c_str());
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "member list %s is not JSON", path.c_str());
    return -3;
  }
  cJSON *devices = cJSON_GetObjectItemCaseSensitive(root.get(), "devices");
  if (!cJSON_IsArray(devices)) {
    EMS_LOG(LOG_ERR, "member list %s has no \"devices\" array", path.c_str());
    return -4;
  }

  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  char ip[16] = "";
  // The buffer fits the longest dotted address, 15 characters and the terminator. A failed lookup
  // or a text under 5 characters gives the loopback address, so the entry never gets an empty one.
  if (get_localip(var->net_node, ip) != 0 || std::strlen(ip) < 5) std::strcpy(ip, kNoAddress);
  char name[sizeof get_cabinet_info()->name] = "";
  cabinet_info_copy_text(get_cabinet_info()->name, name, sizeof name);
  const char *sn = var->sn_str;

  int own = -1;
  // Stops at the first match; a second entry with the same "no" is neither removed nor refreshed
  // as the own entry.
  for (int i = 0; i < cJSON_GetArraySize(devices) && own < 0; ++i)
    if (text_is(cJSON_GetArrayItem(devices, i), "no", kOwnNo)) own = i;

  bool changed = false;
  // Status 0 removes the own entry; any other status refreshes one that exists. Only status 1
  // creates a missing one.
  if (own >= 0 && status == 0) {
    cJSON_DeleteItemFromArray(devices, own);
    changed = true;
  } else if (own >= 0) {
    cJSON *e = cJSON_GetArrayItem(devices, own);
    if (set_text(e, "ipaddr", ip)) {
      EMS_LOG(LOG_DEBUG, "device ip: %s", ip);
      changed = true;
    }
    if (set_text(e, "sn", sn)) {
      EMS_LOG(LOG_DEBUG, "device sn: %s", sn);
      changed = true;
    }
    if (set_text(e, "name", name)) {
      EMS_LOG(LOG_DEBUG, "device name: %s", name);
      changed = true;
    }
  } else if (status == 1) {
    cJSON *e = own_entry(ip, name, sn);
    // Index 0 puts the own entry ahead of the other members. The array takes ownership only on
    // success, so a failed insert leaves the entry to be deleted here; deleting null does nothing.
    if (e == nullptr || !cJSON_InsertItemInArray(devices, 0, e)) {
      cJSON_Delete(e);
      EMS_LOG(LOG_ERR, "member list: out of memory");
      return -2;
    }
    changed = true;
  }

  // Every virtual local controller is this controller: it carries its address.
  cJSON *e = nullptr;
  cJSON_ArrayForEach(e, devices) {
    if (text_is(e, "type", kVlcType) && set_text(e, "ipaddr", ip)) changed = true;
  }
  // An unchanged list causes no write, so repeated calls with the same values leave the file
  // alone.
  if (changed) write_list(path, root.get());
  return 0;
}

int get_en_lc_to_lc_list(const char *json_path) {
  // The path is used as given, without vb_path, unlike in update_device_list. A null path ends as
  // unreadable, -1.
  std::unique_ptr<char, decltype(&std::free)> text(json_path ? read_file_data(json_path) : nullptr, std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "Failed to read JSON file: %s", json_path ? json_path : "");
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    EMS_LOG(LOG_ERR, "Failed to parse JSON file: %s", json_path);
    return -2;
  }
  const cJSON *devices = cJSON_GetObjectItemCaseSensitive(root.get(), "devices");
  if (!cJSON_IsArray(devices)) {
    EMS_LOG(LOG_ERR, "Invalid JSON structure: 'devices' not found or not an array");
    return -3;
  }
  const cJSON *e = nullptr;
  cJSON_ArrayForEach(e, devices) {
    if (text_is(e, "type", kVlcType)) return 1;
  }
  return 0;
}
