// Commands that go to every PCS or every BMS of the tag database, the merge
// of device configurations class by class, and the trip pulse.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "adapter/pe.h"
#include "ems/group_commands.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Runs f on the number of every device of class cls: channels in order,
// then the devices of each channel in order. The device lists do not change
// after start-up, so no lock is taken.
template <class F>
void for_each_device_of_class(const char *cls, F f) {
  vantor_bridge_t *var = get_vantor_bridge_var();
  if (var == nullptr) return;
  for (std::size_t c = 0; c < var->channels.size(); ++c) {
    const channel_t *chan = var->channels[c];
    if (chan == nullptr) continue;
    for (std::size_t d = 0; d < chan->devs.size(); ++d) {
      const device_t *dev = chan->devs[d];
      if (dev != nullptr && dev->dev_type != nullptr && std::strcmp(dev->dev_type, cls) == 0) f(dev->no);
    }
  }
}

// The allowed power factors: 0.85 to 1 either way. The bounds are compared
// in double precision so that the single-precision 0.85 written back passes.
bool clamp_power_factor(double f, float *clamped) {
  if (f > 0 && f < 0.85) {
    EMS_LOG(LOG_WARNING, "invail power factor, factor:%f, set to 0.85", f);
    *clamped = 0.85f;
  } else if (f > 1) {
    EMS_LOG(LOG_WARNING, "invail power factor, factor:%f, set to 1.0", f);
    *clamped = 1.0f;
  } else if (f < -1) {
    EMS_LOG(LOG_WARNING, "invail power factor, factor:%f, set to -1.0", f);
    *clamped = -1.0f;
  } else if (f > -0.85 && f < 0) {
    EMS_LOG(LOG_WARNING, "invail power factor, factor:%f, set to -0.85", f);
    *clamped = -0.85f;
  } else {
    return false;
  }
  return true;
}

const char *type_text(const cJSON *entry) { return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(entry, "type")); }

}  // namespace

// ---- commands to all PCS and BMS ------------------------------------------------------------

std::vector<std::string> devices_of_class(const char *cls) {
  std::vector<std::string> out;
  for_each_device_of_class(cls, [&out](const char *no) { out.emplace_back(no); });
  return out;
}

void set_total_bms_connect(int connect) {
  for_each_device_of_class("BMS", [connect](const char *no) {
    if (const int rc = pe_set_value(no, "set_connect", connect); rc != 0)
      EMS_LOG(LOG_ERR, "BMS set connect fail, dev:%s ret:%d", no, rc);
  });
}

void set_total_pcs_repower_comp(int on) {
  if (on != 0 && on != 1) return;
  for_each_device_of_class("PCS", [on](const char *no) {
    if (const int rc = pe_set_value(no, "set_repower_comp", on); rc != 0)
      EMS_LOG(LOG_ERR, "PCS set power repower compensation  fail, dev:%s ret:%d", no, rc);
  });
}

void set_total_pcs_power_factor(float factor) {
  float clamped = 0;
  if (clamp_power_factor(factor, &clamped)) {
    // The write comes back here through the tag's callback, in the band.
    dev_set_dev_tag_float("EMS", "SetPowerFactor", clamped);
    return;
  }
  for_each_device_of_class("PCS", [factor](const char *no) {
    if (const int rc = pe_set_value(no, "set_powerfactor", factor); rc != 0)
      EMS_LOG(LOG_ERR, "PCS set power factor fail, dev:%s ret:%d", no, rc);
  });
}

void set_total_pcs_fault_reset(int val) {
  if (val != 1) return;
  for_each_device_of_class("PCS", [](const char *no) {
    if (pe_set_fault_rst(no, 1) != 0) EMS_LOG(LOG_ERR, "PCS set fault reset fail, dev:%s", no);
  });
}

// ---- device configurations ------------------------------------------------------------------

int dev_cfg_merge(cJSON *dst, cJSON *src, int include_cells) {
  cJSON *dst_class = cJSON_GetObjectItemCaseSensitive(dst, "dev_class");
  cJSON *src_class = cJSON_GetObjectItemCaseSensitive(src, "dev_class");
  // A destination without classes yet (an empty configuration) gets an
  // empty list to take them.
  if (dst_class == nullptr && cJSON_IsObject(dst) && src_class != nullptr)
    dst_class = cJSON_AddArrayToObject(dst, "dev_class");
  const int n = cJSON_GetArraySize(src_class);
  for (int i = 0; i < n; ++i) {
    cJSON *entry = cJSON_GetArrayItem(src_class, i);
    if (entry == nullptr) return -1;
    const char *type = type_text(entry);
    cJSON *devs = cJSON_GetObjectItemCaseSensitive(entry, "devs");
    if (type == nullptr || devs == nullptr) return -2;
    if (!include_cells && std::strcmp(type, "CELL") == 0) continue;
    dev_class_apend(dst_class, type, devs);
  }
  return 0;
}

int dev_class_apend(cJSON *dst_dev_class, const char *dev_class, cJSON *devs) {
  if (dst_dev_class == nullptr || dev_class == nullptr) return -1;
  cJSON *target = nullptr;
  bool matched = false;
  const int n = cJSON_GetArraySize(dst_dev_class);
  for (int i = 0; i < n && !matched; ++i) {
    cJSON *entry = cJSON_GetArrayItem(dst_dev_class, i);
    if (entry == nullptr) return -1;
    const char *type = type_text(entry);
    if (type == nullptr) return -2;
    if (std::strcmp(type, dev_class) == 0) {
      matched = true;
      target = cJSON_GetObjectItemCaseSensitive(entry, "devs");
    }
  }
  if (target == nullptr) {
    cJSON *entry = cJSON_CreateObject();
    if (entry == nullptr) return -1;
    cJSON_AddStringToObject(entry, "type", dev_class);
    target = cJSON_AddArrayToObject(entry, "devs");
    cJSON_AddItemToArray(dst_dev_class, entry);
    if (target == nullptr) return -1;
  }
  while (cJSON *dev = cJSON_DetachItemFromArray(devs, 0)) cJSON_AddItemToArray(target, dev);
  return 0;
}

// ---- the trip pulse -------------------------------------------------------------------------

namespace {
std::atomic<bool> trip_thread_fails{false};
}  // namespace

void trip_thread_fails_for_test(bool fail) { trip_thread_fails = fail; }

void do_trip(void) {
  try {
    if (trip_thread_fails.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([] {
      pthread_setname_np(pthread_self(), "trip_task");
      trip_task("EMS");
    }).detach();
  } catch (const std::system_error &e) {
    // A trip is never lost: without a thread the pulse is made here.
    EMS_LOG(LOG_ERR, "trip_task thread not started (%s): the trip pulse runs on the caller", e.what());
    trip_task("EMS");
  }
}

int trip_task(const char *dev_no) {
  const char *dev = dev_no != nullptr ? dev_no : "EMS";
  EMS_LOG(LOG_WARNING, "trip!!!!!");
  dev_set_dev_tag_int(dev, "Trip", 1);
  vb::sleep_ms(900);
  vb::sleep_ms(200);
  dev_set_dev_tag_int(dev, "Trip", 0);
  return 0;
}
