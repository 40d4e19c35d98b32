/*
 * Turns the configured group members into devices of the tag database. load_lc_and_device goes
 * through the usable members in list order: load_own_device loads a one-device tree for the member
 * itself, then load_lc_device reads the member's own device file, renames its devices and, unless
 * the member is virtual, redirects them to OPC UA before loading them. A second, display copy of
 * each member's devices is merged into one file. creat_lc_devs_dir makes the member directories
 * that these loads read from and removes those of former members. No state is kept here between
 * calls; results live in files and the tag database.
 */
#include "group/member_devices.h"

#include <arpa/inet.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "ems/group_commands.h"
#include "group/group.h"
#include "logs/business_log.h"
#include "platform/fsutil.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "tagdb/device_config.h"
#include "tagdb/lua_template.h"
#include "tagdb/tagdb.h"

namespace {

// These paths carry no root prefix, as the device configuration names them; they go through
// vb_path before a file is touched.
constexpr const char *kDevsDir = "/app/config/lc_devs";
constexpr const char *kMergedFile = "/app/config/lc/_all_lc_device_cfg.json";
constexpr const char *kTemplateDir = "/app/template";
constexpr const char *kDefaultLcTemplate = "/app/template/lc_template.json";
constexpr const char *kDioTemplate = "DIO_BRELOX_CFG_MODBUS.json";
// Replaces the period of every device polled through a member that is not virtual, whatever the
// member's own file says.
constexpr int kMemberPeriod = 10;


// A template name as the web UI writes it: one file name of the template
// folder, nothing that leaves it.
bool plain_file_name(const char *name) {
  // The null test comes first, so a device without a template text can be passed straight in. Once
  // a slash is excluded, "." and ".." are the only names left that are not entries of the folder
  // itself.
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// path lies in folder (both of the file system; symbolic links resolved).
bool inside(const std::string &path, const std::string &folder) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist yet. Both sides are
  // resolved, so a link in the root prefix itself does not make the comparison fail.
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path f = std::filesystem::weakly_canonical(folder, ec);
  return !ec && vb::path_is_under(p.string(), f.string());
}

// A directory at path, made (mode 0755) when missing; false (errno set)
// when it cannot be, or something else is there.
bool make_dir(const std::string &path) {
  struct stat st{};
  // stat follows links, so a link to a directory counts as a directory here.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Another process may create the directory between stat and mkdir, so EEXIST counts as success.
  // Only the last path component is made; the parent must exist.
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// The array stays owned by root; nullptr covers both a missing "dev_class" and one of another
// type.
cJSON *dev_classes(cJSON *root) {
  cJSON *classes = cJSON_GetObjectItem(root, "dev_class");
  return cJSON_IsArray(classes) ? classes : nullptr;
}

// A string member, its key matched as the tag database matches the keys of
// a device entry (cJSON_GetObjectItem, without regard to case; vb::json_text
// matches case-sensitively).
const char *text_of(const cJSON *obj, const char *key) {
  // The returned text belongs to the JSON item and dies when replace_text or a delete removes that
  // item.
  const cJSON *v = cJSON_GetObjectItem(obj, key);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// The old item is deleted first because cJSON would otherwise keep both under the same key. The
// value is a std::string, so a text taken from the very item being replaced has already been
// copied when the item is freed.
void replace_text(cJSON *obj, const char *key, const std::string &value) {
  cJSON_DeleteItemFromObject(obj, key);
  cJSON_AddStringToObject(obj, key, value.c_str());
}

void replace_number(cJSON *obj, const char *key, double value) {
  cJSON_DeleteItemFromObject(obj, key);
  cJSON_AddNumberToObject(obj, key, value);
}

// Every device object of every class of the configuration.
template <class Fn>
void each_device(cJSON *root, Fn fn) {
  cJSON *classes = dev_classes(root);
  if (classes == nullptr) return;
  for (cJSON *c = classes->child; c != nullptr; c = c->next) {
    cJSON *devs = cJSON_GetObjectItem(c, "devs");
    if (!cJSON_IsArray(devs)) continue;
    // d->next is read after fn returns, so fn may change the members of the device but must not
    // detach or delete the device itself.
    for (cJSON *d = devs->child; d != nullptr; d = d->next)
      if (cJSON_IsObject(d)) fn(d);
  }
}

// "no" and "name" prefixed by the member's: "<member>.<device>".
void prefix_names(cJSON *dev, const lc_it &m) {
  const char *no = text_of(dev, "no");
  const char *name = text_of(dev, "name");
  // The joined string is complete before replace_text frees the item that no points into. Member
  // "2" and device "PCS1" give "2.PCS1"; a device without a number gives "2.".
  replace_text(dev, "no", std::string(m.no) + "." + (no != nullptr ? no : ""));
  replace_text(dev, "name", std::string(m.name) + "." + (name != nullptr ? name : ""));
}

// The template a member device of a local controller or slave polls over
// OPC UA: its own template resolved (a Lua one to its generated file),
// rewritten and written to "/tmp/<file name>"; the path to put into the
// device, or empty when its template name is refused (logged).
std::string opcua_template(const lc_it &m, cJSON *dev) {
  const char *name = text_of(dev, "template");
  const char *user_def = text_of(dev, "user_def");
  // The DIO template is specific to each member and comes from the member's directory, except for
  // the member numbered "LC", which uses the common template folder.
  const bool own_dio = name != nullptr && std::strcmp(name, kDioTemplate) == 0 && std::strcmp(m.no, "LC") != 0;
  std::string path;  // as the device configuration names it (no root prefix)
  if (own_dio) {
    path = std::string(kDevsDir) + "/" + m.no + "/" + kDioTemplate;
  } else if (plain_file_name(name)) {
    path = std::string(kTemplateDir) + "/" + name;
  } else {
    EMS_LOG(LOG_ERR, "member %s: device template \"%s\" is no file of %s, the device is left out", m.no,
            name != nullptr ? name : "", kTemplateDir);
    return std::string();
  }
  char file[1024];
  // file is both input and output of check_load_template_config, so the code below goes on with
  // what the buffer holds after the call and not with path.
  std::snprintf(file, sizeof file, "%s", vb_path(path).c_str());
  check_load_template_config(file, sizeof file, user_def != nullptr ? user_def : "");
  // The name check above cannot see where a link or the resolved name leads, so the final location
  // is checked again. The member's DIO template is exempt because it lies outside the template
  // folder by design.
  if (!own_dio && !inside(file, vb_path(kTemplateDir))) {
    EMS_LOG(LOG_ERR, "member %s: device template \"%s\" resolves outside %s, the device is left out", m.no, name,
            kTemplateDir);
    return std::string();
  }
  const std::string resolved = file;
  vb::JsonText text(template_to_opcua(resolved.c_str()));
  // A template that cannot be loaded or converted does not drop the device: it keeps the resolved
  // path with the root prefix cut off. With the root "/r", "/r/app/template/a.json" becomes
  // "/app/template/a.json".
  if (!text) {
    EMS_LOG(LOG_ERR, "creat template error:%s", resolved.c_str());
    // The resolved path as the configuration names it.
    const std::string root = vb_path("");
    return resolved.compare(0, root.size(), root) == 0 ? resolved.substr(root.size()) : resolved;
  }
  const std::string copy = std::string("/tmp/") + std::filesystem::path(resolved).filename().string();
  if (vb::atomic_write_file(vb_path(copy), text.get(), std::strlen(text.get())) != 0) {
    EMS_LOG(LOG_ERR, "write %s failed: %s", copy.c_str(), std::strerror(errno));
    return std::string();
  }
  // The path is returned without the root prefix that was used for writing, the same form as other
  // template paths in a device.
  return copy;
}

// Loads a device configuration tree into the tag database from its text.
void load_tree(const cJSON *tree) {
  // Failures are only logged; the caller does not learn of them, so load_own_device returns true
  // even when the database refused the tree.
  vb::JsonText text(cJSON_Print(tree));
  if (!text) {
    EMS_LOG(LOG_ERR, "load device cfg error: %s", "the configuration cannot be printed");
    return;
  }
  if (load_device_cfg(vb::tagdb::make_root(), text.get(), 0) < 0)
    EMS_LOG(LOG_ERR, "load device cfg error: %s", text.get());
}

// The member's own device: one device of class "LC" as the member's type
// has it; false for a type that has none (logged).
bool load_own_device(const lc_it &m) {
  vb::JsonPtr root(cJSON_CreateObject());
  cJSON *classes = cJSON_AddArrayToObject(root.get(), "dev_class");
  cJSON *cls = cJSON_CreateObject();
  cJSON_AddItemToArray(classes, cls);
  cJSON_AddStringToObject(cls, "type", "LC");
  cJSON *dev = cJSON_CreateObject();
  cJSON_AddStringToObject(dev, "no", m.no);
  cJSON_AddStringToObject(dev, "name", m.name);
  const std::string address = std::string(m.ipaddr) + ":" + std::to_string(vb::group::member_port(m.type));
  switch (m.type) {
    case eLC_TYPE_LC: {
      const std::string tmpl = std::string(kDevsDir) + "/" + m.no + "/lc_template.json";
      struct stat st{};
      // The default is copied only when the member has no template yet, so an existing one is
      // never overwritten. If the copy fails, the device is still loaded with this path.
      if (::stat(vb_path(tmpl).c_str(), &st) != 0) {
        char *text = read_file_data(vb_path(kDefaultLcTemplate).c_str());
        if (text == nullptr || vb::atomic_write_file(vb_path(tmpl), text, std::strlen(text)) != 0)
          EMS_LOG(LOG_ERR, "member %s: %s cannot be made from %s", m.no, tmpl.c_str(), kDefaultLcTemplate);
        std::free(text);
      }
      cJSON_AddNumberToObject(cls, "period", 1);
      cJSON_AddStringToObject(dev, "type", "LC");
      cJSON_AddStringToObject(dev, "channel", address.c_str());
      cJSON_AddStringToObject(dev, "protocol", "opcua");
      cJSON_AddStringToObject(dev, "user_def", "is_lc=1;");
      cJSON_AddStringToObject(dev, "template", tmpl.c_str());
      break;
    }
    // A virtual controller has no address of its own to poll: the channel is the fixed text "LC",
    // the address built above is unused and no period is set.
    case eLC_TYPE_VLC:
      cJSON_AddStringToObject(dev, "type", "VLC");
      cJSON_AddStringToObject(dev, "channel", "LC");
      cJSON_AddStringToObject(dev, "protocol", "lc");
      cJSON_AddStringToObject(dev, "user_def", "is_vlc=1;");
      cJSON_AddStringToObject(dev, "template", "vlc_template.json");
      break;
    case eLC_TYPE_EMS:
      cJSON_AddNumberToObject(cls, "period", 1);
      cJSON_AddStringToObject(dev, "type", "EMS");
      cJSON_AddStringToObject(dev, "channel", address.c_str());
      cJSON_AddStringToObject(dev, "protocol", "opcua");
      cJSON_AddStringToObject(dev, "user_def", "is_ems=1;");
      cJSON_AddStringToObject(dev, "template", "vlc_template.json");
      break;
    default:
      // dev is not attached to the tree yet, so root would not free it; cls is already attached
      // and goes with root.
      cJSON_Delete(dev);
      EMS_LOG(LOG_ERR, "lc type error: %d", static_cast<int>(m.type));
      return false;
  }
  // From here on root owns dev.
  cJSON_AddItemToArray(cJSON_AddArrayToObject(cls, "devs"), dev);
  load_tree(root.get());
  return true;
}

}  // namespace

namespace vb::group {

// Entries without a number are skipped before the limit is tested and so take no place. If the
// limit were 2, the numbers "1", "", "2", "3" would give "1" and "2" with a surplus of 1. tell is
// false in creat_lc_devs_dir, which keeps that pass from logging the surplus too.
std::vector<lc_it> usable_members(const vb::LcListSnapshot &list, bool tell) {
  std::vector<lc_it> out;
  std::size_t surplus = 0;
  for (const lc_it &m : list) {
    if (m.no[0] == '\0') continue;
    if (out.size() == vb::group::kMaxMembers) {
      ++surplus;
      continue;
    }
    out.push_back(m);
  }
  if (surplus > 0 && tell)
    BUSINESS_LOG(3, MS_ID_0001, nullptr, "[主从]从机数量超过最大数量[%zu], 后%zu个从机不加入", vb::group::kMaxMembers,
                 surplus);
  return out;
}

bool member_has_address(const char *ipaddr) {
  in_addr a{};
  return ipaddr != nullptr && ::inet_pton(AF_INET, ipaddr, &a) == 1 && a.s_addr != 0;
}

std::string member_url(const char *ipaddr, LC_TYPE type) {
  return "opc.tcp://" + std::string(ipaddr != nullptr ? ipaddr : "") + ":" + std::to_string(member_port(type));
}

// The environment is read on each call. The EMS type has its own variable and default; every other
// type shares the agent port.
uint16_t member_port(LC_TYPE type) {
  const char *env = std::getenv(type == eLC_TYPE_EMS ? "VANTOR_SLAVE_UA_PORT" : "VANTOR_LC_AGENT_PORT");
  if (env != nullptr) {
    char *end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // The whole text must be a number from 1 to 65535: an empty value, "4841x", "0" and "65536"
    // all fall back to the default.
    if (end != env && *end == '\0' && v > 0 && v < 65536) return static_cast<uint16_t>(v);
  }
  return type == eLC_TYPE_EMS ? 4840 : 4841;
}

}  // namespace vb::group

// Removes whatever is at path, recursively for a directory. lstat does not follow links, so a link
// is unlinked and its target stays. A path that does not exist counts as removed.
int remove_directory(const char *path) {
  if (path == nullptr) return -1;
  struct stat st{};
  if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path) == 0) return 0;
    EMS_LOG(LOG_ERR, "remove %s: %s", path, std::strerror(errno));
    return -1;
  }
  int result = 0;
  // O_NOFOLLOW: a directory swapped for a link meanwhile is not entered.
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    // When fdopendir fails the descriptor still belongs to this function; after success closedir
    // closes it.
    if (fd >= 0) ::close(fd);
    EMS_LOG(LOG_ERR, "open %s: %s", path, std::strerror(errno));
    return -1;
  }
  // The names are collected and the directory closed before descending, so entries are not deleted
  // during readdir and a deep tree does not hold one open descriptor per level.
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(dir);
  // A failed entry does not stop the others; the result turns -1 and as much as possible is still
  // removed.
  for (const std::string &n : names)
    if (remove_directory((std::string(path) + "/" + n).c_str()) != 0) result = -1;
  if (::rmdir(path) != 0) {
    EMS_LOG(LOG_ERR, "remove %s: %s", path, std::strerror(errno));
    result = -1;
  }
  return result;
}

