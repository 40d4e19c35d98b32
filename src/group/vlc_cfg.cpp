/*
 * Keeps a list of named int or double settings in step between a JSON file and live tags. Making a
 * list merges the file with the defaults, stores the list for the process, registers its change
 * callback and writes its values to the tags. From then on the values come from the tags: the
 * callback only stamps the list, and a caller that repeats vlc_cfg_it_list_save_if_due gets the
 * file rewritten from the tags once the stamp is old enough. The atomic stamp update_time links
 * callback and saver, while save_mu lets one save run at a time.
 */
#include "group/vlc_cfg.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "settings/process.h"
#include "tagdb/short_interface.h"

// A default counts only for a name the file lacks, so a stored value is never replaced by the one
// given here.
const char vlc_def_cfg[] =
    R"([{"type":1,"name":"PowerLimit","double_value":100},)"
    R"({"type":1,"name":"Installedcab_coeff","double_value":100}])";

namespace {

constexpr int kTypeInt = 0;
constexpr int kTypeFloat = 1;
// Given to an entry without a numeric type or a name; it stays in the list, but no value is read
// for it or written to a tag.
constexpr int kTypeBroken = -1;

// Every list made, kept for the process: the tags' callbacks hold them.
struct list_store {
  // Guards the deque only, not the contents of the lists in it.
  std::mutex mu;
  std::deque<std::unique_ptr<vlc_cfg_it_list>> lists;
};

list_store &store() {
  static list_store s;
  return s;
}

// Atomic because a save may load it while another thread exchanges it; null means no hook.
std::atomic<vb::group::vlc_cfg_save_hook> g_save_hook{nullptr};

struct FreeText {
  void operator()(char *p) const { std::free(p); }
};

// A stamp of now; never 0, which means "nothing pending".
uint64_t stamp_now() {
  const uint64_t now = vb::clock().mono_ms();
  return now == 0 ? 1 : now;
}

bool has_string_name(const cJSON *entry, const char *name) {
  const char *n = vb::json_text(entry, "name");
  return n != nullptr && std::strcmp(n, name) == 0;
}

// The number of a value member when it is a finite number; otherwise
// logged (when present) and nullptr.
const cJSON *number_member(const cJSON *entry, const char *key, const char *setting) {
  // On nullptr the caller leaves the field alone, so it keeps the 0 of the zeroed array.
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(entry, key);
  if (v == nullptr) return nullptr;
  if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble)) {
    EMS_LOG(LOG_ERR, "vlc_cfg %s: \"%s\" is not a finite number, 0 used", setting, key);
    return nullptr;
  }
  return v;
}

// Entry i of the list from its JSON object.
void read_entry(const cJSON *e, vlc_cfg_it &it) {
  const cJSON *type = cJSON_GetObjectItemCaseSensitive(e, "type");
  const char *name = vb::json_text(e, "name");
  if (!cJSON_IsNumber(type) || name == nullptr) {
    it.type = kTypeBroken;
    EMS_LOG(LOG_ERR, "vlc_cfg_it_list_init: cfg_arr item error");
    return;
  }
  it.type = type->valueint;
  local_strlcpy(it.name, name, sizeof it.name);
  if (it.type == kTypeInt) {
    // cJSON cuts and limits valueint to the int range: 2.7 is read as 2, and 3000000000 as
    // 2147483647.
    if (const cJSON *v = number_member(e, "int_value", it.name)) it.int_value = v->valueint;
  } else if (it.type == kTypeFloat) {
    if (const cJSON *v = number_member(e, "double_value", it.name)) it.double_value = v->valuedouble;
  }
}

