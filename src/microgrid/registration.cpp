#include "microgrid/registration.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "logs/business_log.h"
#include "microgrid/iterators.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "tagdb/tag.h"

namespace microgrid {

namespace {

constexpr const char *kObj = "ini";

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The whole file, or false when it cannot be read or is larger than the
// limit (the reason logged).
bool read_bounded(const std::string &path, std::string *out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    EMS_LOG(LOG_ERR, "dev_group_cfg %s: cannot open: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EMS_LOG(LOG_ERR, "dev_group_cfg %s: cannot read: %s", path.c_str(), std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    if (static_cast<long>(out->size()) > kDevGroupCfgMaxBytes) {
      EMS_LOG(LOG_ERR, "dev_group_cfg %s: larger than %ld bytes, not read", path.c_str(), kDevGroupCfgMaxBytes);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

const char *string_of(const cJSON *obj, const char *key) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Copies src into a device-number buffer, cut to kDevNoMax characters.
void copy_no(char (&dst)[kDevNoMax + 1], const char *src) { std::snprintf(dst, sizeof dst, "%s", src); }

// The cabinet identity from the group's first device object.
void decide_identity(cabinet_inside_t *cab, const cJSON *dev) {
  const char *mp = string_of(dev, "mp");
  const char *mpd = string_of(dev, "mpd");
  if (mp != nullptr && mpd != nullptr) {
    copy_no(cab->no, mp);
    BUSINESS_LOG(5, INIT_ID_0001, kObj, "[微网初始化]: 交流耦合/直流耦合 (主从柜) 注册%s cab no: %s", mpd, cab->no);
  } else {
    copy_no(cab->no, "equity");
    BUSINESS_LOG(5, INIT_ID_0001, kObj, "[微网初始化]: 直流耦合，(对等柜) 注册%s cab no: %s", "单柜", cab->no);
  }
}

// The next free entry of a list, or null when it holds kDevListMax.
template <class List>
auto *next_entry(List &list) {
  return list.num < kDevListMax ? &list.dev[list.num] : nullptr;
}

// Appends a cabinet device numbered no to list; false when the list is full.
template <class List>
bool append(List &list, const char *no, const cabinet_inside_t *cab, const char *what) {
  auto *e = next_entry(list);
  if (e == nullptr) return false;
  copy_no(e->no, no);
  BUSINESS_LOG(5, INIT_ID_0001, kObj, "[微网初始化]: Cab %s %s设备注册 [%d]:%s", cab->no, what, list.num, e->no);
  ++list.num;
  return true;
}

void register_device(cabinet_inside_t *cab, const cJSON *dev) {
  const char *no = string_of(dev, "no");
  const char *type = string_of(dev, "type");
  if (no == nullptr || type == nullptr) return;
  const char *mp = string_of(dev, "mp");
  char number[kDevNoMax + 1];
  if (mp != nullptr)
    std::snprintf(number, sizeof number, "%s.%s", mp, no);
  else
    copy_no(number, no);

  if (std::strcmp(type, "PCS") == 0) {
    append(cab->pcs, number, cab, "PCS");
  } else if (std::strcmp(type, "BMS") == 0) {
    append(cab->bms, number, cab, "BMS");
  } else if (std::strcmp(type, "MPPT") == 0) {
    append(cab->mppt, number, cab, "MPPT");
  } else if (std::strcmp(type, "METER") == 0) {
    const char *sub = string_of(dev, "subtype");
    if (sub == nullptr) return;
    if (std::strcmp(sub, "MPPT") == 0) {
      if (!append(cab->meter_mppt, number, cab, "MPPT表"))
        EMS_LOG(LOG_ERR, "created mppt device error, num=%d", cab->meter_mppt.num);
    } else if (std::strcmp(sub, "PCS") == 0) {
      if (!append(cab->meter_pcs, number, cab, "PCS表"))
        EMS_LOG(LOG_ERR, "created meter_pcs error, num=%d", cab->meter_pcs.num);
    }
  }
}

// A site list of the tag database's devices.
struct site_kind_t {
  const char *cls;
  const char *child;  // null: any child type
  const char *list_name;
  const char *message;
};

constexpr site_kind_t kSiteKinds[] = {
    {"METER", "GRID", "meter_grid", "[微网初始化]: 关口表设备注册 %s: type:%s"},
    {"METER", "TRAS_LV", "meter_grid_lv", "[微网初始化]: 低压侧表设备注册 %s: type:%s"},
    {"METER", "PV", "meter_pv", "[微网初始化]: PV设备注册 %s: type:%s"},
    {"METER", "LOAD", "meter_load", "[微网初始化]: 负载表设备注册 %s: type:%s"},
    {"METER", "DG", "meter_dg", "[微网初始化]: 柴发表设备注册 %s: type:%s"},
    {"PV", nullptr, "pv", "[微网初始化]: PV表设备注册 %s: type:%s"},
};

// Appends a site device to list (a full list logs and keeps its entries).
template <class List>
void register_into(List &list, const site_kind_t &kind, const device_t *dev) {
  auto *e = next_entry(list);
  if (e == nullptr) {
    EMS_LOG(LOG_ERR, "created %s device[%s] error, num=%d", kind.list_name, dev->no, list.num);
    return;
  }
  copy_no(e->no, dev->no);
  ++list.num;
  BUSINESS_LOG(5, DC_ID_0001, kObj, kind.message, dev->no, dev->dev_type);
}

void register_site_device(const device_t *dev) {
  if (dev->dev_type == nullptr) return;
  dev_info_all_t &all = dev_info_all;
  for (std::size_t k = 0; k < std::size(kSiteKinds); ++k) {
    const site_kind_t &kind = kSiteKinds[k];
    if (std::strcmp(dev->dev_type, kind.cls) != 0) continue;
    if (kind.child != nullptr && (dev->dev_child_type == nullptr || std::strcmp(dev->dev_child_type, kind.child) != 0))
      continue;
    switch (k) {
      case 0:
        return register_into(all.meter_grid, kind, dev);
      case 1:
        return register_into(all.meter_grid_lv, kind, dev);
      case 2:
        return register_into(all.meter_pv, kind, dev);
      case 3:
        return register_into(all.meter_load, kind, dev);
      case 4:
        microgrid_cfg.en_dg_meter = 1;
        return register_into(all.meter_dg, kind, dev);
      default:
        return register_into(all.pv, kind, dev);
    }
  }
}

void register_site_devices(vantor_bridge_t *var) {
  if (var == nullptr) return;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    const channel_t *chan = var->channels[c];
    EMS_LOG(LOG_DEBUG, "channel:%s", chan->channel);
    for (std::size_t d = 0; d < chan->devs.size(); ++d) register_site_device(chan->devs[d]);
  }
}

// Makes count zero-filled cabinet records (0 to 16).
void create_cabinets(Cabinet_t *cabinets, int count) {
  cabinets->num = count;
  for (int i = 0; i < count; ++i)
    if (cabinets->cabinet_inside[i] == nullptr) cabinets->cabinet_inside[i] = new cabinet_inside_t();
}

float reciprocal(int count) { return count > 0 ? 1.0f / static_cast<float>(count) : 0.0f; }

int site_mode() { return get_cabinet_info()->mode_microgrid; }

cabinet_inside_t *cabinet(int i) { return dev_info_all.cabinet_info.cabinet_inside[i]; }
int cabinet_count() { return dev_info_all.cabinet_info.num; }

}  // namespace

namespace detail {

cJSON *load_dev_group_cfg(const std::string &path) {
  std::string text;
  if (!read_bounded(path, &text)) return nullptr;
  const char *end = nullptr;
  cJSON *root = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
  if (root == nullptr) {
    const std::size_t at = end != nullptr ? static_cast<std::size_t>(end - text.data()) : 0;
    EMS_LOG(LOG_ERR, "Error before: %.32s", at < text.size() ? text.c_str() + at : "");
  }
  return root;
}

int group_count(const cJSON *root) {
  if (!cJSON_IsArray(root)) {
    EMS_LOG(LOG_ERR, "Root is not an array");
    return 0;
  }
  const int n = cJSON_GetArraySize(root);
  return n < kCabinetMax ? n : kCabinetMax;
}

void register_groups(const cJSON *root) {
  if (!cJSON_IsArray(root)) {
    EMS_LOG(LOG_ERR, "Root is not an array");
    BUSINESS_LOG(5, INIT_ID_0001, kObj, "[微网初始化]: 设备分组配置文件格式错误!!!");
    return;
  }
  int g = 0;
  const cJSON *group = nullptr;
  cJSON_ArrayForEach(group, root) {
    const int index = g++;
    if (index >= kCabinetMax) {
      BUSINESS_LOG(5, INIT_ID_0001, kObj, "[微网初始化]: 注册设备数量超限!!!");
      continue;
    }
    // Only the records made for this file are filled.
    if (index >= cabinet_count() || cabinet(index) == nullptr) continue;
    cabinet_inside_t *cab = cabinet(index);
    const cJSON *devices = cJSON_GetObjectItemCaseSensitive(group, "devices");
    if (!cJSON_IsArray(devices)) continue;
    bool decided = false;
    const cJSON *dev = nullptr;
    cJSON_ArrayForEach(dev, devices) {
      if (!decided) {
        decide_identity(cab, dev);
        decided = true;
      }
      register_device(cab, dev);
    }
  }
  if (site_mode() == MODE_MICROGRID_AC) {
    // An AC cabinet read through its own tags counts as one PCS and one BMS.
    for (int i = 0; i < cabinet_count(); ++i) {
      cabinet_inside_t *cab = cabinet(i);
      if (cab != nullptr && cab->pcs.num == 0 && cab->bms.num == 0) {
        cab->pcs.num = 1;
        cab->bms.num = 1;
      }
    }
  }
}

}  // namespace detail

int dev_group_cfg_get_cab_num(const char *json_string) {
  if (json_string == nullptr) return 0;
  json_ptr root(detail::load_dev_group_cfg(json_string), cJSON_Delete);
  return root ? detail::group_count(root.get()) : 0;
}

void cab_dev_regist(const char *json_string) {
  if (json_string == nullptr) return;
  json_ptr root(detail::load_dev_group_cfg(json_string), cJSON_Delete);
  if (root) detail::register_groups(root.get());
}

int microgrid_load_device_info(vantor_bridge_t *var, Cabinet_t *cabinet_info) {
  EMS_LOG(LOG_NOTICE, "ec_load_device_info load start...");
  // One read serves the count and the registration, so both see the same
  // file even when it is rewritten meanwhile.
  json_ptr root(detail::load_dev_group_cfg(vb_path(kDevGroupCfgPath)), cJSON_Delete);
  create_cabinets(cabinet_info, root ? detail::group_count(root.get()) : 0);

  BUSINESS_LOG(5, DC_ID_0001, kObj, "[微网初始化]: 柜外设备信息注册...");
  register_site_devices(var);

  BUSINESS_LOG(5, DC_ID_0001, kObj, "[微网初始化]: 柜内设备信息注册...");
  if (root) detail::register_groups(root.get());

  microgrid_scale_init();
  microgrid_print_device_info();
  return 0;
}

void microgrid_scale_init() {
  int total_pcs = 0, total_mppt = 0;
  for (int i = 0; i < cabinet_count(); ++i) {
    total_pcs += cabinet(i)->pcs.num;
    total_mppt += cabinet(i)->mppt.num;
  }
  microgrid_ctrl.mpptnum = total_mppt;
  const float pcs_scale = reciprocal(total_pcs);
  const int pv_num = dev_info_all.pv.num;
  const float pv_scale = reciprocal(pv_num);
  const float mppt_scale = reciprocal(total_mppt);
  EMS_LOG(LOG_ERR, "toatal pcs_num:%d df_pcs_scale:%f, pv_num:%d df_pv_scale:%f df_mppt_scale:%f", total_pcs,
          static_cast<double>(pcs_scale), pv_num, static_cast<double>(pv_scale), static_cast<double>(mppt_scale));

  const int64_t now = static_cast<int64_t>(vb::clock().mono_ms());
  for (int i = 0; i < cabinet_count(); ++i) {
    cabinet_inside_t *cab = cabinet(i);
    cab->cab_data.singleVmaxtime = now;
    cab->cab_data.singleVmintime = now;
    float sum = 0.0f;
    for (int p = 0; p < cab->pcs.num; ++p) {
      cab->pcs.dev[p].info.pcs_cfg.scale = pcs_scale;
      sum += pcs_scale;
    }
    cab->cab_cfg.scale = sum;
    const float per_mppt = reciprocal(cab->mppt.num);
    for (int m = 0; m < cab->mppt.num; ++m) cab->mppt.dev[m].info.mppt_cfg.scale = per_mppt;
  }
  for (int v = 0; v < pv_num; ++v) dev_info_all.pv.dev[v].info.pv_cfg.scale = pv_scale;
}

void microgrid_print_device_info() {
  const dev_info_all_t &all = dev_info_all;
  for (int i = 0; i < all.meter_grid.num; ++i)
    BUSINESS_LOG(5, INIT_ID_0001, kObj, "~~ meter_grid[%d] no:%s", i, all.meter_grid.dev[i].no);
  for (int i = 0; i < all.meter_load.num; ++i)
    BUSINESS_LOG(5, INIT_ID_0001, kObj, "~~ meter_load[%d] no:%s", i, all.meter_load.dev[i].no);

  const int mode = site_mode();
  if (mode == MODE_MICROGRID_DC) {
    EMS_LOG(LOG_ERR, "dc...");
    for (int c = 0; c < cabinet_count(); ++c) {
      const cabinet_inside_t *cab = cabinet(c);
      for (int i = 0; i < cab->meter_mppt.num; ++i)
        BUSINESS_LOG(5, INIT_ID_0001, kObj, "dc cabinet[%d] cabinet:%s, meter_mppt[%d] no:%s", c, cab->no, i,
                     cab->meter_mppt.dev[i].no);
      for (int i = 0; i < cab->mppt.num; ++i)
        BUSINESS_LOG(5, INIT_ID_0001, kObj, "dc cabinet[%d] cabinet:%s, mppt[%d] no:%s scale:%f", c, cab->no, i,
                     cab->mppt.dev[i].no, cab->mppt.dev[i].info.mppt_cfg.scale.load());
    }
  } else if (mode == MODE_MICROGRID_AC) {
    EMS_LOG(LOG_ERR, "ac...");
    for (int i = 0; i < all.meter_pv.num; ++i)
      BUSINESS_LOG(5, INIT_ID_0001, kObj, "ac meter_pv[%d] no:%s", i, all.meter_pv.dev[i].no);
    for (int i = 0; i < all.pv.num; ++i)
      BUSINESS_LOG(5, INIT_ID_0001, kObj, "ac pv[%d] no:%s scale:%f", i, all.pv.dev[i].no,
                   all.pv.dev[i].info.pv_cfg.scale.load());
  }

  for (int c = 0; c < cabinet_count(); ++c) {
    const cabinet_inside_t *cab = cabinet(c);
    for (int i = 0; i < cab->meter_pcs.num; ++i)
      BUSINESS_LOG(5, INIT_ID_0001, kObj, "~~ cabinet[%d] cabinet:%s, meter_pcs[%d] no:%s", c, cab->no, i,
                   cab->meter_pcs.dev[i].no);
    for (int i = 0; i < cab->pcs.num; ++i)
      BUSINESS_LOG(5, INIT_ID_0001, kObj, "~~ cabinet[%d] cabinet:%s, pcs[%d] no:%s scale:%f", c, cab->no, i,
                   cab->pcs.dev[i].no, cab->pcs.dev[i].info.pcs_cfg.scale.load());
    for (int i = 0; i < cab->bms.num; ++i)
      BUSINESS_LOG(5, INIT_ID_0001, kObj, "~~ cabinet[%d] cabinet:%s, bms[%d] no:%s", c, cab->no, i,
                   cab->bms.dev[i].no);
    BUSINESS_LOG(5, INIT_ID_0001, kObj, "cabinet[%d] cabinet:%s, scale:%f", c, cab->no, cab->cab_cfg.scale.load());
  }
}

namespace {

// The cabinet's configured limits from the site limits and its scale.
}  // namespace

void ac_cab_scale_calculate() {
  if (get_cabinet_info()->ctrl_mode == 0) return;
  int total = 0;
  for (int i = 0; i < cabinet_count(); ++i) total += cabinet(i)->cab_cfg.capacity;
  EMS_LOG(LOG_INFO, "total capacity: %d", total);
  if (total == 0) {
    EMS_LOG(LOG_ERR, "total capacity 0: cabinet scales kept");
    return;
  }
  for (int i = 0; i < cabinet_count(); ++i) {
    cabinet_inside_t *cab = cabinet(i);
    cab->cab_cfg.scale = static_cast<double>(cab->cab_cfg.capacity) / total;
    EMS_LOG(LOG_INFO, "cabinet no: %s scale: %lf", cab->no, cab->cab_cfg.scale.load());
  }
  for (int i = 0; i < cabinet_count(); ++i) traverse_cab_scale_flush_callback(cabinet(i));
}

void dev_cfg_flush() {
  for (int i = 0; i < cabinet_count(); ++i) traverse_dev_cfg_callback(cabinet(i));
}

}  // namespace microgrid