int remove_extra_dirs(const char *base, const char *const *members, int count) {
  if (base == nullptr) return -1;
  // A directory not named here is removed, so null members or a count of 0 would remove every
  // directory below base; the caller has to pass the full list.
  std::set<std::string> keep;
  for (int i = 0; i < count && members != nullptr; ++i)
    if (members[i] != nullptr) keep.insert(members[i]);
  DIR *dir = ::opendir(base);
  if (dir == nullptr) return -1;
  std::vector<std::string> extra;
  while (const dirent *e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || keep.contains(e->d_name)) continue;
    struct stat st{};
    const std::string p = std::string(base) + "/" + e->d_name;
    // Only real directories are candidates: plain files and links in base stay.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) extra.push_back(p);
  }
  ::closedir(dir);
  for (const std::string &p : extra) {
    EMS_LOG(LOG_NOTICE, "remove the directory of a former member: %s", p.c_str());
    remove_directory(p.c_str());
  }
  // A directory that could not be removed does not change this result; it shows only in the log.
  return 0;
}

int creat_lc_devs_dir(void) {
  const std::string base = vb_path(kDevsDir);
  if (!make_dir(base)) {
    EMS_LOG(LOG_ERR, "mkdir %s: %s", base.c_str(), std::strerror(errno));
    return -1;
  }
  const vb::LcListSnapshot list = vb::lc_list_snapshot();
  const std::vector<lc_it> members = vb::group::usable_members(list, false);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string dir = base + "/" + members[i].no;
    if (!make_dir(dir)) {
      EMS_LOG(LOG_ERR, "mkdir %s: %s", dir.c_str(), std::strerror(errno));
      // -1 stands for the base directory, so members start at -2: a failure at the third usable
      // member (i = 2) returns -4.
      return -static_cast<int>(i + 2);
    }
  }
  // Pruning needs the whole list: one that is missing, broken or holds an
  // entry the loader left empty must not cost a member its files.
  bool whole = !list.empty();
  std::vector<const char *> names;
  // This walks the full list and not members, so a member beyond the limit keeps its directory
  // although it is not loaded. The pointers lead into list, which must outlive the call below.
  for (const lc_it &m : list) {
    if (m.no[0] == '\0') whole = false;
    names.push_back(m.no);
  }
  if (!whole) {
    EMS_LOG(LOG_WARNING, "the member list is empty or incomplete: no member directory is removed");
    return 0;
  }
  remove_extra_dirs(base.c_str(), names.data(), static_cast<int>(names.size()));
  return 0;
}