// The entry as it goes into the file, its value read from the tag. A tag
// that cannot be read (or holds no finite number) keeps the entry's value.
cJSON *entry_to_json(const vlc_cfg_it_list &l, vlc_cfg_it &it) {
  cJSON *o = cJSON_CreateObject();
  if (o == nullptr) return nullptr;
  cJSON_AddNumberToObject(o, "type", it.type);
  cJSON_AddStringToObject(o, "name", it.name);
  if (it.type == kTypeInt) {
    int v = 0;
    // The value read is also kept in the entry, so a later save whose read fails falls back on the
    // last value known.
    if (dev_get_dev_tag_int_with_result(l.lc_no, it.name, &v) == 0)
      it.int_value = v;
    else
      EMS_LOG(LOG_ERR, "vlc_cfg %s.%s cannot be read, %d kept", l.lc_no, it.name, it.int_value);
    cJSON_AddNumberToObject(o, "int_value", it.int_value);
  } else if (it.type == kTypeFloat) {
    double v = 0;
    // The finite check matters because cJSON prints NaN and infinity as null, which number_member
    // would turn into 0 at the next load.
    if (dev_get_dev_tag_float_with_result(l.lc_no, it.name, &v) == 0 && std::isfinite(v))
      it.double_value = v;
    else
      EMS_LOG(LOG_ERR, "vlc_cfg %s.%s cannot be read as a number, %g kept", l.lc_no, it.name, it.double_value);
    cJSON_AddNumberToObject(o, "double_value", it.double_value);
  } else {
    EMS_LOG(LOG_ERR, "vlc_cfg_it_list_sync_to_file[%s]: type error", it.name);
  }
  return o;
}

}  // namespace

// Entries are matched by name alone. With PowerLimit 80 as the only stored entry, the result holds
// PowerLimit 80 followed by the default Installedcab_coeff 100. The text returned belongs to the
// caller and is released with cJSON_free; nullptr means unusable defaults or no memory.
char *merge_json_cfg_with_default(const char *source_cfg_data, const char *def_cfg_data) {
  if (def_cfg_data == nullptr) return nullptr;
  vb::JsonPtr src(source_cfg_data != nullptr ? cJSON_Parse(source_cfg_data) : nullptr);
  const vb::JsonPtr def(cJSON_Parse(def_cfg_data));
  if (!def || !cJSON_IsArray(def.get())) return nullptr;
  // A missing, unparsable or non-array source counts as an empty list, so the result is then the
  // defaults alone.
  if (!src || !cJSON_IsArray(src.get())) src.reset(cJSON_CreateArray());
  if (!src) return nullptr;

  // Only the source's own entries are searched, never the appended ones.
  const int stored = cJSON_GetArraySize(src.get());
  const cJSON *d = nullptr;
  cJSON_ArrayForEach(d, def.get()) {
    const char *name = vb::json_text(d, "name");
    if (name == nullptr) continue;
    bool found = false;
    for (int i = 0; i < stored && !found; ++i) found = has_string_name(cJSON_GetArrayItem(src.get(), i), name);
    if (found) continue;
    cJSON *copy = cJSON_Duplicate(d, 1);
    // The array owns the copy only once the add succeeds, so on failure it is deleted here;
    // cJSON_Delete accepts a null pointer.
    if (copy == nullptr || !cJSON_AddItemToArray(src.get(), copy)) {
      cJSON_Delete(copy);
      return nullptr;
    }
  }
  return cJSON_PrintUnformatted(src.get());
}

