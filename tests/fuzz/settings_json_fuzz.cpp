// The settings readers on arbitrary text: cabinet settings, EMS user
// configuration, the time-of-use declarations and both dated-plan lists.
// No crash, no leak, no undefined behaviour, whatever the file holds.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/json.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "settings/plan.h"
#include "settings/process.h"
#include "settings/usercfg.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The readers echo what they read; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  pcs_ctrl_var_set_defaults(get_pcs_ctrl_var());
  brelox_loglevel_set(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *t = text.c_str();

  cabinet_info_tm cab;
  cabinet_info_set_builtin(&cab);
  paser_cabinet_info_file(&cab, t);

  paser_TOU_info(&g_usercfg_variant, t);
  paser_cfg_file(&g_usercfg_variant, t);

  if (cJSON *list = cJSON_Parse(t)) {
    parse_all_plan(list);
    parse_all_TOU_plan(list);
    cJSON_Delete(list);
  }
  return 0;
}
