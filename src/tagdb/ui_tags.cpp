#include "tagdb/ui_tags.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

ui_tag_cfg_t ui_tag_cfg;

namespace {

constexpr const char *kUiTagsFile = "/app/config/ui_tags_config.json";

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};

// The text of a member, or NULL when it is absent or not a text.
const char *text_of(const cJSON *obj, const char *name) {
  return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(obj, name));
}

std::string join(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).append(1, '.').append(b);
  return k;
}

std::string join(std::string_view a, std::string_view b, std::string_view c) { return join(join(a, b), c); }

bool has(const ui_tag_set &set, std::string_view key) { return set.find(key) != set.end(); }

// Adds prefix.<name> to set for every text of the entry's "tag_no".
void add_points(ui_tag_set *set, const cJSON *entry, const std::string &prefix) {
  const cJSON *names = cJSON_GetObjectItemCaseSensitive(entry, "tag_no");
  if (!cJSON_IsArray(names)) return;
  const cJSON *name = nullptr;
  cJSON_ArrayForEach(name, names) {
    if (const char *n = cJSON_GetStringValue(name)) add_hash(set, join(prefix, n).c_str());
  }
}

}  // namespace

int add_hash(ui_tag_set *hash, const char *it) {
  if (hash != nullptr && it != nullptr && has(*hash, it)) {
    PROTO_LOG(LOG_ERR, "hash_intptr_findptr ok, %p->%s\n", static_cast<void *>(hash), it);
    return 1;
  }
  int rc = -1;
  if (hash != nullptr && it != nullptr) {
    try {
      hash->emplace(it);
      rc = 0;
    } catch (const std::bad_alloc &) {
      rc = -3;
    }
  }
  if (rc < 0)
    PROTO_LOG(LOG_ERR, "hash_intptr_addptr failed, %p->%s\n", static_cast<void *>(hash), it ? it : "");
  else
    PROTO_LOG(LOG_INFO, "hash_intptr_addptr ok, %p->%s\n", static_cast<void *>(hash), it);
  return rc;
}

int ui_tag_cfg_init(void) {
  std::unique_ptr<char, FreeDeleter> data(read_file_data(vb_path(kUiTagsFile).c_str()));
  if (!data) return -1;
  // Plain JSON: the whole file is one value, so a comment anywhere refuses it.
  vb::JsonPtr root(cJSON_ParseWithOpts(data.get(), nullptr, 1));
  if (!root) return -2;

  const cJSON *no_tags = cJSON_GetObjectItemCaseSensitive(root.get(), "no_tags");
  if (!cJSON_IsArray(no_tags)) return -3;
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, no_tags) {
    const char *no = text_of(entry, "no");
    if (no == nullptr) continue;
    add_hash(&ui_tag_cfg.dev_no_hash, no);
    add_points(&ui_tag_cfg.tag_no_hash, entry, no);
  }

  const cJSON *type_tags = cJSON_GetObjectItemCaseSensitive(root.get(), "type_tags");
  if (!cJSON_IsArray(type_tags)) return -3;
  cJSON_ArrayForEach(entry, type_tags) {
    const char *type = text_of(entry, "type");
    if (type == nullptr) continue;
    const char *sub = text_of(entry, "sub_type");
    // An entry narrowed to a child type registers only class.child: devices
    // of the class without a child type (or of another one) are not judged
    // by it. The class alone is registered by class-wide entries only.
    const std::string scope = sub ? join(type, sub) : std::string(type);
    add_hash(&ui_tag_cfg.dev_type_hash, scope.c_str());
    add_points(&ui_tag_cfg.tag_type_hash, entry, scope);
  }
  return 0;
}

int ui_tag_show(const char *tag_no, const char *dev_no, const char *dev_type, const char *sub_type) {
  const std::string_view tag = tag_no ? tag_no : "";
  const std::string_view cls = dev_type ? dev_type : "";
  if (dev_no != nullptr && has(ui_tag_cfg.dev_no_hash, dev_no))
    return has(ui_tag_cfg.tag_no_hash, join(dev_no, tag)) ? 1 : 0;
  if (sub_type != nullptr) {
    if (!has(ui_tag_cfg.dev_type_hash, join(cls, sub_type))) return 2;
    return has(ui_tag_cfg.tag_type_hash, join(cls, sub_type, tag)) ? 4 : 0;
  }
  if (!has(ui_tag_cfg.dev_type_hash, cls)) return 3;
  return has(ui_tag_cfg.tag_type_hash, join(cls, tag)) ? 4 : 0;
}

namespace vb::tagdb {

void ui_tag_cfg_reset() {
  ui_tag_cfg.dev_no_hash.clear();
  ui_tag_cfg.tag_no_hash.clear();
  ui_tag_cfg.dev_type_hash.clear();
  ui_tag_cfg.tag_type_hash.clear();
}

}  // namespace vb::tagdb
