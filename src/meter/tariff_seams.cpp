#include "meter/tariff_seams.h"

#include <atomic>

#include "platform/log.h"

namespace {

#define VB_SAY_ONCE(what) VB_NOT_BUILT_ONCE(PROTO_LOG, what)

int ovra2_status(const mqtt_ovra2_var_t *) {
  VB_SAY_ONCE("cloud client state");
  return OVRA2_CONNECTING;
}
const char *topic_sn(const mqtt_ovra2_var_t *) {
  VB_SAY_ONCE("cloud client serial");
  return "";
}
int publish(mqtt_ovra2_var_t *, const char *, const char *, int) {
  VB_SAY_ONCE("cloud publish");
  return -1;
}

}  // namespace

namespace vb::meter {

tariff_seams_t default_tariff_seams() { return {ovra2_status, topic_sn, publish}; }

tariff_seams_t &tariff_seams() {
  static tariff_seams_t s = default_tariff_seams();
  return s;
}

}  // namespace vb::meter
