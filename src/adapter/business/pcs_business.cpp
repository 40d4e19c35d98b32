/*
 * Picks one handler from a built-in table by the name in a config file and forwards the on/off and
 * connect commands to it. The selection is a single process-wide pointer: pcs_business_init sets
 * or clears it, and until it has succeeded every command returns -1.
 */
#include "adapter/business/pcs_business.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/json.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/utils.h"

namespace {

constexpr const char *kConfigFile = "/app/config/custom_pcs_bus_cfg.json";

int def_init(pcs_business_adapter *, void *) { return 0; }
int def_set_onoff(pcs_business_adapter *h, int onoff) {
  BUSINESS_LOG(5, PCS_BUS_ID_0001, nullptr, "PCS业务[%s]设置开关机:%d", h->name, onoff);
  return 0;
}
int def_set_connect(pcs_business_adapter *h, int connect) {
  BUSINESS_LOG(5, PCS_BUS_ID_0002, nullptr, "PCS业务[%s]设置并离网:%d", h->name, connect);
  return 0;
}

pcs_business_adapter def_pcs_adp = {"def", def_init, def_set_onoff, def_set_connect};
// The names a config file can select; a new handler must be listed here to be found.
pcs_business_adapter *const all_adp[] = {&def_pcs_adp};

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees what
// was written before it was published.
std::atomic<pcs_business_adapter *> p_cur_business{nullptr};

// The configured name: the file's "name" when the file reads, parses as
// plain JSON (comments make it unparsable) and holds it as a text; else
// "def". A "name" of another type is ignored with a line in the log.
std::string configured_name() {
  std::string name = "def";
  const std::string path = vb_path(kConfigFile);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(path.c_str()), &std::free);
  if (!text) return name;
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) {
    EMS_LOG(LOG_WARNING, "%s is not JSON, PCS business handler %s used", kConfigFile, name.c_str());
    return name;
  }
  // The key is case-sensitive: "Name" counts as absent and leaves "def" without a warning.
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), "name");
  if (cJSON_IsString(item) && item->valuestring != nullptr)
    name = item->valuestring;
  else if (item != nullptr)
    EMS_LOG(LOG_WARNING, "%s: \"name\" is not a text, PCS business handler %s used", kConfigFile, name.c_str());
  return name;
}

}  // namespace

int pcs_business_init(void) {
  const std::string name = configured_name();
  for (pcs_business_adapter *h : all_adp) {
    if (name == h->name) {
      p_cur_business.store(h, std::memory_order_release);
      BUSINESS_LOG(5, PCS_BUS_ID_0003, nullptr, "PCS业务[%s]初始化成功", name.c_str());
      return 0;
    }
  }
  // Clears an earlier selection too, so a failed second call does not leave the old handler
  // active.
  p_cur_business.store(nullptr, std::memory_order_release);
  BUSINESS_LOG(5, PCS_BUS_ID_0003, nullptr, "PCS业务[%s]初始化失败", name.c_str());
  return -1;
}

int pcs_business_initset_onoff(int onoff) {
  // Loaded once into a local, so a concurrent reset cannot turn the pointer null between the test
  // and the call.
  pcs_business_adapter *h = p_cur_business.load(std::memory_order_acquire);
  return h == nullptr ? -1 : h->set_onoff(h, onoff);
}

int pcs_business_init_set_connect(int connect) {
  pcs_business_adapter *h = p_cur_business.load(std::memory_order_acquire);
  return h == nullptr ? -1 : h->set_connect(h, connect);
}

void pcs_business_reset_for_test(void) { p_cur_business.store(nullptr, std::memory_order_release); }
