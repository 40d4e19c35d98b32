#include "group/member_sums.h"

#include <string>

#include "logs/business_log.h"
#include "settings/lc_list.h"
#include "tagdb/short_interface.h"

namespace {

// Powers within this band of 0 count as idle.
constexpr double kIdleBand = 0.2;

constexpr int kChDischIdle = 0;
constexpr int kChDischCharge = 1;
constexpr int kChDischDischarge = 2;

// The phase functions of a PCS and the tags they are copied to.
struct phase_row {
  const char *function;
  const char *tag;
};
constexpr phase_row kPhases[] = {
    {"get_power_A", "PhaseAPower"},
    {"get_power_B", "PhaseBPower"},
    {"get_power_C", "PhaseCPower"},
};

// Copies the phase powers of the PCS pcs (0 for a phase whose read fails,
// or for every phase when pcs is null) into the tags of device dev.
void copy_phase_power(const char *pcs, const char *dev) {
  for (const phase_row &p : kPhases) {
    double value = 0;
    if (pcs == nullptr || dev_get_function_double(pcs, p.function, &value) != 0) value = 0;
    dev_set_dev_tag_float(dev, p.tag, value);
  }
}

}  // namespace

int set_ChDischStatus(const char *dev) {
  if (dev == nullptr) return 0;
  double p = dev_get_dev_tag_float(dev, "ActivePower");
  if (p > -kIdleBand && p < kIdleBand) p = 0;
  int status = kChDischIdle;
  // The business log writes a line only when the text for the device changed.
  if (p < 0) {
    status = kChDischCharge;
    BUSINESS_LOG(5, MS_ID_0003, dev, "[主从]%s:充放电状态改变->充电", dev);
  } else if (p > 0) {
    status = kChDischDischarge;
    BUSINESS_LOG(5, MS_ID_0003, dev, "[主从]%s:充放电状态改变->放电", dev);
  } else {
    BUSINESS_LOG(5, MS_ID_0003, dev, "[主从]%s:充放电状态改变->静置", dev);
  }
  dev_set_dev_tag_int(dev, "ChDischStatus", status);
  return 0;
}

int update_phase_power(int ctrl_mode) {
  if (ctrl_mode != 1) {
    copy_phase_power("PCS", "EMS");
    return 0;
  }
  for (const lc_it &m : vb::lc_list_snapshot()) {
    if (m.type != eLC_TYPE_VLC) continue;
    const std::string pcs = std::string(m.no) + ".PCS";
    const bool online = dev_get_dev_tag_int(pcs.c_str(), "Online") == 1;
    copy_phase_power(online ? pcs.c_str() : nullptr, m.no);
  }
  return 0;
}
