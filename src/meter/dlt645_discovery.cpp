/*
 * Gives DL/T 645 meters configured without an address the one they report on the bus.
 * dlt645_reset_synced first derives each device's dlt645_bus_addr_synced flag from its address
 * record; dlt645_channel_needs_auto_addr and dlt645_try_auto_discover_addr then go by that flag
 * alone, so the reset has to come before them. For an unsynced device, discover_one asks the bus,
 * checks the digits, installs the address in memory, and last edits the configuration file. It
 * takes the bus lock, the channel's address lock and the file lock one after another, not nested,
 * so slow bus or file work does not hold up readers of an address.
 */
#include "meter/dlt645_discovery.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/file_util.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "settings/lc_list.h"
#include "tagdb/family_support.h"

namespace {

constexpr const char *kConfigDir = "/app/config";
constexpr const char *kMemberConfigDir = "/app/config/lc_devs";
constexpr const char *kConfigFile = "device_config.json";
// Two digits for each of the six address bytes; a buffer for the text needs one more character for
// the NUL.
constexpr std::size_t kAddrDigits = 12;

// One read-modify-write of a configuration file at a time: channels that
// find their meters together would otherwise write over each other's
// change of the same file.
std::mutex cfg_file_mu;

const dlt645_dev_attr *record_of(const device_t *dev) {
  return static_cast<const dlt645_dev_attr *>(dev->proto_ptr);
}

bool all_zero(const uint8_t addr[6]) {
  for (int i = 0; i < 6; ++i)
    if (addr[i] != 0) return false;
  return true;
}

// Fills both buffers of a resolved device: 0, or -1 (neither written) when
// one of the texts does not fit with its NUL.
int fill_target(const std::string &file, const std::string &no, char *path, std::size_t path_size, char *cfg_no,
                std::size_t cfg_no_size) {
  // The comparison is >= because size() leaves out the NUL: the 32-byte cfg_no of discover_one
  // takes at most 31 characters.
  if (file.size() >= path_size || no.size() >= cfg_no_size) return -1;
  std::memcpy(path, file.c_str(), file.size() + 1);
  std::memcpy(cfg_no, no.c_str(), no.size() + 1);
  return 0;
}

// Installs the address found on the bus: into the device's record in place
// (a device without one gets one) and its addr text, under the channel's
// address lock, so a reader never sees half of it.
void install_address(channel_t *chan, device_t *dev, const dlt645_dev_attr &found, const char *text) {
  std::lock_guard lk(vb::meter::dlt645_addr_mutex(chan));
  if (dev->proto_ptr != nullptr) {
    // The bytes are overwritten inside the existing record, so a pointer to that record held
    // elsewhere stays valid.
    std::memcpy(static_cast<dlt645_dev_attr *>(dev->proto_ptr)->bcd_addr, found.bcd_addr, sizeof found.bcd_addr);
  } else {
    vb::tagdb::hold_address(dev, std::make_unique<dlt645_dev_attr>(found));
  }
  vb::utf8_strlcpy(dev->addr, text, sizeof dev->addr);
}

// Probes the meter on the bus for one unsynced device and installs what it
// answers; the configuration is written only after a good address.
void discover_one(dlt645_hd_t *hd, channel_t *chan, device_t *dev) {
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr probing (broadcast), dev=%s cfg_addr=%s", dev->no, dev->addr);
  uint8_t bcd[6] = {};
  int ret;
  {
    // The bus lock covers the exchange alone and is released before the address lock is taken in
    // install_address.
    std::lock_guard bus(chan->channel_lock);
    ret = dlt645_get_broadcast_addr(hd, bcd, sizeof bcd);
  }
  // Success is the address length 6, not 0. On any other result the device stays unsynced, and its
  // record, text and file entry are untouched.
  if (ret != 6) {
    PROTO_LOG(LOG_WARNING, "dev:%s auto get dlt645 addr failed, ret=%d", dev->no, ret);
    return;
  }
  char text[kAddrDigits + 1] = {};
  dlt645_bcd_addr_to_string(bcd, text, sizeof text);
  // Catches nibbles above 9: a byte 0x0A becomes "0:", because ':' follows '9', and the digit
  // check refuses it.
  if (!dlt645_addr_string_is_valid(text)) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr invalid addr string, dev=%s addr=%s", dev->no, text);
    return;
  }
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr parsed from bus, dev=%s addr=%s", dev->no, text);
  const std::unique_ptr<dlt645_dev_attr> found = create_dlt645_dev_attr_local(text);
  if (!found) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr create proto_ptr failed, dev=%s addr=%s", dev->no, text);
    return;
  }
  install_address(chan, dev, *found, text);
  // Set once the record holds the address. A configuration update that fails below does not clear
  // it: the address in memory is already usable, and the failure is just logged.
  dev->dlt645_bus_addr_synced = 1;
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr proto_ptr updated, dev=%s", dev->no);

  char path[256];
  char cfg_no[32];
  // Stays -1 when the path cannot be resolved, so the result is then logged as a warning.
  int cfg_ret = -1;
  if (dlt645_resolve_dev_cfg_path(dev->no, path, sizeof path, cfg_no, sizeof cfg_no) != 0) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr resolve cfg path failed, dev=%s", dev->no);
  } else {
    PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr cfg target, dev=%s file=%s cfg_dev=%s", dev->no, path, cfg_no);
    cfg_ret = update_dev_addr_in_cfg_file(path, cfg_no, text);
  }
  PROTO_LOG(cfg_ret == 0 ? LOG_NOTICE : LOG_WARNING, "dlt645 auto_addr cfg update ret=%d, dev=%s addr=%s", cfg_ret,
            dev->no, text);
  PROTO_LOG(LOG_NOTICE, "dev:%s auto discover dlt645 addr=%s", dev->no, text);
}

