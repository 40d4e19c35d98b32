// Small queries over what the device construction built: device counts by
// class, a tag's live value by key, and whether a group of the group device
// tree has a PCS.
#include "tagdb/dev_query.h"

#include <cstring>

#include "platform/log.h"
#include "tagdb/tagdb.h"

namespace {

// NULL equals nothing here, not even another NULL, so a device or JSON node without the text
// simply does not match.
bool same_text(const char *a, const char *b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Devices listed on the root's channels, in creation order, that match.
template <class Match>
int count_devices(Match match) {
  // With no database built yet the count is 0, while the public functions keep -1 for a NULL
  // argument.
  const vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr) return 0;
  int n = 0;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    const channel_t *chan = var->channels[c];
    for (std::size_t d = 0; d < chan->devs.size(); ++d)
      if (match(*chan->devs[d])) ++n;
  }
  return n;
}

const char *text_of(const cJSON *j) { return cJSON_IsString(j) ? j->valuestring : nullptr; }

}  // namespace

int get_same_type_devs_cnt(const char *type) {
  if (type == nullptr) {
    PROTO_LOG(LOG_ERR, "Invalid param ,need a specific type");
    return -1;
  }
  return count_devices([type](const device_t &d) { return same_text(d.dev_type, type); });
}

int get_same_child_type_devs_cnt(const char *type_main, const char *child_type) {
  if (type_main == nullptr || child_type == nullptr) {
    PROTO_LOG(LOG_ERR, "Invalid param ,need a specific type");
    return -1;
  }
  return count_devices([type_main, child_type](const device_t &d) {
    return same_text(d.dev_type, type_main) && same_text(d.dev_child_type, child_type);
  });
}

tag_cache *get_tag_value_point_by_name(const char *name, int type) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr || name == nullptr) return nullptr;
  tag_t *tag = var->tag_map_hash.find(name);
  // A tag of another data_type is refused, so the caller never reads the cache as the wrong kind
  // of number. The pointer returned leads into the tag itself and shows later updates.
  if (tag == nullptr || tag->data_type != type) return nullptr;
  return &tag->read_cache;
}

// Returns 1 when a PCS is found, whatever the name suggests. With g "G1", an "LC" node whose inner
// "dev_tree" holds type "PCS" and group "G1" gives 1; a PCS placed directly in the outer list is
// not looked at.
int cur_group_not_exist_pcs(cJSON *cfg, const char *g) {
  const cJSON *top = cJSON_GetObjectItemCaseSensitive(cfg, "dev_tree");
  if (g != nullptr && cJSON_IsArray(top)) {
    const cJSON *lc = nullptr;
    cJSON_ArrayForEach(lc, top) {
      if (!same_text(text_of(cJSON_GetObjectItemCaseSensitive(lc, "type")), "LC")) continue;
      const cJSON *sub = cJSON_GetObjectItemCaseSensitive(lc, "dev_tree");
      if (!cJSON_IsArray(sub)) continue;
      const cJSON *e = nullptr;
      cJSON_ArrayForEach(e, sub) {
        if (same_text(text_of(cJSON_GetObjectItemCaseSensitive(e, "type")), "PCS") &&
            same_text(text_of(cJSON_GetObjectItemCaseSensitive(e, "group")), g))
          return 1;
      }
    }
  }
  // Reached for a NULL group and a missing or malformed tree as well as for a real miss, so all of
  // these are logged alike and give 0.
  EMS_LOG(LOG_CRIT, "当前组[%s]没有PCS", g != nullptr ? g : "");
  return 0;
}
