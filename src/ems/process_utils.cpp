/*
 * Looks up the current plan segment for other threads, merges linkage-rule files, and answers two
 * questions about directories. The merge starts from the base array and lets append_json_file add
 * each member's rules, which in turn uses add_prefix_to_name to keep the members' tag names apart.
 * The merged array stays in memory until it is complete, and only then is the output file written.
 * The plan lookup leaves its result in the shared key_info, while the other functions keep no
 * state between calls.
 */
#include "ems/process_utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/lc_list.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"

namespace {

// Buffers from read_file_data are released with free(); the default deleter of unique_ptr would
// use delete.
struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};

constexpr std::size_t kNameMax = 511;

}  // namespace

key_info_t key_info;

// The settings pass through check_plan_soc_suitable before the lookup reads them. Without a
// segment the negative index is still stored, which is how readers tell "no segment" from a
// segment of 0 kW.
double update_plan_cfg(pcs_ctrl_var_t *) {
  check_plan_soc_suitable(&g_usercfg_variant);
  int power = 0, repower = 0, socup = 0, soclower = 0;
  const int index = get_current_plan(&g_usercfg_variant, &power, &repower, &socup, &soclower);
  if (index < 0) {
    EMS_LOG(LOG_ERR, "没有发现策略");
    power = 0;
  }
  key_info.index = index;
  key_info.power = power;
  key_info.repower = repower;
  key_info.socup = socup;
  key_info.soclower = soclower;
  EMS_LOG(LOG_NOTICE, "current plan: [power:%d kw] [repower:%d kw] [soc_up: %d] [soc_low: %d]", power, repower,
          socup, soclower);
  return power;
}

// Walks the tree depth first and edits it in place: with prefix "2.", "BMS.SOC" becomes
// "2.BMS.SOC" at whatever depth it stands. A second call on the same tree would prefix again.
cJSON *add_prefix_to_name(cJSON *item, const char *prefix) {
  if (item == nullptr || prefix == nullptr) return item;
  if (cJSON_IsObject(item)) {
    cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "name");
    if (cJSON_IsString(name) && name->valuestring != nullptr) {
      std::string text = std::string(prefix) + name->valuestring;
      if (text.size() > kNameMax) text.resize(kNameMax);
      // cJSON copies the text into the node, so the local string may go out of scope.
      cJSON_SetValuestring(name, text.c_str());
    }
  }
  cJSON *child = nullptr;
  cJSON_ArrayForEach(child, item) add_prefix_to_name(child, prefix);
  return item;
}

// All checks come before the first append, which is why a NULL return leaves target unchanged. An
// element that cannot be copied is skipped, and the call still succeeds.
cJSON *append_json_file(cJSON *target, const char *path, const char *prefix) {
  if (target == nullptr || path == nullptr) {
    EMS_LOG(LOG_ERR, "Invalid input parameters");
    return nullptr;
  }
  std::unique_ptr<char, FreeDeleter> text(read_file_data(path));
  if (!text) {
    EMS_LOG(LOG_ERR, "Failed to read file data");
    return nullptr;
  }
  vb::JsonPtr arr(cJSON_Parse(text.get()));
  if (!arr) {
    EMS_LOG(LOG_ERR, "Invalid JSON format in: %s", path);
    return nullptr;
  }
  if (!cJSON_IsArray(arr.get())) {
    EMS_LOG(LOG_ERR, "File is not JSON array: %s", path);
    return nullptr;
  }
  if (!cJSON_IsArray(target)) {
    EMS_LOG(LOG_ERR, "Target JSON is not array");
    return nullptr;
  }
  cJSON *e = nullptr;
  cJSON_ArrayForEach(e, arr.get()) {
    if (prefix != nullptr && *prefix != '\0') add_prefix_to_name(e, prefix);
    // The parsed array owns its elements and frees them on return, so target needs deep copies.
    // Linking an element itself into target would also rewrite the pointers this loop follows.
    cJSON *copy = cJSON_Duplicate(e, true);
    if (copy == nullptr) {
      EMS_LOG(LOG_ERR, "Failed to duplicate JSON item");
      continue;
    }
    cJSON_AddItemToArray(target, copy);
  }
  return target;
}

