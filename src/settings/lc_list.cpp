/*
 * Loads the group member list from its JSON file and keeps it in memory as an immutable, shared
 * vector. Writers take write_mu, build a complete new vector and hand it to install, which swaps
 * the pointer under list_mu. Readers copy that pointer and walk their snapshot without a lock. A
 * failed load publishes an empty list rather than keeping the old one. When both mutexes are
 * needed, write_mu is taken first.
 */
#include "settings/lc_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/file_util.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/cabinet.h"

// With 8-byte pointers: 32 + 64 + 64 + 4 + 20 = 184, the pointer makes 192, the type 196, and tail
// padding 200. A build with 4-byte pointers gives 192 and stops here.
static_assert(sizeof(lc_it) == 200, "one member entry is 200 bytes");

namespace {

using List = std::vector<lc_it>;

// The list in force. list_mu guards only the pointer (a reader copies it and
// lets go); write_mu serialises the writers (a load from its read of the
// file to its publication, an edit from its copy to its publication).
struct Published {
  std::mutex list_mu;
  // Starts as an empty list, not null, so a snapshot taken before the first load can be walked.
  std::shared_ptr<const List> list = std::make_shared<const List>();
  std::mutex write_mu;
};

Published &published() {
  static Published p;
  return p;
}

// Puts list in force (write_mu held by the caller). The old list is let go
// outside list_mu; it is freed when its last reader drops it.
void install(std::shared_ptr<const List> list) {
  Published &p = published();
  {
    std::lock_guard lk(p.list_mu);
    // After the swap the parameter holds the old list and releases it when the function returns,
    // past the end of the locked block.
    p.list.swap(list);
  }
}

}  // namespace

// "." is compared as a whole while ".." is searched for anywhere, so "a.b" passes and "a..b" is
// refused.
bool member_no_is_safe(const char *no) {
  return no != nullptr && no[0] != '\0' && std::strcmp(no, ".") != 0 && std::strchr(no, '/') == nullptr &&
         std::strstr(no, "..") == nullptr;
}

int load_lc_list(void) {
  // Held from here to the publication, so an edit that waits meanwhile starts from the newly
  // loaded list.
  std::lock_guard writer(published().write_mu);
  const std::string path = vb_path("/app/config/ems_lc_list.json");
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), std::free);
  if (!text) {
    EMS_LOG(LOG_CRIT, "读文件错误，请检查文件[%s]是否存在", path.c_str());
    install(std::make_shared<const List>());
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    EMS_LOG(LOG_CRIT, "文件[%s]不是json格式", path.c_str());
    install(std::make_shared<const List>());
    return -2;
  }
  // "devices" without regard to case.
  const cJSON *devices = cJSON_GetObjectItem(root.get(), "devices");
  if (devices == nullptr) {
    install(std::make_shared<const List>());
    return -3;
  }
  const int count = cJSON_IsArray(devices) ? cJSON_GetArraySize(devices) : 0;
  if (count <= 0) {
    install(std::make_shared<const List>());
    return -4;
  }
  List list;
  try {
    // Sized up front so that entry i keeps its file position even when earlier entries are
    // incomplete.
    list.resize(static_cast<std::size_t>(count));  // zeroed
  } catch (const std::bad_alloc &) {
    install(std::make_shared<const List>());
    return -5;
  }

  // Read once, so the whole list is judged by the same mode even if the setting changes during the
  // load.
  const int ms_mode = get_cabinet_info()->ms_mode;
  int incomplete = 0;
  int i = 0;
  for (const cJSON *dev = devices->child; dev != nullptr && i < count; dev = dev->next, ++i) {
    lc_it &e = list[i];
    // Entry keys are matched exactly.
    cJSON *ip = cJSON_GetObjectItemCaseSensitive(dev, "ipaddr");
    // Filled in before the checks below, so an entry that is skipped still carries its address.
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
    // true gives 1 and a number is taken as it is, so 2 stays 2; false, null or a text gives 0.
    e.disabled = cJSON_IsTrue(disabled) ? 1 : cJSON_IsNumber(disabled) ? disabled->valueint : 0;
    const char *type_text = cJSON_GetStringValue(type);
    // Stays in force for a type that is not a text or not one of the three names below.
    e.type = eLC_TYPE_LC;
    if (type_text != nullptr) {
      if (std::strcmp(type_text, "lc") == 0) {
        e.type = eLC_TYPE_LC;
      } else if (std::strcmp(type_text, "vlc") == 0) {
        e.type = eLC_TYPE_VLC;
      } else if (std::strcmp(type_text, "ems") == 0) {
        e.type = eLC_TYPE_EMS;
        // In this mode an EMS-type member is left out whatever its "disabled" value in the file
        // says.
        if (ms_mode == 1) e.disabled = 1;
      }
    }
    if (const char *s = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(dev, "sn")))
      vb::utf8_strlcpy(e.sn, s, sizeof e.sn);
    EMS_LOG(LOG_ERR, "dev[%d]:no->%s, sn->%s, ip->%s, disable->%d, type->%d[%s]", i, e.no, e.sn, e.ipaddr,
            e.disabled, static_cast<int>(e.type), type_text != nullptr ? type_text : "");
  }

  install(std::make_shared<const List>(std::move(list)));
  return incomplete;
}

namespace vb {

LcListSnapshot::LcListSnapshot() : list_(std::make_shared<const List>()) {}

// A null pointer becomes an empty list, because begin(), size() and the other readers dereference
// list_ unchecked.
LcListSnapshot::LcListSnapshot(std::shared_ptr<const List> list)
    : list_(list != nullptr ? std::move(list) : std::make_shared<const List>()) {}

// Takes list_mu alone, so a reader does not wait for a load that is busy with the file.
LcListSnapshot lc_list_snapshot(void) {
  Published &p = published();
  std::lock_guard lk(p.list_mu);
  return LcListSnapshot(p.list);
}

void lc_list_publish(std::vector<lc_it> list) {
  std::lock_guard writer(published().write_mu);
  install(std::make_shared<const List>(std::move(list)));
}

void lc_list_edit(const std::function<void(std::vector<lc_it> &)> &edit) {
  std::lock_guard writer(published().write_mu);
  const LcListSnapshot now = lc_list_snapshot();
  List copy(now.begin(), now.end());
  // Runs with write_mu held, which is not recursive: a load, publish or edit from inside would
  // block for good. A snapshot taken inside still shows the list before the edit. If edit throws,
  // nothing is published.
  edit(copy);
  install(std::make_shared<const List>(std::move(copy)));
}

ScopedLcList::ScopedLcList() : saved_(lc_list_snapshot()) {}

ScopedLcList::ScopedLcList(std::vector<lc_it> list) : saved_(lc_list_snapshot()) {
  lc_list_publish(std::move(list));
}

// Publishes the entries saved at construction, so loads and edits made in between are dropped.
ScopedLcList::~ScopedLcList() { lc_list_publish(List(saved_.begin(), saved_.end())); }

}  // namespace vb