// The pointer returned is borrowed: the store owns the list, and callers must not delete it.
vlc_cfg_it_list *new_vlc_cfg_it_list(const char *cfg_file, const char *lc_no) {
  if (cfg_file == nullptr || lc_no == nullptr) {
    EMS_LOG(LOG_ERR, "new_vlc_cfg_it_list: no file or member number");
    return nullptr;
  }
  auto list = std::make_unique<vlc_cfg_it_list>();
  // A path cut short would name another file: refused.
  if (local_strlcpy(list->cfg_file, cfg_file, sizeof list->cfg_file) >= sizeof list->cfg_file) {
    EMS_LOG(LOG_ERR, "new_vlc_cfg_it_list: path too long: %s", cfg_file);
    return nullptr;
  }
  if (local_strlcpy(list->lc_no, lc_no, sizeof list->lc_no) >= sizeof list->lc_no)
    EMS_LOG(LOG_WARNING, "lc no truncated: %s", lc_no);

  char *merged = nullptr;
  {
    const std::unique_ptr<char, FreeText> text(read_file_data(cfg_file));
    if (text) {
      // Parsed here only to log the warning; the merge makes the same test again and falls back by
      // itself.
      const vb::JsonPtr parsed(cJSON_Parse(text.get()));
      if (!cJSON_IsArray(parsed.get()))
        EMS_LOG(LOG_WARNING, "vlc_cfg %s is not a JSON array, the defaults are used", cfg_file);
    }
    merged = merge_json_cfg_with_default(text.get(), vlc_def_cfg);
  }
  if (merged == nullptr) {
    EMS_LOG(LOG_ERR, "vlc_cfg %s: the defaults cannot be merged", cfg_file);
    return nullptr;
  }
  const vb::JsonPtr arr(cJSON_Parse(merged));
  // The parsed tree has its own copies of the strings, so the text can go before the entries are
  // read.
  cJSON_free(merged);
  if (!arr) {
    EMS_LOG(LOG_ERR, "vlc_cfg %s: the merged settings do not parse", cfg_file);
    return nullptr;
  }

  const int n = cJSON_GetArraySize(arr.get());
  list->it_sum = n;
  list->it = std::make_unique<vlc_cfg_it[]>(static_cast<std::size_t>(n));  // zeroed
  for (int i = 0; i < n; ++i) read_entry(cJSON_GetArrayItem(arr.get(), i), list->it[static_cast<std::size_t>(i)]);

  // Taken before the move empties the unique_ptr. The list must be in the store before the
  // callbacks receive its address.
  vlc_cfg_it_list *l = list.get();
  {
    list_store &s = store();
    std::lock_guard lk(s.mu);
    s.lists.push_back(std::move(list));
  }
  (void)vlc_cfg_it_list_register_cb(l);
  (void)vlc_cfg_it_list_sync_to_tag(l);
  return l;
}

// A setting that cannot be monitored does not stop the others. Its own changes start no save, but
// its value still goes into the file with the next one, since a save reads the whole list.
int vlc_cfg_it_list_register_cb(vlc_cfg_it_list *vlc_cfg_list) {
  if (vlc_cfg_list == nullptr) return -1;
  for (int i = 0; i < vlc_cfg_list->it_sum; ++i) {
    const vlc_cfg_it &it = vlc_cfg_list->it[static_cast<std::size_t>(i)];
    char key[128];
    // snprintf returns the full length even when it cuts, so 128 or more means the key would name
    // another tag.
    const int len = std::snprintf(key, sizeof key, "%s.%s", vlc_cfg_list->lc_no, it.name);
    if (len >= static_cast<int>(sizeof key) ||
        collector_variant_monitor_add_one_with_par(get_pcs_ctrl_var(), key, vlc_cfg_cb, vlc_cfg_list, 1) != 0) {
      EMS_LOG(LOG_ERR, "vlc_cfg add monitor fail:%s", key);
      continue;
    }
    EMS_LOG(LOG_NOTICE, "vlc_cfg add monitor success:%s", key);
  }
  return 0;
}

int vlc_cfg_it_list_sync_to_tag(vlc_cfg_it_list *vlc_cfg_list) {
  if (vlc_cfg_list == nullptr) return -1;
  for (int i = 0; i < vlc_cfg_list->it_sum; ++i) {
    const vlc_cfg_it &it = vlc_cfg_list->it[static_cast<std::size_t>(i)];
    if (it.type == kTypeInt)
      dev_set_dev_tag_int(vlc_cfg_list->lc_no, it.name, it.int_value);
    else if (it.type == kTypeFloat)
      dev_set_dev_tag_float(vlc_cfg_list->lc_no, it.name, it.double_value);
    else
      EMS_LOG(LOG_ERR, "vlc_cfg_it_list_sync_to_tag[%s]: type error", it.name);
  }
  return 0;
}