// A bad base file or a bad member file costs only its own rules. The merge fails as a whole for an
// empty output path, an empty member list, or when the array cannot be created, printed or
// written.
bool automatic_cfg_merged(const char *output_path) {
  if (output_path == nullptr || *output_path == '\0') {
    EMS_LOG(LOG_ERR, "automatic_cfg_merged: Invalid output file path");
    return false;
  }
  const std::string base = vb_path("/app/config/automatic_control.json");
  vb::JsonPtr merged;
  std::unique_ptr<char, FreeDeleter> text(read_file_data(base.c_str()));
  if (!text) {
    EMS_LOG(LOG_NOTICE, "automatic_cfg_merged: base file not found, create new array");
  } else {
    merged.reset(cJSON_Parse(text.get()));
    // Also catches text that does not parse, since cJSON_IsArray is false for a null pointer.
    if (!cJSON_IsArray(merged.get())) {
      merged.reset();
      EMS_LOG(LOG_NOTICE, "automatic_cfg_merged: base file not array, create new array");
    } else {
      EMS_LOG(LOG_NOTICE, "automatic_cfg_merged: loaded base array from %s", base.c_str());
    }
  }
  if (!merged) merged.reset(cJSON_CreateArray());
  if (!merged) {
    EMS_LOG(LOG_ERR, "automatic_cfg_merged: Failed to create or load base JSON array");
    return false;
  }
  const vb::LcListSnapshot members = vb::lc_list_snapshot();
  // Ends the merge even when the base rules loaded well; the output file is not touched.
  if (members.empty()) {
    EMS_LOG(LOG_ERR, "automatic_cfg_merged: Invalid LC list");
    return false;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const char *no = members[i].no;
    if (*no == '\0') {
      EMS_LOG(LOG_ERR, "automatic_cfg_merged: LC no is empty, skip index %zu", i);
      continue;
    }
    const std::string file = vb_path(std::string("/app/config/lc_devs/") + no + "/automatic_control.json");
    if (access(file.c_str(), F_OK) != 0) {
      EMS_LOG(LOG_NOTICE, "automatic_cfg_merged: File not found, skip: %s", file.c_str());
      continue;
    }
    // Keeps the prefix, number plus point, to at most 63 bytes, well inside the 511 allowed for a
    // whole name.
    if (std::strlen(no) >= 63) {
      EMS_LOG(LOG_ERR, "automatic_cfg_merged: LC no too long, skip: %s", no);
      continue;
    }
    // A failed append leaves the array as it was: merge into a copy.
    vb::JsonPtr trial(cJSON_Duplicate(merged.get(), true));
    if (trial && append_json_file(trial.get(), file.c_str(), (std::string(no) + ".").c_str()) != nullptr) {
      // The move frees the previous array; on failure the trial is dropped instead and the rules
      // merged so far remain.
      merged = std::move(trial);
      EMS_LOG(LOG_NOTICE, "automatic_cfg_merged: Merged JSON from file: %s", file.c_str());
    } else {
      EMS_LOG(LOG_ERR, "automatic_cfg_merged: Failed to append JSON file: %s, skip", file.c_str());
    }
  }
  vb::JsonText out(cJSON_Print(merged.get()));
  if (!out) {
    EMS_LOG(LOG_ERR, "automatic_cfg_merged: Failed to print merged JSON");
    return false;
  }
  if (write_file_data(output_path, out.get(), static_cast<int>(std::strlen(out.get()))) != 0) {
    EMS_LOG(LOG_ERR, "automatic_cfg_merged: Failed to write merged JSON to file: %s", output_path);
    return false;
  }
  EMS_LOG(LOG_NOTICE, "automatic_cfg_merged: Merged JSON written to file: %s", output_path);
  return true;
}

// first_name is emptied before anything can fail, so it holds a valid string even when -1 is
// returned.
long long get_dir_size(const char *dir, char *first_name) {
  if (first_name != nullptr) first_name[0] = '\0';
  if (dir == nullptr) return -1;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
  if (!d) {
    std::fprintf(stderr, "open opendir error: %s\n", std::strerror(errno));
    return -1;
  }
  long long total = 0;
  std::string first;
  bool have_first = false;
  while (const dirent *e = readdir(d.get())) {
    char path[512];
    if (std::snprintf(path, sizeof(path), "%s/%s", dir, e->d_name) >= static_cast<int>(sizeof(path))) continue;
    struct stat st {};
    // stat follows links, so a link to a regular file counts with its target's size. "." and ".."
    // drop out here as directories.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += st.st_size;
    // readdir gives no order, so the smallest name is tracked by hand. Bytes decide: of "a.csv"
    // and "B.csv", "B.csv" wins.
    if (!have_first || std::strcmp(e->d_name, first.c_str()) < 0) {
      first = e->d_name;
      have_first = true;
    }
  }
  if (first_name != nullptr) std::snprintf(first_name, 256, "%s", first.c_str());
  return total;
}

// A link to a directory gives 1. A null path or any stat failure, such as a missing permission,
// gives 0.
int is_dir(const char *path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