// Returns newly allocated text that the caller frees, or nullptr when the file cannot be loaded.
// The template file itself is not changed.
char *template_to_opcua(const char *path) {
  if (path == nullptr) return nullptr;
  vb::JsonPtr root = vb::json_load_file(path);
  if (!root) return nullptr;
  cJSON *info = cJSON_GetObjectItem(root.get(), "info");
  if (cJSON_IsObject(info)) {
    cJSON_DeleteItemFromObject(info, "protocol");
    cJSON *protocol = cJSON_AddArrayToObject(info, "protocol");
    cJSON_AddItemToArray(protocol, cJSON_CreateString("opcua"));
  }
  cJSON_DeleteItemFromObject(root.get(), "poll_list");
  if (cJSON *reads = cJSON_GetObjectItem(root.get(), "read_reg"); cJSON_IsArray(reads))
    for (cJSON *r = reads->child; r != nullptr; r = r->next)
      if (cJSON_IsObject(r) && cJSON_GetObjectItem(r, "prot") != nullptr) replace_text(r, "prot", "");
  // Unlike a read register, which gets an empty "prot" only if it had one, each write register
  // gets it in any case and also loses "no_fetch".
  if (cJSON *writes = cJSON_GetObjectItem(root.get(), "write_reg"); cJSON_IsArray(writes))
    for (cJSON *w = writes->child; w != nullptr; w = w->next) {
      if (!cJSON_IsObject(w)) continue;
      cJSON_DeleteItemFromObject(w, "no_fetch");
      replace_text(w, "prot", "");
    }
  return cJSON_Print(root.get());
}

