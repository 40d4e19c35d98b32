// The fifteen vendor PCS adapters: one member record each, read by the
// shared operations of pcs_member.h, and the rules of the few models that
// are more than tag names and command words.
#include <optional>

#include "adapter/descriptors.h"
#include "adapter/pcs/pcs_member.h"
#include "platform/log.h"

namespace vb::adapter::pcs {
namespace {

// ---- command words and register values ---------------------------------------------------

constexpr int kWordOff = 0x00FF;  // gsstes, nengfeng
constexpr int kWordOn = 0xFF00;
constexpr int kRtcOff = 0x5555;  // huazhi ("RTC")
constexpr int kRtcOn = 0xAAAA;
constexpr int kFeiltonStop = 0x535450;   // "STP"
constexpr int kFeiltonStart = 0x52554E;  // "RUN"
constexpr int kFeiltonPhaseMode = 512;   // "SetPwrMode": per-phase set-points

namespace yingbo_grid {
enum grid_onff { GRID_OFF = 0, GRID_ON = 1 };
}
namespace xinhuasan_grid {
enum grid_onff { GRID_ON = 0, GRID_OFF = 1 };
}
// The inovance "RunStatu".
enum inovance_onoff { stopped = 0, waited = 1, dischg = 2, chg = 3, zero_run = 4 };

// ---- shared pieces of the tables -------------------------------------------------------------

// "setConnect" 0 connected, anything else off-grid. The register is reported
// in the facade's sense (1 connected), as the commands write it.
constexpr command_set set_connect_inverted = {put("setConnect", 0), put("setConnect", 1), put("setConnect", 1)};
constexpr state_read set_connect_inverted_read = off_on("setConnect", 1, 0);


constexpr tag_list phase_power_tags = {{"ASplitPhaseActPowSet", "BSplitPhaseActPowSet", "CSplitPhaseActPowSet"}};
constexpr tag_list phase_repower_tags = {{"ASplitPhaseReactPowSet", "BSplitPhaseReactPowSet", "CSplitPhaseReactPowSet"}};
constexpr layout measured_three_phase = {{phase_power_tags, {{"ActivePower"}}}, {phase_repower_tags, {{"ReactivePower"}}}};
constexpr layout measured_single = {single("ActPowSet", "ActivePower"), single("ReactPowSet", "ReactivePower")};
// The three-phase xinhuasan reads back the sum of its phase powers.
constexpr layout xinhuasan_three_phase = {
    {phase_power_tags, {{"AphaseActPower", "BphaseActPower", "CphaseActPower"}}},
    {phase_repower_tags, {{"AphaseReactivePower", "BphaseReactivePower", "CphaseReactivePower"}}}};
// Only the active power, and nothing to read back.
constexpr layout xiankong_setpoint = {{{{"ActPowSet"}}, {}}, {}};

// A model started and stopped by the words on and off in "StartStopCtr"
// (its fault reset stops it the same way), whose on/off state reads back
// from state_tag with the same words.
constexpr member start_stop_word(member m, int on, int off, const char *state_tag = "StartStopCtr") {
  m.onoff = {put("StartStopCtr", on), put("StartStopCtr", off), refuse};
  m.fault_off = put("StartStopCtr", off);
  m.onoff_state = off_on(state_tag, off, on);
  return m;
}

// A model started and stopped by pulses on "PCSStart" and "PCSStop" (the
// stop also before a fault reset), stopped while "Stoppage" is set, its
// mode read from "RunStatu", connected by the word grid_on in "SetConnect";
// other values of either command are ignored.
constexpr member pulse_model(member m, int grid_on, int grid_off) {
  m.onoff = {put("PCSStart", 1), put("PCSStop", 1), nothing};
  m.connect = {put("SetConnect", grid_on), put("SetConnect", grid_off), nothing};
  m.fault_off = put("PCSStop", 1);
  m.onoff_state = {{nonzero("Stoppage", 0)}, 1};
  m.mode_state = read_as_is("RunStatu");
  return m;
}

// ---- hooks, declared for the records ------------------------------------------------------------

int enjoy_onoff_check(pe_class *pe, int onoff);
int nengfeng_onoff_check(pe_class *pe, int onoff);
int inpower_onoff_log(pe_class *pe, int onoff);
void check_open_status(pe_class *pe);
int feilton_pcs_set_power(pe_class *pe, double power);
int inpower_pcs_set_power(pe_class *pe, double power);
int inpower_pcs_set_repower(pe_class *pe, double repower);

// ---- the members ---------------------------------------------------------------------------------

constexpr const char *coepo_names[] = {"coepo", nullptr};
constexpr member coepo{
    .names = coepo_names,
    .layouts = {own_setpoints("OutPowerSet", "OutReactivePower")},
    .onoff = {put("StopCtr", 1), put("StopCtr", 0), put_arg("StopCtr")},
    .connect = set_connect_inverted,
    // "StopCtr" 0 stops; 1 would run the PCS again just before the reset.
    .fault_off = put("StopCtr", 0),
    .onoff_state = off_on("StopCtr", 0, 1),
    .connect_state = set_connect_inverted_read,
};

constexpr const char *enjoy_names[] = {"enjoy", nullptr};
constexpr member enjoy = start_stop_word({.names = enjoy_names,
                                          .onoff_check = enjoy_onoff_check,
                                          .connect = set_connect_inverted,
                                          .connect_state = set_connect_inverted_read},
                                         1, 0);

constexpr const char *feilton_names[] = {"feilton", nullptr};
constexpr member feilton{
    .names = feilton_names,
    .layouts = {},
    .start_ready = is("StartReady", 1, 1),
    .onoff = {put("Start", kFeiltonStart), put("Stop", kFeiltonStop), refuse},
    .connect = every_value(refuse),
    .mode = every_value(refuse),
    .fault_off = put("Stop", kFeiltonStop),
    .onoff_state = off_on("StopState", 1, 0),
    .connect_state = unsupported_read,
    .mode_state = unsupported_read,
    .set_power = feilton_pcs_set_power,
};

constexpr const char *gsstes_names[] = {"gsstes", nullptr};
constexpr member gsstes = start_stop_word({.names = gsstes_names, .layouts = {measured_single}}, kWordOn, kWordOff);

constexpr const char *huazhi_names[] = {"RTC", nullptr};
constexpr member huazhi{
    .names = huazhi_names,
    .onoff = {put("OnOff", kRtcOn), put("OnOff", kRtcOff), refuse},
    .fault_off = put("OnOff", kRtcOff),
    .onoff_state = {{is("StartStopCtr", 0, 0), in("StartStopCtr", 2, 6, 1)}, fail},
};

constexpr const char *inovance_names[] = {"inovance", nullptr};
constexpr member inovance{
    .names = inovance_names,
    .start_check = check_open_status,
    .onoff = {put("StartCtr", 1), put("StartCtr", 0), put_arg("StartCtr")},
    .connect = every_value(nothing),
    .fault_off = put("StartCtr", 0),
    // Reported in the facade's sense: stopped is off, every running state on.
    .onoff_state = {{is("RunStatu", stopped, 0), in("RunStatu", waited, zero_run, 1)}, fail},
};

constexpr const char *inpower_names[] = {"inpower", "inpower-3p4w", "inpower_x3", "inpower_x4", nullptr};
constexpr member inpower{
    .names = inpower_names,
    .layouts = {measured_three_phase, measured_single, measured_single, measured_three_phase},
    .layout_count = 4,
    .read_double = true,
    .onoff_check = inpower_onoff_log,
    .onoff = {put("FaultRun", 1), put("FaultStop", 1), refuse},
    .connect = {put("SetGridModel", 0), put("SetGridModel", 1), refuse},
    .mode = every_value(nothing),
    .fault_off = put("FaultStop", 1),
    // Running, else stopped on a fault, else unknown (2).
    .onoff_state = {{nonzero("RunStatu", 1), nonzero("Stoppage", 0)}, 2},
    .connect_state = unstored_read,
    .mode_state = unstored_read,
    .set_power = inpower_pcs_set_power,
    .set_repower = inpower_pcs_set_repower,
};

constexpr const char *kelong_names[] = {"kelong", nullptr};
constexpr member kelong = start_stop_word({.names = kelong_names}, 1, 0);

constexpr const char *nengfeng_names[] = {"nengfeng", nullptr};
constexpr member nengfeng = start_stop_word({.names = nengfeng_names,
                                             .onoff_check = nengfeng_onoff_check,
                                             .connect = set_connect_inverted,
                                             .connect_state = set_connect_inverted_read},
                                            kWordOn, kWordOff);

constexpr const char *sinexcel_names[] = {"sinexcel", nullptr};
constexpr member sinexcel{
    .names = sinexcel_names,
    .onoff = {put("TotalStart", 1), put("TotalStop", 1), refuse},
    .connect = every_value(nothing),
    .fault_off = put("TotalStop", 1),
    .onoff_state = {{is("RunStatu", 1, 1)}, 0},
};

constexpr const char *xiankong_names[] = {"xiankong", nullptr};
constexpr member xiankong{
    .names = xiankong_names,
    .layouts = {xiankong_setpoint},
    .setpoint_int = true,
    .start_ready = nonzero("StartReady", 1),
    .onoff = {put("OnOffSet", 1), put("OnOffSet", 0), refuse},
    // The grid connection is the working mode, so a fault reset disconnects.
    .connect = {put("WorkMode", 1), put("WorkMode", 0), refuse},
    .mode = every_value(refuse),
    .fault_off = put("WorkMode", 0),
    .onoff_state = off_on("ModeOnOffStatus", 0, 1),
    .connect_state = off_on("CurWorkMode", 1, 2),
    .mode_state = unsupported_read,
};

constexpr const char *xinai_names[] = {"xinai", nullptr};
constexpr member xinai = start_stop_word({.names = xinai_names}, 1, 0, "Alarm_3");

constexpr const char *xinhuasan_names[] = {"xinhuasan", "xinhuasan-3p4w", nullptr};
constexpr member xinhuasan = pulse_model({.names = xinhuasan_names,
                                          .layouts = {measured_single, xinhuasan_three_phase},
                                          .layout_count = 2,
                                          .connect_state = {{is("GridOnOff", xinhuasan_grid::GRID_ON, 1)}, 0}},
                                         xinhuasan_grid::GRID_ON, xinhuasan_grid::GRID_OFF);

constexpr const char *yingbo_names[] = {"yingbo", nullptr};
constexpr member yingbo = pulse_model({.names = yingbo_names,
                                       .layouts = {measured_three_phase},
                                       .connect_state = {{is("GridOnOff", yingbo_grid::GRID_OFF, 0)}, 1}},
                                      yingbo_grid::GRID_ON, yingbo_grid::GRID_OFF);

constexpr const char *zhongteng_names[] = {"zhongteng", nullptr};
constexpr member zhongteng{
    .names = zhongteng_names,
    .onoff = {put("StartCtr", 1), put("StopCtr", 1), refuse},
    .mode = {put("GridOn", 1), put("GridOff", 1), refuse},
    .fault_off = put("StopCtr", 1),
    .onoff_state = read_as_is("OnOff"),
    .mode_state = {{is("GridModelOn", 1, 1), is("GridModelOff", 1, 0)}, fail},
};

// ---- the model rules ------------------------------------------------------------------------------

// An enjoy PCS takes a start only on line and in grid mode ("SetGridModel"
// readable and 0).
int enjoy_onoff_check(pe_class *pe, int onoff) {
  // A stop is never refused: an off-grid or silent PCS must still be stoppable.
  if (onoff == 0) return 0;
  int grid_model = 0;
  if (dev_get_dev_tag_int(pe->no, "Online") != 0 &&
      dev_get_dev_tag_int_with_result(pe->no, "SetGridModel", &grid_model) == 0 && grid_model == 0)
    return 0;
  EMS_LOG(LOG_ERR, "PCS[no:%s] is off grid,so can not power on", pe->no);
  return -9999;
}

// A nengfeng PCS takes no start while off line.
int nengfeng_onoff_check(pe_class *pe, int onoff) {
  // A stop is never refused: a silent PCS must still be stoppable.
  if (onoff == 0 || dev_get_dev_tag_int(pe->no, "Online") != 0) return 0;
  EMS_LOG(LOG_ERR, "PCS[no:%s] is offline ,so can not power on", pe->no);
  return -9999;
}

int inpower_onoff_log(pe_class *, int onoff) {
  EMS_LOG(LOG_NOTICE, "inpower_pcs_set_onoff %d", onoff);
  return 0;
}

// A stopped inovance PCS is started before it is given a set-point.
void check_open_status(pe_class *pe) {
  if (dev_get_dev_tag_int(pe->no, "RunStatu") != stopped) return;
  dev_set_dev_tag_int(pe->no, "StartCtr", 1);
  dev_set_dev_tag_int(pe->no, "StandbyCtr", 1);
}

// An inpower PCS is taken to remote control and started before it is given
// a set-point.
void inpower_set_power_check_status(pe_class *pe) {
  if (dev_get_dev_tag_int(pe->no, "ControlMode") == 0) dev_set_dev_tag_int(pe->no, "SetRemoteLocal", 1);
  int state = -1;
  if (get_onoff<inpower>(pe, &state) == 0 && state == 0) set_onoff<inpower>(pe, 1);
}

// The value each tag received; none when the index names no wiring. Only an
// active set-point outside the dead band starts the PCS.
std::optional<double> inpower_setpoint(pe_class *pe, quantity layout::*which, double value) {
  if (which == &layout::active && outside_dead_band(value)) inpower_set_power_check_status(pe);
  const layout *l = layout_of(inpower, pe);
  if (l == nullptr) {
    EMS_LOG(LOG_NOTICE, "inpower pcs  compatible id error:%d", pe->compatible_index);
    return std::nullopt;
  }
  return write_setpoint(pe, l->*which, value);
}

int inpower_pcs_set_power(pe_class *pe, double power) {
  if (const std::optional<double> each = inpower_setpoint(pe, &layout::active, power))
    EMS_LOG(LOG_NOTICE, "inpower_pcs_set_power %f", *each);
  return 0;
}

int inpower_pcs_set_repower(pe_class *pe, double repower) {
  if (const std::optional<double> each = inpower_setpoint(pe, &layout::reactive, repower))
    EMS_LOG(LOG_NOTICE, "inpower_pcs_set_repower %f", *each);
  return 0;
}

// The power mode the feilton PCS is in picks the total or the per-phase
// set-points.
int feilton_pcs_set_power(pe_class *pe, double power) {
  static constexpr quantity total{{{"WrtActPowSet"}}};
  static constexpr quantity phases{{{"WrtActPowSetA", "WrtActPowSetB", "WrtActPowSetC"}}};
  switch (dev_get_dev_tag_int(pe->no, "SetPwrMode")) {
    case 0:
      write_setpoint(pe, total, power);
      return 0;
    case kFeiltonPhaseMode:
      write_setpoint(pe, phases, power);
      return 0;
    default:
      return -1;
  }
}

}  // namespace
}  // namespace vb::adapter::pcs