// The first device entry numbered no in the classes of the tree, as the
// loader reads them: "dev_class" and "devs" exactly, "no" in any case and a
// text. NULL when there is none.
cJSON *find_dev_entry(cJSON *root, const char *no) {
  cJSON *classes = cJSON_GetObjectItemCaseSensitive(root, "dev_class");
  if (!cJSON_IsArray(classes)) return nullptr;
  cJSON *cls = nullptr;
  cJSON_ArrayForEach(cls, classes) {
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(cls, "devs");
    if (!cJSON_IsArray(devs)) continue;
    cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devs) {
      // A missing "no", or one that is not a text, comes out as NULL here, so a numeric "no" of 5
      // does not match "5" and the search goes on.
      const char *dev_no = cJSON_GetStringValue(cJSON_GetObjectItem(dev, "no"));
      if (dev_no != nullptr && std::strcmp(dev_no, no) == 0) return dev;
    }
  }
  return nullptr;
}

// Gives the member item of entry a text value, keeping its key as written.
bool set_text(cJSON *entry, cJSON *item, const char *text) {
  cJSON *value = cJSON_CreateString(text);
  if (value == nullptr) return false;
  // The key string moves to the new item along with the flag saying whether cJSON may free it. The
  // old item must then give up its pointer, because the replacement deletes that item and would
  // free the key the new one now uses.
  value->string = item->string;
  value->type |= item->type & cJSON_StringIsConst;
  item->string = nullptr;
  return cJSON_ReplaceItemViaPointer(entry, item, value) != 0;
}

}  // namespace

void dlt645_bcd_addr_to_string(const uint8_t addr[6], char *out, std::size_t size) {
  if (addr == nullptr || out == nullptr || size <= kAddrDigits) return;
  for (int i = 0; i < 6; ++i) {
    // The bytes are stored lowest digits first, so the text is built from the last one: 12 34 56
    // 78 90 01 gives "019078563412". Within a byte the high nibble comes first.
    const uint8_t b = addr[5 - i];
    out[2 * i] = static_cast<char>('0' + (b >> 4));
    out[2 * i + 1] = static_cast<char>('0' + (b & 0x0F));
  }
  out[kAddrDigits] = '\0';
}

int dlt645_addr_string_is_valid(const char *text) {
  if (text == nullptr || std::strlen(text) != kAddrDigits) return 0;
  for (std::size_t i = 0; i < kAddrDigits; ++i)
    if (text[i] < '0' || text[i] > '9') return 0;
  return 1;
}

std::unique_ptr<dlt645_dev_attr> create_dlt645_dev_attr_local(const char *text) {
  // Tests the length but not the digits; discover_one has already put the text through
  // dlt645_addr_string_is_valid.
  if (text == nullptr || std::strlen(text) != kAddrDigits) return nullptr;
  return creat_dlt645_dev_attr(text);
}

int dlt645_resolve_dev_cfg_path(const char *dev_no, char *path, std::size_t path_size, char *cfg_no,
                                std::size_t cfg_no_size) {
  if (dev_no == nullptr || path == nullptr || cfg_no == nullptr) return -1;
  // The first point splits the number: "gw1.7" gives member "gw1" and entry "7" in that member's
  // file, and "gw1.7.2" gives entry "7.2". Without a point the whole number is looked up in the
  // main file.
  const char *dot = std::strchr(dev_no, '.');
  if (dot == nullptr) {
    return fill_target(vb_path(std::string(kConfigDir) + "/" + kConfigFile), dev_no, path, path_size, cfg_no,
                       cfg_no_size);
  }
  const std::string member(dev_no, static_cast<std::size_t>(dot - dev_no));
  // The member part becomes a folder name in the path, so it has to pass this check before the
  // path is built.
  if (member.empty() || dot[1] == '\0' || !member_no_is_safe(member.c_str())) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr invalid dev no format, dev=%s", dev_no);
    return -1;
  }
  return fill_target(vb_path(std::string(kMemberConfigDir) + "/" + member + "/" + kConfigFile), dot + 1, path,
                     path_size, cfg_no, cfg_no_size);
}