int dev_add_vendor_and_model(cJSON *device) {
  const char *name = text_of(device, "template");
  if (name == nullptr) return -1;
  // An absolute name is used as the configuration gives it; any other is looked up in the template
  // folder.
  const std::string path = name[0] == '/' ? vb_path(name) : vb_path(std::string(kTemplateDir) + "/" + name);
  char *text = read_file_data(path.c_str());
  if (text == nullptr) return -2;
  vb::JsonPtr root(json_parse_string_with_comments(text));
  std::free(text);
  if (!root) return -3;
  const cJSON *info = cJSON_GetObjectItem(root.get(), "info");
  if (!cJSON_IsObject(info)) return -5;
  // The two missing texts add up: -4 without a vendor, -100 without a model, -104 without both.
  // Whatever is found is still written to the device.
  int result = 0;
  if (const char *vendor = text_of(info, "vendor")) replace_text(device, "vendor", vendor);
  else result = -4;
  if (const char *model = text_of(info, "model")) replace_text(device, "model", model);
  else result -= 100;
  return result;
}

int load_lc_device(const lc_it *member, const char *channel, cJSON **out) {
  // Cleared before any return, so the caller may take ownership of the pointer even after a
  // failure.
  if (out != nullptr) *out = nullptr;
  if (member == nullptr) return -1;
  const lc_it &m = *member;
  char *text = read_file_data(vb_path(std::string(kDevsDir) + "/" + m.no + "/device_config.json").c_str());
  if (text == nullptr) return -1;
  // The text is parsed twice because the two trees diverge: load is rewritten for polling and goes
  // to the tag database, while view keeps the original channel, protocol and template and gains
  // vendor and model for display.
  vb::JsonPtr load(json_parse_string_with_comments(text));
  vb::JsonPtr view(json_parse_string_with_comments(text));
  std::free(text);
  if (!load || !view) return -2;
  if (dev_classes(load.get()) == nullptr) return -3;

  each_device(view.get(), [&m](cJSON *dev) {
    dev_add_vendor_and_model(dev);
    prefix_names(dev, m);
    replace_text(dev, "group", m.no);
  });
  const bool own = m.type == eLC_TYPE_VLC;  // a virtual controller's devices are this controller's own
  // Refused devices are only noted during the walk, since each_device still needs their next
  // pointers; they are removed afterwards.
  std::vector<cJSON *> refused;
  each_device(load.get(), [&](cJSON *dev) {
    prefix_names(dev, m);
    if (own) return;
    replace_text(dev, "channel", channel != nullptr ? channel : "");
    replace_text(dev, "protocol", "opcua");
    // This must run before "template" is replaced, because it reads the device's original template
    // name.
    const std::string tmpl = opcua_template(m, dev);
    if (tmpl.empty()) {
      refused.push_back(dev);
      return;
    }
    replace_text(dev, "template", tmpl);
    replace_text(dev, "group", m.no);
    replace_number(dev, "period", kMemberPeriod);
  });
  // A device whose template was refused is not loaded.
  if (cJSON *classes = dev_classes(load.get()))
    for (cJSON *c = classes->child; c != nullptr; c = c->next)
      if (cJSON *devs = cJSON_GetObjectItem(c, "devs"); cJSON_IsArray(devs))
        for (cJSON *d = devs->child; d != nullptr;) {
          // The successor is saved first, since d may be freed below.
          cJSON *next = d->next;
          if (std::find(refused.begin(), refused.end(), d) != refused.end())
            cJSON_Delete(cJSON_DetachItemViaPointer(devs, d));
          d = next;
        }
  vb::JsonText printed(cJSON_Print(load.get()));
  if (!printed) return -4;
  // A refused load is logged but not returned: the result is still 0 and the caller still gets the
  // view.
  if (load_device_cfg(vb::tagdb::make_root(), printed.get(), 0) < 0)
    EMS_LOG(LOG_ERR, "load device cfg error: %s", printed.get());
  // The caller now owns the tree and must delete it; without out, view frees it on return.
  if (out != nullptr) *out = view.release();
  return 0;
}