namespace pcs = vb::adapter::pcs;

constinit const pe_adapter coepo_pcs_adp = pcs::descriptor<pcs::coepo>();
constinit const pe_adapter enjoy_pcs_adp = pcs::descriptor<pcs::enjoy>();
constinit const pe_adapter feilton_pcs_adp = pcs::descriptor<pcs::feilton>();
constinit const pe_adapter gsstes_pcs_adp = pcs::descriptor<pcs::gsstes>();
constinit const pe_adapter huazhi_pcs_adp = pcs::descriptor<pcs::huazhi>();
constinit const pe_adapter inovance_pcs_adp = pcs::descriptor<pcs::inovance>();
constinit const pe_adapter inpower_pcs_adp = pcs::descriptor<pcs::inpower>();
constinit const pe_adapter kelong_pcs_adp = pcs::descriptor<pcs::kelong>();
constinit const pe_adapter nengfeng_pcs_adp = pcs::descriptor<pcs::nengfeng>();
constinit const pe_adapter sinexcel_pcs_adp = pcs::descriptor<pcs::sinexcel>();
constinit const pe_adapter xiankong_pcs_adp = pcs::descriptor<pcs::xiankong>();
constinit const pe_adapter xinai_pcs_adp = pcs::descriptor<pcs::xinai>();
constinit const pe_adapter xinhuasan_pcs_adp = pcs::descriptor<pcs::xinhuasan>();
constinit const pe_adapter yingbo_pcs_adp = pcs::descriptor<pcs::yingbo>();
constinit const pe_adapter zhongteng_pcs_adp = pcs::descriptor<pcs::zhongteng>();
