// The EMS user configuration and the "EMS" tags mirror each other: at the
// start of the control loop the whole configuration is copied into the
// tags, and each later change of one of those tags is copied back. A plan
// thread applies the dated plans (from the cloud or a north channel) on the
// day they are meant for. Configuration scalars are written as queued tag
// writes (their callbacks run); plan segments go straight into the tags'
// read caches.
#pragma once

#include <atomic>

#include "settings/process.h"
#include "settings/usercfg.h"
#include "tagdb/tag.h"

// The eight fields of a period segment, in the order of the "EMS" tags
// "S<n><field>"; the segment's values in that order, and one set by its
// place (hours and minutes as their low bytes).
inline constexpr const char *ems_period_fields[8] = {"StHour", "StMin",   "EnHour",        "EnMin",
                                                     "Power",  "RePower", "SOCUpperLimit", "SOCLowerLimit"};
void period_values(const tou_seg_t &s, int64_t (&out)[8]);
void set_period_field(tou_seg_t &s, int field, int64_t v);

// Refresh requests of the dated plans, 1 at start; set by the plan commands,
// cleared by the plan thread.
extern std::atomic<int> g_reflush_all_plan;
extern std::atomic<int> g_reflush_all_TOU_plan;

// The whole configuration into the "EMS" tags.
void reflush_ems_data(usercfg_variant_t *pcfg);
// One written "EMS" tag back into the configuration (under usercfg_lock());
// always 0.
int update_ems_user_cfg(usercfg_variant_t *pcfg, const char *node_id, const tag_value_t *data_value);
// Clears the period (time-of-use) plan and applies today's dated plan; 0.
int reflush_all_plan(void);
int reflush_all_TOU_plan(void);
// Seeds the stored power request from "LocalCtrlPower" and starts the
// thread "all_plan_task", which applies the plans after each local midnight
// while a cloud or station-control client is enabled.
void all_plan_init(void);
void all_plan_stop(void);
// The start-up self-test into "EMS.SysStatus".
void emsctrl_proc_init(pcs_ctrl_var_t *var);