// Always returns 0: a member that fails is logged and skipped, the rest are still loaded, and a
// failed write of the merged file is logged too.
int load_lc_and_device(void) {
  vb::JsonPtr merged(cJSON_CreateObject());
  cJSON_AddArrayToObject(merged.get(), "dev_class");
  const vb::LcListSnapshot list = vb::lc_list_snapshot();
  for (const lc_it &m : vb::group::usable_members(list, true)) {
    if (!load_own_device(m)) continue;
    if (m.type != eLC_TYPE_LC && m.type != eLC_TYPE_VLC) continue;  // a slave's devices are mirrored
    const std::string channel = std::string(m.ipaddr) + ":" + std::to_string(vb::group::member_port(eLC_TYPE_LC));
    cJSON *view = nullptr;
    const int r = load_lc_device(&m, channel.c_str(), &view);
    // Taken over before r is tested, so the view is freed on each way out of this iteration.
    vb::JsonPtr owned(view);
    if (r != 0) {
      EMS_LOG(LOG_ERR, "加载从机[%s]的设备出错，错误码:%d", m.no, r);
      continue;
    }
    dev_cfg_merge(merged.get(), owned.get(), 0);
  }
  vb::JsonText text(cJSON_Print(merged.get()));
  const std::string path = vb_path(kMergedFile);
  // A null text means that printing failed and errno says nothing about it, hence the fixed
  // message in the log.
  if (!text || vb::atomic_write_file(path, text.get(), std::strlen(text.get())) != 0)
    EMS_LOG(LOG_ERR, "write %s failed: %s", kMergedFile, text ? std::strerror(errno) : "out of memory");
  return 0;
}