int update_dev_addr_in_cfg_file(const char *path, const char *cfg_no, const char *addr) {
  if (path == nullptr || cfg_no == nullptr || addr == nullptr) return -1;
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr update cfg begin, file=%s dev=%s addr=%s", path, cfg_no, addr);
  // Held from the read to the write, so that two channels updating one file cannot both start from
  // the same old text and lose a change.
  std::lock_guard lk(cfg_file_mu);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path), std::free);
  if (!text) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr read cfg failed, file=%s", path);
    return -1;
  }
  vb::JsonPtr root(json_parse_string_with_comments(text.get()));
  if (!root) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr parse cfg failed, file=%s", path);
    return -2;
  }
  cJSON *entry = find_dev_entry(root.get(), cfg_no);
  if (entry == nullptr) {
    PROTO_LOG(LOG_WARNING, "dlt645 auto_addr dev not found in cfg, file=%s dev=%s", path, cfg_no);
    return -1;
  }
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr found dev in cfg, dev=%s", cfg_no);
  cJSON *item = cJSON_GetObjectItem(entry, "addr");
  if (item == nullptr) {
    PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr dev has no addr in cfg, left unchanged, file=%s dev=%s", path, cfg_no);
    return 0;
  }
  // NULL when "addr" is not a text, for example a number; such an item counts as different and is
  // replaced by a text.
  const char *held = cJSON_GetStringValue(item);
  if (held != nullptr && std::strcmp(held, addr) == 0) {
    PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr cfg holds addr already, file=%s dev=%s addr=%s", path, cfg_no, addr);
    return 0;
  }
  if (!set_text(entry, item, addr)) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr serialize cfg failed, file=%s", path);
    return -3;
  }
  // The whole tree is printed again, so entries other than the changed one are carried over from
  // what was parsed.
  const vb::JsonText out(cJSON_Print(root.get()));
  if (!out) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr serialize cfg failed, file=%s", path);
    return -3;
  }
  if (write_file_data(path, out.get(), static_cast<int>(std::strlen(out.get()))) != 0) {
    PROTO_LOG(LOG_ERR, "dlt645 auto_addr write cfg failed, file=%s dev=%s addr=%s", path, cfg_no, addr);
    return -4;
  }
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr write cfg success, file=%s dev=%s addr=%s", path, cfg_no, addr);
  return 0;
}

int dlt645_channel_needs_auto_addr(const channel_t *chan) {
  if (chan == nullptr) return 0;
  for (std::size_t d = 0; d < chan->devs.size(); ++d)
    if (chan->devs[d]->dlt645_bus_addr_synced == 0) return 1;
  return 0;
}

int dlt645_try_auto_discover_addr(dlt645_hd_t *hd, channel_t *chan) {
  if (chan == nullptr) return 0;
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr start, channel=%s devs=%d", chan->channel,
            static_cast<int>(chan->devs.size()));
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    device_t *dev = chan->devs[d];
    // Each unsynced device gets its own probe. One that fails does not stop the rest, and since
    // the return value is 0 either way, a failure shows in the flag.
    if (dev->dlt645_bus_addr_synced == 0) discover_one(hd, chan, dev);
  }
  PROTO_LOG(LOG_NOTICE, "dlt645 auto_addr done, channel=%s", chan->channel);
  return 0;
}

namespace vb::meter {

std::mutex &dlt645_addr_mutex(const channel_t *chan) {
  static std::mutex map_mu;
  static std::map<const channel_t *, std::unique_ptr<std::mutex>> locks;  // never erased: channels live for the process
  std::lock_guard lk(map_mu);
  // map_mu guards the map alone. Each mutex sits on the heap behind its unique_ptr, so the
  // returned reference stays valid when other channels are added. Callers must pass the same
  // channel pointer for a device, or they would lock different mutexes.
  std::unique_ptr<std::mutex> &m = locks[chan];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

void dlt645_addr_copy(const device_t *dev, uint8_t out[6]) {
  // Cleared first, so a null device or a missing record yields an all-zero address, which
  // dlt645_reset_synced treats as unknown.
  std::memset(out, 0, 6);
  if (dev == nullptr) return;
  std::lock_guard lk(dlt645_addr_mutex(dev->chan_ptr));
  if (const dlt645_dev_attr *rec = record_of(dev)) std::memcpy(out, rec->bcd_addr, sizeof rec->bcd_addr);
}

void dlt645_reset_synced(channel_t *chan) {
  if (chan == nullptr) return;
  for (std::size_t d = 0; d < chan->devs.size(); ++d) {
    device_t *dev = chan->devs[d];
    uint8_t addr[6];
    // Works on a copy: the lock is taken and released inside the call and is not held while the
    // flag is set.
    dlt645_addr_copy(dev, addr);
    dev->dlt645_bus_addr_synced = all_zero(addr) ? 0 : 1;
  }
}

}  // namespace vb::meter
