// The template and alarm-file uploads of a cloud-link client: the queue
// rebuilt at every acknowledged login and drained one file per second, and
// the single uploads the platform and the web UI ask for.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ovra2_frame.h"
#include "cloud/ovra2_sync.h"
#include "common/file_util.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"

namespace {

// The rebuild walks this list for device templates and alarm files, so one name can become two
// queue items, one for each translation. The entries must stay within what supported_language
// accepts and match the folder names on disk.
const char *const kLanguages[] = {"zh_CN", "en_US"};

// The language becomes a path component in template_path, so the on-request uploads pass it
// through this exact comparison before any path is built. A null is refused here, which lets
// callers hand over a request's text unchecked.
bool supported_language(const char *lang) {
  return lang != nullptr && (std::strcmp(lang, "zh_CN") == 0 || std::strcmp(lang, "en_US") == 0);
}

// A missing client or station id becomes an empty text, so the callers can build paths and compare
// ids without a null check of their own.
const char *id_of(const mqtt_ovra2_var_t *var) {
  return var != nullptr && var->station_id != nullptr ? var->station_id : "";
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or device node
// of that name does not.
bool file_exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A message kind goes into the topic: one non-empty level, no wildcard.
bool valid_kind(const char *kind) {
  // The length limit keeps the topic within the fixed buffer of upload_file. A "/" would add a
  // topic level, and MQTT does not allow "+" or "#" in the topic of a published message.
  if (kind == nullptr || *kind == '\0' || std::strlen(kind) > OVRA2_TOPIC_PART_MAX) return false;
  return std::strpbrk(kind, "/+#") == nullptr;
}

// The file name a device's "template" names: the last component of an
// absolute path, else the text. Empty when it would leave the template
// folder (a ".." component, or "." / "" as a name).
std::string template_file_name(const char *text) {
  if (text == nullptr || *text == '\0') return {};
  std::string name = text;
  // Only an absolute path is cut to its last component: "/x/y/pcs.json" gives "pcs.json", while
  // the relative "sub/pcs.json" keeps its folder. A path ending in "/" leaves an empty name, which
  // the next check turns into "no name".
  if (name.front() == '/') name = name.substr(name.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return {};
  std::size_t start = 0;
  // Walks the components between slashes. For "a/../b" it sees "a" (start 0, end 1), then ".."
  // (start 2, end 4) and returns empty. A component that merely contains dots, such as "a..b",
  // passes, because whole components are compared.
  while (start <= name.size()) {
    const std::size_t end = name.find('/', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return {};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return name;
}

std::string template_path(const char *lang, const std::string &name) {
  return vb_path(SYNC_TEMPLATE_DIR) + "/" + lang + "/" + name;
}

// Any language other than "zh_CN" yields the English file, so callers must have settled the
// language first, from kLanguages or through supported_language.
std::string alarm_path(const char *lang) {
  return vb_path(std::strcmp(lang, "zh_CN") == 0 ? SYNC_ALARM_FILE_ZH : SYNC_ALARM_FILE_EN);
}

// The system language: LANG up to its first point when that is 5
// characters long, else "zh_CN".
std::string system_language() {
  const char *env = std::getenv("LANG");
  if (env == nullptr) return "zh_CN";
  // "en_US.UTF-8" is cut at index 5 and gives "en_US"; "C.UTF-8" gives "C", which is one character
  // long and so falls back to "zh_CN". Without a point, find returns npos and the whole text is
  // measured.
  const std::string_view v(env);
  const std::string_view head = v.substr(0, v.find('.'));
  return head.size() == 5 ? std::string(head) : std::string("zh_CN");
}

// The MD5 that the record holds for a name and language ("" for none).
std::string recorded_md5(const cJSON *record, const char *name, const char *lang, bool ems) {
  // The record has two shapes: the EMS template's entry is the MD5 text itself, the other entries
  // are objects with one MD5 per language. The flag ems selects the shape, and an entry of the
  // wrong shape reads as "nothing sent yet".
  const cJSON *entry = cJSON_GetObjectItemCaseSensitive(record, name);
  if (ems) return cJSON_IsString(entry) ? entry->valuestring : "";
  const char *md5 = vb::json_text(entry, lang);
  return md5 != nullptr ? md5 : "";
}

// The translated file's MD5 into md5 when the file exists and is new or
// changed against the record; false otherwise.
bool changed_file(const std::string &path, const cJSON *record, const char *name, const char *lang, bool ems,
                  char (&md5)[33]) {
  // A missing file is an ordinary case, since a template need not exist in both languages, and is
  // therefore passed over without a log line.
  if (!file_exists(path)) return false;
  if (get_file_md5(path.c_str(), md5) != 0) {
    EMS_LOG(LOG_ERR, "MQTT sync upload: the digest of %s cannot be computed", path.c_str());
    return false;
  }
  // With no entry the recorded text is empty and differs from the computed digest, so a file never
  // sent counts as changed. The digest stays in md5 for the caller, who queues it with the item.
  return recorded_md5(record, name, lang, ems) != md5;
}

// The outcome of one file upload.
enum class upload_result { sent, file_bad, publish_failed };

// Builds and publishes one message for both the queue and the single uploads. The three results
// matter to the drain: file_bad means another try with the same file is pointless, publish_failed
// means the same item should be tried again. Unusable arguments also count as file_bad.
upload_result upload_file(mqtt_ovra2_var_t *var, const char *topic_post, const char *Funcid, const char *lang,
                          const char *filename, const char *file_path) {
  if (var == nullptr || !valid_kind(topic_post) || Funcid == nullptr || lang == nullptr || filename == nullptr ||
      file_path == nullptr)
    return upload_result::file_bad;
  if (!file_exists(file_path)) {
    EMS_LOG(LOG_ERR, "MQTT upload template: file %s does not exist", file_path);
    return upload_result::file_bad;
  }
  // Parsing before sending keeps a half-written or damaged file from being embedded in the
  // message, where it would make the whole message invalid JSON.
  vb::JsonPtr content = vb::json_load_file(file_path);
  if (!content) {
    EMS_LOG(LOG_ERR, "MQTT upload template: file %s cannot be read or is not JSON", file_path);
    return upload_result::file_bad;
  }
  // The unformatted print drops the file's line breaks and indentation. The result is inserted as
  // a JSON value, not as a quoted string, so it must not be escaped again.
  vb::JsonText printed(cJSON_PrintUnformatted(content.get()));
  if (!printed) {
    EMS_LOG(LOG_ERR, "MQTT upload template: file %s cannot be printed", file_path);
    return upload_result::file_bad;
  }
  const std::size_t printed_len = std::strlen(printed.get());
  const char *member = std::strcmp(Funcid, "Alarmfile") == 0 ? "alarm" : "template";
  // File name and language stand inside quotes in the message, so quotes and backslashes in them
  // have to be escaped first.
  const std::string name = vb::json_escape(filename);
  const std::string language = vb::json_escape(lang);
  // The buffer grows with the parts of open length; the 512 bytes on top are for the fixed text,
  // the serial number, the counter and the time.
  std::vector<char> text(printed_len + 512 + name.size() + language.size());
  const int n = std::snprintf(
      text.data(), text.size(),
      "{\"funcId\":\"%s\", \"lcSN\":\"%s\",\"seq\" : %d,\"time\" : %ld,\"lang\" : \"%s\",\"file\":\"%s\" , "
      "\"%s\":%s}",
      Funcid, var->topic_sn, static_cast<int>(var->seq.load()), static_cast<long>(vb::epoch_s()), language.c_str(),
      name.c_str(), member, printed.get());
  // snprintf returns the length it would have needed, so a value equal to the buffer size already
  // means a cut message. Such a message is dropped instead of being sent as broken JSON.
  if (n < 0 || static_cast<std::size_t>(n) >= text.size()) {
    EMS_LOG(LOG_ERR, "MQTT upload template: the message of %s does not fit", file_path);
    return upload_result::file_bad;
  }
  char topic[256];
  std::snprintf(topic, sizeof topic, "ovra2/%s/%s/%s", topic_post, var->topic_sn, Funcid);
  const int rc = mqtt_publish_message(var, topic, text.data(), n);
  EMS_LOG(LOG_INFO, "MQTT upload template:%s,topic %s", file_path, topic);
  return rc == 0 ? upload_result::sent : upload_result::publish_failed;
}

// The first device object of any class whose "no" equals no.
const cJSON *find_device(const cJSON *config, const std::string &no) {
  // A missing "dev_class" or "devs" gives a null, over which cJSON_ArrayForEach makes no pass, so
  // an incomplete configuration simply ends in "not found". The order of the classes decides when
  // two devices carry the same number.
  const cJSON *classes = cJSON_GetObjectItemCaseSensitive(config, "dev_class");
  const cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    const cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, cJSON_GetObjectItemCaseSensitive(cls, "devs")) {
      const char *n = vb::json_text(dev, "no");
      if (n != nullptr && no == n) return dev;
    }
  }
  return nullptr;
}

// A member number names one folder under "/app/config/lc_devs".
bool valid_member(std::string_view member) {
  // The member number comes from the request and is put into a path, so it must remain a single
  // folder name: no slash, and neither "." nor "..", which would lead to another folder.
  return !member.empty() && member.size() <= SYNC_MEMBER_NO_MAX && member.find('/') == std::string_view::npos &&
         member != "." && member != "..";
}

// An empty text is treated like a missing member, so the request functions need only one null
// check per value.
const char *request_text(const cJSON *info, const char *key) {
  const char *t = vb::json_text(info, key);
  return t != nullptr && *t != '\0' ? t : nullptr;
}

}  // namespace

// ---- supporting operations ------------------------------------------------------------------------

int check_temp_dir(const char *dir) {
  if (dir == nullptr) return -1;
  // Trailing slashes are removed so that the last component is the folder itself: "/app/temp/"
  // becomes "/app/temp". The size check keeps "/" from becoming empty.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // EEXIST is accepted because someone else may have created the entry after the first stat. The
  // second stat then makes sure that it is a folder and not a file of that name.
  if (vb::make_parent_dirs(d, 0755) == 0 && (::mkdir(d.c_str(), 0755) == 0 || errno == EEXIST) &&
      ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  EMS_LOG(LOG_ERR, "MQTT check template dir fail, dir %s", dir);
  return -1;
}

// The client's id is part of the name, so clients with different ids keep separate records of what
// their own brokers have received.
std::string sync_record_path(const mqtt_ovra2_var_t *var) { return vb_path(SYNC_RECORD_PREFIX) + id_of(var) + ".json"; }

vb::JsonPtr get_sync_record_json(mqtt_ovra2_var_t *var) {
  vb::JsonPtr record = vb::json_load_file(sync_record_path(var));
  // JSON that is valid but not an object, such as an array, is replaced too, because the entries
  // are looked up and added by name. An empty record makes every existing file count as new at the
  // rebuild.
  if (!record || !cJSON_IsObject(record.get())) record.reset(cJSON_CreateObject());
  return record;
}

int save_sync_record_json(mqtt_ovra2_var_t *var, const cJSON *record) {
  if (record == nullptr) return -1;
  vb::JsonText text(cJSON_Print(record));
  if (!text) {
    EMS_LOG(LOG_ERR, "MQTT save sync record json fail");
    return -1;
  }
  const std::string path = sync_record_path(var);
  if (vb::atomic_write_file(path, text.get(), std::strlen(text.get())) != 0) {
    EMS_LOG(LOG_ERR, "MQTT save sync record json fail: %s cannot be written (%s)", path.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

// Ends any use of references into items, so callers must be done with the current item first. A
// capacity of 0 makes the next push reserve the first block again, and a last_send_ts of 0 lets
// the next queue start without waiting.
void clear_sync_upload_queue(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return;
  sync_upload_queue_t &q = var->sync_upload_queue;
  q.items.clear();
  q.items.shrink_to_fit();
  q.count = 0;
  q.capacity = 0;
  q.record.reset();
  q.cursor = 0;
  q.last_send_ts = 0;
}

int sync_upload_queue_push(sync_upload_queue_t *q, sync_upload_type_e type, const char *filename, const char *lang,
                           const char *file_path, const char *md5) {
  if (q == nullptr || filename == nullptr || lang == nullptr || file_path == nullptr || md5 == nullptr) return -1;
  // Many devices share one template, and each of them tries to queue it; the first entry wins.
  // Path and MD5 are not compared, and a duplicate counts as success.
  for (const sync_upload_item_t &it : q->items)
    if (it.type == type && std::strcmp(it.filename, filename) == 0 && std::strcmp(it.lang, lang) == 0) return 0;
  sync_upload_item_t item;
  item.type = type;
  // A result that reaches the buffer size means the text was cut. A cut path or name would point
  // to another file and a cut MD5 would never match, so the item is refused as a whole.
  if (local_strlcpy(item.filename, filename, sizeof item.filename) >= sizeof item.filename ||
      local_strlcpy(item.lang, lang, sizeof item.lang) >= sizeof item.lang ||
      local_strlcpy(item.file_path, file_path, sizeof item.file_path) >= sizeof item.file_path ||
      local_strlcpy(item.md5, md5, sizeof item.md5) >= sizeof item.md5) {
    EMS_LOG(LOG_ERR, "MQTT sync upload queue: the name %s (%s) is too long, not queued", filename, file_path);
    return -1;
  }
  try {
    // count and capacity mirror the vector and must change together with it. The 65th item finds
    // both at 64 and reserves 128. capacity is set only after reserve has succeeded, so a failed
    // allocation leaves the queue as it was.
    if (q->count == q->capacity) {
      const int capacity = q->capacity == 0 ? SYNC_UPLOAD_QUEUE_FIRST_CAPACITY : q->capacity * 2;
      q->items.reserve(static_cast<std::size_t>(capacity));
      q->capacity = capacity;
    }
    q->items.push_back(item);
    q->count = static_cast<int>(q->items.size());
  } catch (const std::bad_alloc &) {
    EMS_LOG(LOG_ERR, "MQTT sync upload queue realloc fail");
    return -1;
  }
  return 0;
}

void enqueue_device_template(mqtt_ovra2_var_t *var, const char *filename, const cJSON *record) {
  if (var == nullptr || filename == nullptr) return;
  const std::string name = filename;
  // Each translation is compared separately, so a change to one language queues only that file. An
  // item that cannot be pushed is logged there and does not hold up the other language.
  for (const char *lang : kLanguages) {
    const std::string path = template_path(lang, name);
    char md5[33] = {};
    if (changed_file(path, record, name.c_str(), lang, false, md5))
      sync_upload_queue_push(&var->sync_upload_queue, SYNC_UPLOAD_TYPE_TEMPLATE, name.c_str(), lang, path.c_str(), md5);
  }
}

int enqueue_ems_template_if_needed(mqtt_ovra2_var_t *var, const cJSON *record) {
  if (var == nullptr) return -1;
  const std::string path = vb_path(SYNC_EMS_TEMPLATE_FILE);
  if (!file_exists(path)) return -1;
  // There is one EMS template file for all languages. The system language only labels the message;
  // neither the path nor the recorded MD5 depends on it, so a change of LANG alone does not queue
  // the file again.
  const std::string lang = system_language();
  char md5[33] = {};
  if (changed_file(path, record, SYNC_EMS_TEMPLATE_NAME, lang.c_str(), true, md5))
    sync_upload_queue_push(&var->sync_upload_queue, SYNC_UPLOAD_TYPE_EMS_TEMPLATE, SYNC_EMS_TEMPLATE_NAME, lang.c_str(),
                           path.c_str(), md5);
  return 0;
}

// Both translations share the record entry "alarm_def.json" and are told apart by the language
// member inside it.
void enqueue_alarms_if_needed(mqtt_ovra2_var_t *var, const cJSON *record) {
  if (var == nullptr) return;
  for (const char *lang : kLanguages) {
    const std::string path = alarm_path(lang);
    char md5[33] = {};
    if (changed_file(path, record, "alarm_def.json", lang, false, md5))
      sync_upload_queue_push(&var->sync_upload_queue, SYNC_UPLOAD_TYPE_ALARM, "alarm_def.json", lang, path.c_str(), md5);
  }
}

void update_sync_record_after_upload(cJSON *record, const sync_upload_item_t *item) {
  if (record == nullptr || item == nullptr) return;
  if (item->type == SYNC_UPLOAD_TYPE_EMS_TEMPLATE) {
    cJSON *v = cJSON_CreateString(item->md5);
    // An existing member must be replaced: cJSON_AddItemToObject would append a second one of the
    // same name, and lookups would go on finding the first with the old MD5. In both cases the
    // record takes ownership of the new string.
    if (cJSON_GetObjectItemCaseSensitive(record, item->filename) != nullptr)
      cJSON_ReplaceItemInObjectCaseSensitive(record, item->filename, v);
    else
      cJSON_AddItemToObject(record, item->filename, v);
    return;
  }
  cJSON *entry = cJSON_GetObjectItemCaseSensitive(record, item->filename);
  // An entry of another shape is replaced by an empty object, so that the language members have a
  // place to go. An existing object is kept, because it may hold the MD5 of the other language.
  if (!cJSON_IsObject(entry)) {
    cJSON *fresh = cJSON_CreateObject();
    if (entry != nullptr)
      cJSON_ReplaceItemInObjectCaseSensitive(record, item->filename, fresh);
    else
      cJSON_AddItemToObject(record, item->filename, fresh);
    entry = fresh;
  }
  cJSON *v = cJSON_CreateString(item->md5);
  if (cJSON_GetObjectItemCaseSensitive(entry, item->lang) != nullptr)
    cJSON_ReplaceItemInObjectCaseSensitive(entry, item->lang, v);
  else
    cJSON_AddItemToObject(entry, item->lang, v);
}

vb::JsonPtr get_device_config() {
  vb::JsonPtr config = vb::json_load_file(vb_path(SYNC_DEVICE_CONFIG_FILE));
  if (!config || !cJSON_IsObject(config.get())) {
    EMS_LOG(LOG_ERR, "MQTT get device config fail");
    return nullptr;
  }
  // With ctrl_mode 0 the cabinet's own configuration is the whole answer. Otherwise a missing or
  // unreadable member file is no error; the own configuration is then returned alone.
  if (get_cabinet_info()->ctrl_mode.load() == 0) return config;
  vb::JsonPtr members = vb::json_load_file(vb_path(SYNC_LC_DEVICE_CONFIG_FILE));
  cJSON *extra = cJSON_GetObjectItemCaseSensitive(members.get(), "dev_class");
  if (!cJSON_IsArray(extra)) return config;
  cJSON *classes = cJSON_GetObjectItemCaseSensitive(config.get(), "dev_class");
  if (!cJSON_IsArray(classes)) {
    // A "dev_class" that is not an array has to go before the new one is added, or lookups would
    // still find the old member.
    cJSON_DeleteItemFromObjectCaseSensitive(config.get(), "dev_class");
    classes = cJSON_AddArrayToObject(config.get(), "dev_class");
    if (classes == nullptr) return config;
  }
  while (cJSON *first = cJSON_DetachItemFromArray(extra, 0)) cJSON_AddItemToArray(classes, first);
  return config;
}

// ---- the queue --------------------------------------------------------------------------------------

int check_and_upload_templates_and_alarm(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return -1;
  // This check comes before the queue is cleared, so a failure leaves the items of an earlier
  // login in place.
  if (check_temp_dir(vb_path(SYNC_TEMP_DIR).c_str()) != 0) return -1;
  // Unsent items of an earlier login are dropped without loss: they were never noted in the
  // record, so the comparison below finds them again if their files still differ.
  clear_sync_upload_queue(var);
  vb::JsonPtr record = get_sync_record_json(var);
  vb::JsonPtr config = get_device_config();
  const cJSON *classes = cJSON_GetObjectItemCaseSensitive(config.get(), "dev_class");
  // The EMS template and the alarm files are handled inside this block too. Without a readable
  // configuration or with an empty class list, nothing is queued and the function still returns 0.
  if (cJSON_IsArray(classes) && cJSON_GetArraySize(classes) > 0) {
    const cJSON *cls = nullptr;
    cJSON_ArrayForEach(cls, classes) {
      const char *type = vb::json_text(cls, "type");
      const cJSON *devs = cJSON_GetObjectItemCaseSensitive(cls, "devs");
      // Classes without a type and those of type "CELL" contribute no templates; the same goes for
      // a class whose "devs" is not an array.
      if (type == nullptr || *type == '\0' || std::strcmp(type, "CELL") == 0 || !cJSON_IsArray(devs)) continue;
      const cJSON *dev = nullptr;
      cJSON_ArrayForEach(dev, devs) {
        const char *tpl = vb::json_text(dev, "template");
        if (tpl == nullptr || *tpl == '\0') continue;
        const std::string name = template_file_name(tpl);
        if (name.empty()) {
          EMS_LOG(LOG_ERR, "MQTT sync upload: the template \"%s\" of device %s leaves the template folder, skipped",
                  tpl, vb::json_text(dev, "no") != nullptr ? vb::json_text(dev, "no") : "?");
          continue;
        }
        enqueue_device_template(var, name.c_str(), record.get());
      }
    }
    if (enqueue_ems_template_if_needed(var, record.get()) != 0)
      EMS_LOG(LOG_DEBUG, "MQTT sync upload: no EMS template %s", vb_path(SYNC_EMS_TEMPLATE_FILE).c_str());
    if (std::strcmp(id_of(var), "mqtt_stactrl") == 0) enqueue_alarms_if_needed(var, record.get());
  }
  sync_upload_queue_t &q = var->sync_upload_queue;
  if (q.count > 0) {
    // The record moves into the queue only after the comparisons above, which still read it
    // through the local pointer. The drain then updates this copy in memory and does not read the
    // file again. With nothing queued it is freed on return.
    q.record = std::move(record);
    q.cursor = 0;
    q.last_send_ts = 0;
    EMS_LOG(LOG_WARNING, "MQTT sync upload queue ready, count=%d, interval=%ds", q.count, 1);
  }
  return 0;
}

int drain_sync_upload_queue(mqtt_ovra2_var_t *var) {
  if (var == nullptr) return 0;
  sync_upload_queue_t &q = var->sync_upload_queue;
  // Makes the call cheap while nothing is pending, so the cycle can call it at any rate.
  if (q.count == 0 || q.cursor >= q.count) return 0;
  const int64_t now = vb::epoch_s();
  // Tests for equality, not for elapsed time: if the clock is set back from 1000 to 900, the
  // seconds differ and sending goes on at once instead of waiting until 1000 is reached again.
  if (q.last_send_ts == now) return 0;
  // A file that cannot be sent as it stands now is passed over: it goes out
  // again at the next login that finds it changed.
  while (q.cursor < q.count) {
    const sync_upload_item_t &item = q.items[static_cast<std::size_t>(q.cursor)];
    const char *func = item.type == SYNC_UPLOAD_TYPE_ALARM ? "Alarmfile" : "Template";
    // The result of upload_file is used directly because mqtt_upload_temp_or_alarm folds bad files
    // and failed publishes into one -1, and the two need different treatment here.
    const upload_result r = upload_file(var, "LcPost", func, item.lang, item.filename, item.file_path);
    if (r == upload_result::file_bad) {
      EMS_LOG(LOG_ERR, "MQTT sync upload skipped, file=%s lang=%s: missing or not JSON", item.filename, item.lang);
      ++q.cursor;
      continue;
    }
    // Set before the result is examined, so that a failed publish also waits for the next second.
    // The cursor stays on that item, and the items behind it wait as well.
    q.last_send_ts = now;
    if (r == upload_result::publish_failed) {
      EMS_LOG(LOG_ERR, "MQTT sync upload fail, file=%s lang=%s, will retry", item.filename, item.lang);
      return 0;
    }
    if (!q.record) q.record.reset(cJSON_CreateObject());
    // The MD5 noted is the one taken at the rebuild. If the file was altered while it waited, the
    // new content goes out but the old sum is recorded, so the next rebuild sees a difference and
    // queues it again.
    update_sync_record_after_upload(q.record.get(), &item);
    // Saved after each file and not once at the end, so that a restart halfway through does not
    // send the files already noted a second time.
    save_sync_record_json(var, q.record.get());
    EMS_LOG(LOG_INFO, "MQTT sync upload ok [%d/%d] file=%s lang=%s", q.cursor + 1, q.count, item.filename, item.lang);
    ++q.cursor;
    break;
  }
  if (q.cursor >= q.count) {
    EMS_LOG(LOG_WARNING, "MQTT sync upload queue finished, total=%d", q.count);
    // item refers into the vector that is emptied here, which is why this stands after the loop
    // and not at its end.
    clear_sync_upload_queue(var);
  }
  return 0;
}

// ---- uploads on request -----------------------------------------------------------------------------

int mqtt_upload_temp_or_alarm(mqtt_ovra2_var_t *var, const char *topic_post, const char *Funcid, const char *lang,
                              const char *filename, const char *file_path) {
  return upload_file(var, topic_post, Funcid, lang, filename, file_path) == upload_result::sent ? 0 : -1;
}

int upload_template_by_dev_no(mqtt_ovra2_var_t *var, const char *dev_no, const char *languages,
                              const char *topic_post) {
  if (var == nullptr || dev_no == nullptr || *dev_no == '\0') return -1;
  if (!supported_language(languages)) {
    EMS_LOG(LOG_ERR, "MQTT upload template: language \"%s\" is not supported", languages != nullptr ? languages : "");
    return -1;
  }
  const std::string_view no(dev_no);
  std::string config_path;
  std::string device;
  // The split is at the first point: "3.12" looks for device "12" in
  // "/app/config/lc_devs/3/device_config.json", and "3.1.2" for device "1.2". Only the member part
  // enters a path; the device part is merely compared with the "no" texts.
  if (const std::size_t dot = no.find('.'); dot != std::string_view::npos) {
    const std::string_view member = no.substr(0, dot);
    if (!valid_member(member)) {
      EMS_LOG(LOG_ERR, "MQTT upload template: member number of \"%s\" refused", dev_no);
      return -1;
    }
    config_path = vb_path("/app/config/lc_devs/" + std::string(member) + "/device_config.json");
    device = std::string(no.substr(dot + 1));
  } else {
    config_path = vb_path(SYNC_DEVICE_CONFIG_FILE);
    device = dev_no;
  }
  vb::JsonPtr config = vb::json_load_file(config_path);
  if (!config) {
    EMS_LOG(LOG_ERR, "MQTT upload template: device configuration %s cannot be read", config_path.c_str());
    return -1;
  }
  const cJSON *dev = find_device(config.get(), device);
  if (dev == nullptr) {
    EMS_LOG(LOG_ERR, "MQTT upload template: no device %s in %s", device.c_str(), config_path.c_str());
    return -1;
  }
  const char *tpl = vb::json_text(dev, "template");
  // Uses the same name rule as the rebuild, so a request reaches the same file that the queue
  // would send. A device without a template gives an empty name as well.
  const std::string name = template_file_name(tpl);
  if (name.empty()) {
    EMS_LOG(LOG_ERR, "MQTT upload template: device %s has no usable template", dev_no);
    return -1;
  }
  const std::string path = template_path(languages, name);
  return mqtt_upload_temp_or_alarm(var, topic_post, "Template", languages, name.c_str(), path.c_str());
}

int upload_alarminfo_by_language(mqtt_ovra2_var_t *var, const char *lang, const char *topic_post) {
  if (var == nullptr) return -1;
  if (!supported_language(lang)) {
    EMS_LOG(LOG_ERR, "MQTT upload alarm file: language \"%s\" is not supported", lang != nullptr ? lang : "");
    return -1;
  }
  const std::string path = alarm_path(lang);
  // Checked here although upload_file checks again, so that an absent alarm file is logged as a
  // notice and not as an error.
  if (!file_exists(path)) {
    EMS_LOG(LOG_NOTICE, "MQTT upload alarm file , file %s not exist", path.c_str());
    return -1;
  }
  return mqtt_upload_temp_or_alarm(var, topic_post, "Alarmfile", lang, "alarm_def.json", path.c_str());
}

int upload_template_request(mqtt_ovra2_var_t *var, const cJSON *info) {
  const char *dev_no = request_text(info, "dev_no");
  const char *lang = request_text(info, "lang");
  if (dev_no == nullptr || lang == nullptr) {
    EMS_LOG(LOG_ERR, "MQTT get Template: the request lacks \"dev_no\" or \"lang\", not answered");
    return -1;
  }
  // The kind "GetResp" makes the answer go out on "ovra2/GetResp/<sn>/Template", while the queue
  // sends the same content under "LcPost".
  return upload_template_by_dev_no(var, dev_no, lang, "GetResp");
}

int upload_alarm_requset(mqtt_ovra2_var_t *var, const cJSON *info) {
  const char *lang = request_text(info, "lang");
  if (lang == nullptr) {
    EMS_LOG(LOG_ERR, "MQTT get Alarmfile: the request lacks \"lang\", not answered");
    return -1;
  }
  return upload_alarminfo_by_language(var, lang, "GetResp");
}

// Has to run while the old settings are still on disk, because it compares the new values with
// that file. A different broker has none of the files, and deleting the record makes the next
// rebuild treat them all as new. A -1 also covers the plain case that nothing had to be deleted.
int check_and_clear_upload_record(const char *mqtt_id, const cJSON *config) {
  if (mqtt_id == nullptr || config == nullptr) return -1;
  const char *settings = nullptr;
  if (std::strcmp(mqtt_id, "mqtt_ovra2") == 0)
    settings = MQTT_OVRA2_CFG_FILE;
  else if (std::strcmp(mqtt_id, "mqtt_stactrl") == 0)
    settings = MQTT_STACTRL_CFG_FILE;
  else
    return -1;
  const char *host = vb::json_text(config, "host");
  const cJSON *port = cJSON_GetObjectItemCaseSensitive(config, "port");
  // cJSON keeps numbers as doubles, so the cast there and back detects fractions: 1883.5 becomes
  // 1883 and is refused.
  if (host == nullptr || *host == '\0' || !cJSON_IsNumber(port) || port->valuedouble == 0 ||
      port->valuedouble != static_cast<double>(static_cast<long long>(port->valuedouble)))
    return -1;
  vb::JsonPtr current = vb::json_load_file(vb_path(settings));
  if (!current) return -1;
  const char *old_host = vb::json_text(current.get(), "host");
  const cJSON *old_port = cJSON_GetObjectItemCaseSensitive(current.get(), "port");
  // A current file that lacks "host" or "port", or holds them in another type, counts as
  // different, so the record is deleted when in doubt. Sending files once more does less harm than
  // leaving a new broker without them.
  const bool same = old_host != nullptr && std::strcmp(old_host, host) == 0 && cJSON_IsNumber(old_port) &&
                    old_port->valuedouble == port->valuedouble;
  if (same) return -1;
  const std::string record = vb_path(SYNC_RECORD_PREFIX) + mqtt_id + ".json";
  if (::unlink(record.c_str()) != 0) {
    // A record that does not exist is normal before the first upload and is not logged, but the
    // result is still -1 because nothing was deleted.
    if (errno != ENOENT)
      EMS_LOG(LOG_ERR, "MQTT sync record %s cannot be deleted (%s)", record.c_str(), std::strerror(errno));
    return -1;
  }
  EMS_LOG(LOG_WARNING, "MQTT broker of %s changed: sync record %s deleted, every file goes out again", mqtt_id,
          record.c_str());
  return 0;
}
