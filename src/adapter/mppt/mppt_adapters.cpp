// The MPPT chargers: an absolute set-point, two set-points given as a
// percentage, and a four-input charger whose power is the sum of its
// inputs. Every operation they do not provide is the common adapter's.
#include <cmath>
#include <string>

#include "adapter/adapter_function.h"
#include "adapter/descriptors.h"
#include "platform/log.h"
#include "tagdb/short_interface.h"

namespace {

// A reading this close to 0 gives no percentage.
constexpr double kNoPower = 0.001;

const char *const absolute_names[] = {"absolute", nullptr};
const char *const percentage_abs_names[] = {"percentage_abs", nullptr};
const char *const percentage_relative_names[] = {"percentage_relative", nullptr};
const char *const ytsn_names[] = {"mppt_ytsn", nullptr};

int absolute_mppt_init(pe_class *, void *) { return 0; }
int absolute_mppt_set_power(pe_class *pe, double power) { return adapter_function_set(pe, "set_power", power); }
int absolute_mppt_get_power(pe_class *pe, double *power) { return adapter_function_get_double(pe, "get_power", power); }

// The devices whose percentage base reads 0 at the moment: the line that
// says so is written when a device enters that state, not at every call.
vb::KeyedEpisodes &zero_base() {
  static vb::KeyedEpisodes z;
  return z;
}

int percentage_init(pe_class *, void *) { return 0; }

// The set-point as a percentage of the charger's present output: the
// named value "OutPowerSet" receives P / B x 100. A base of 0 (no sun)
// gives no percentage: nothing is written and the charger keeps its last
// set-point.
int percentage_set_power(pe_class *pe, double power) {
  double base = 0;
  if (adapter_function_get_double(pe, "get_power", &base) != 0) return -1;
  if (std::fabs(base) < kNoPower) {
    if (zero_base().begin(pe->no))
      EMS_LOG(LOG_NOTICE, "%s power base is 0, set-point %f not sent, the last one stays", pe->no, power);
    return 0;
  }
  zero_base().end(pe->no);
  pe_set_value(pe->no, "OutPowerSet", power / base * 100.0);  // a failure is logged by the facade
  return 0;
}

int percentage_get_power(pe_class *pe, double *power) {
  return adapter_function_get_double_or_zero(pe, "get_power", power);
}

int percentage_relative_mppt_init(pe_class *, void *) { return 0; }

// The set-point moves the present percentage S (the template's "set_power"
// read back) by the ratio of the requested power P to the present output
// G: S x P / G, kept within 0..100. Without a measurable output the ratio
// says nothing: a request for no power closes the charger (0), any other
// request opens it fully (100), so that a charger held at 0 can start
// again; the next call scales it down once it produces.
int percentage_relative_mppt_set_power(pe_class *pe, double power) {
  double output = 0;
  if (adapter_function_get_double(pe, "get_power", &output) != 0) return -1;
  double present = 0;
  if (adapter_function_get_double(pe, "set_power", &present) != 0) return -1;
  double percent;
  if (output > kNoPower)
    percent = present * power / output;
  else
    percent = power > kNoPower ? 100.0 : 0.0;
  if (!(percent > 0.0)) percent = 0.0;  // NaN too
  if (percent > 100.0) percent = 100.0;
  return adapter_function_set(pe, "set_power", percent);
}

int percentage_relative_mppt_get_power(pe_class *pe, double *power) {
  return adapter_function_get_double(pe, "get_power", power);
}

int ytsn_mppt_init(pe_class *, void *) { return 0; }

// The sum of the four inputs; a missing input counts 0.
int ytsn_mppt_get_power(pe_class *pe, double *power) {
  double sum = 0.0;
  for (const char *input : {"InputPower1", "InputPower2", "InputPower3", "InputPower4"})
    sum += dev_get_dev_tag_float(pe->no, input);
  if (power != nullptr) *power = sum;
  return 0;
}

}  // namespace

const pe_adapter absolute_mppt_adp = {.compatible = absolute_names,
                                      .init = absolute_mppt_init,
                                      .set_power = absolute_mppt_set_power,
                                      .get_power = absolute_mppt_get_power};
const pe_adapter percentage_abs_mppt_adp = {.compatible = percentage_abs_names,
                                            .init = percentage_init,
                                            .set_power = percentage_set_power,
                                            .get_power = percentage_get_power};
const pe_adapter percentage_relative_mppt_adp = {.compatible = percentage_relative_names,
                                                 .init = percentage_relative_mppt_init,
                                                 .set_power = percentage_relative_mppt_set_power,
                                                 .get_power = percentage_relative_mppt_get_power};
const pe_adapter ytsn_mppt_adp = {.compatible = ytsn_names, .init = ytsn_mppt_init, .get_power = ytsn_mppt_get_power};