int vlc_cfg_it_list_sync_to_file(vlc_cfg_it_list *vlc_cfg_list) {
  if (vlc_cfg_list == nullptr) return -1;
  vlc_cfg_it_list &l = *vlc_cfg_list;
  // Held through the write, because a save changes the entries as well as the file.
  std::lock_guard lk(l.save_mu);
  // Taken before the tags are read: a write landing from here on stamps the
  // list again and goes into the next save.
  l.update_time.store(0);

  // Stays -1 when the JSON cannot be built, so that case takes the same retry path as a failed
  // write.
  int ret = -1;
  const vb::JsonPtr arr(cJSON_CreateArray());
  bool built = static_cast<bool>(arr);
  for (int i = 0; built && i < l.it_sum; ++i) {
    cJSON *o = entry_to_json(l, l.it[static_cast<std::size_t>(i)]);
    // The first failure ends the loop and no text is made, so a partial list never replaces the
    // file.
    built = o != nullptr && cJSON_AddItemToArray(arr.get(), o);
    if (!built) cJSON_Delete(o);
  }
  const vb::JsonText text(built ? cJSON_Print(arr.get()) : nullptr);
  // Runs after the tags are read and before the file is written, the gap in which a new change
  // must leave its stamp standing.
  if (vb::group::vlc_cfg_save_hook hook = g_save_hook.load()) hook(vlc_cfg_list);
  if (text) {
    vb::WriteOptions opt;
    opt.create_dirs = false;  // the member's directory belongs to the member set-up
    ret = vb::atomic_write_file(l.cfg_file, text.get(), std::strlen(text.get()), opt);
  } else {
    errno = ENOMEM;
  }
  if (ret != 0) {
    EMS_LOG(LOG_ERR, "vlc_cfg save %s failed: %s, tried again after 10 s", l.cfg_file, std::strerror(errno));
    // Pending again, unless a write has stamped the list meanwhile.
    uint64_t none = 0;
    // Only a 0 is replaced: if a callback stamped 49990 during a save that fails at 50000, 49990
    // stays and the wait counts from there.
    l.update_time.compare_exchange_strong(none, stamp_now());
    return -1;
  }
  return 0;
}

uint64_t vlc_cfg_it_list_get_update_time(vlc_cfg_it_list *vlc_cfg_list) {
  return vlc_cfg_list == nullptr ? 0 : vlc_cfg_list->update_time.load();
}

// Each change moves the stamp forward, so a run of changes closer together than the quiet period
// is saved once, after the last. The comparison is strict: exactly VLC_CFG_QUIET_MS after the
// stamp is not yet due.
bool vlc_cfg_it_list_save_due(vlc_cfg_it_list *vlc_cfg_list) {
  const uint64_t stamp = vlc_cfg_it_list_get_update_time(vlc_cfg_list);
  return stamp != 0 && vb::clock().mono_ms() > stamp + VLC_CFG_QUIET_MS;
}

// Gives 1 when nothing is due, 0 after a save, and -1 for a null list or a failed save, which is
// pending again.
int vlc_cfg_it_list_save_if_due(vlc_cfg_it_list *vlc_cfg_list) {
  if (vlc_cfg_list == nullptr) return -1;
  if (!vlc_cfg_it_list_save_due(vlc_cfg_list)) return 1;
  return vlc_cfg_it_list_sync_to_file(vlc_cfg_list);
}

// Name and value are ignored because the save reads the tags itself; the callback takes no lock
// and so never waits for a file write.
void *vlc_cfg_cb(char *, tag_value_t *, void *par) {
  if (par != nullptr) static_cast<vlc_cfg_it_list *>(par)->update_time.store(stamp_now());
  return nullptr;
}

namespace vb::group {

// Returns the hook set before, so a test can put it back.
vlc_cfg_save_hook vlc_cfg_set_save_hook_for_test(vlc_cfg_save_hook hook) { return g_save_hook.exchange(hook); }

}  // namespace vb::group
