#include "settings/lc_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/file_util.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"
#include "settings/process.h"

static_assert(sizeof(lc_it) == 200, "one member entry is 200 bytes");

namespace {

// The array lc_list of the process control block points into.
std::unique_ptr<lc_it[]> lc_list_storage;

// Drops the list: the block sees no entries and no array.
void clear_list(pcs_ctrl_var_t *var) {
  var->lc_list_len = 0;
  var->lc_list = nullptr;
  lc_list_storage.reset();
}

}  // namespace

bool member_no_is_safe(const char *no) {
  return no != nullptr && no[0] != '\0' && std::strcmp(no, ".") != 0 && std::strchr(no, '/') == nullptr &&
         std::strstr(no, "..") == nullptr;
}

int load_lc_list(void) {
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  var->lc_list_len = 0;
  const std::string path = vb_path("/app/config/ems_lc_list.json");
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), std::free);
  if (!text) {
    EMS_LOG(LOG_CRIT, "读文件错误，请检查文件[%s]是否存在", path.c_str());
    clear_list(var);
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    EMS_LOG(LOG_CRIT, "文件[%s]不是json格式", path.c_str());
    clear_list(var);
    return -2;
  }
  // "devices" without regard to case.
  const cJSON *devices = cJSON_GetObjectItem(root.get(), "devices");
  if (devices == nullptr) {
    clear_list(var);
    return -3;
  }
  const int count = cJSON_IsArray(devices) ? cJSON_GetArraySize(devices) : 0;
  if (count <= 0) {
    clear_list(var);
    return -4;
  }
  std::unique_ptr<lc_it[]> list;
  try {
    list = std::make_unique<lc_it[]>(static_cast<std::size_t>(count));  // zeroed
  } catch (const std::bad_alloc &) {
    clear_list(var);
    return -5;
  }

  const int ms_mode = get_cabinet_info()->ms_mode;
  int incomplete = 0;
  int i = 0;
  for (const cJSON *dev = devices->child; dev != nullptr && i < count; dev = dev->next, ++i) {
    lc_it &e = list[i];
    // Entry keys are matched exactly.
    cJSON *ip = cJSON_GetObjectItemCaseSensitive(dev, "ipaddr");
    local_strlcpy(e.ipaddr, get_cJSON_valid_ip_str(ip), sizeof e.ipaddr);

    const cJSON *type = cJSON_GetObjectItemCaseSensitive(dev, "type");
    const cJSON *disabled = cJSON_GetObjectItemCaseSensitive(dev, "disabled");
    const cJSON *no = cJSON_GetObjectItemCaseSensitive(dev, "no");
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(dev, "name");
    if (type == nullptr || disabled == nullptr || no == nullptr || name == nullptr) {
      EMS_LOG(LOG_CRIT, "从机[%d]配置有错误，配置文件为:%s", i, path.c_str());
      ++incomplete;
      continue;
    }
    const char *no_text = cJSON_GetStringValue(no);
    if (no_text != nullptr && !member_no_is_safe(no_text)) {
      EMS_LOG(LOG_ERR, "从机[%d]编号[%s]含有路径字符(\"/\"或\"..\")，已拒绝，配置文件为:%s", i, no_text,
              path.c_str());
      ++incomplete;
      continue;
    }
    if (no_text != nullptr) vb::utf8_strlcpy(e.no, no_text, sizeof e.no);
    if (const char *s = cJSON_GetStringValue(name)) vb::utf8_strlcpy(e.name, s, sizeof e.name);
    e.disabled = cJSON_IsTrue(disabled) ? 1 : cJSON_IsNumber(disabled) ? disabled->valueint : 0;
    const char *type_text = cJSON_GetStringValue(type);
    e.type = eLC_TYPE_LC;
    if (type_text != nullptr) {
      if (std::strcmp(type_text, "lc") == 0) {
        e.type = eLC_TYPE_LC;
      } else if (std::strcmp(type_text, "vlc") == 0) {
        e.type = eLC_TYPE_VLC;
      } else if (std::strcmp(type_text, "ems") == 0) {
        e.type = eLC_TYPE_EMS;
        if (ms_mode == 1) e.disabled = 1;
      }
    }
    if (const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(dev, "sn")))
      vb::utf8_strlcpy(e.sn, s, sizeof e.sn);
    EMS_LOG(LOG_ERR, "dev[%d]:no->%s, sn->%s, ip->%s, disable->%d, type->%d[%s]", i, e.no, e.sn, e.ipaddr,
            e.disabled, static_cast<int>(e.type), type_text != nullptr ? type_text : "");
  }

  var->lc_list = list.get();
  var->lc_list_len = count;
  lc_list_storage = std::move(list);  // frees the list of an earlier load
  return incomplete;
}
