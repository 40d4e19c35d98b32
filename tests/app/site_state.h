// What a program-level site of the tests leaves in the process, put back
// once its threads have stopped, so that a later site of the same test
// program starts as the first did.
#pragma once

#include "ems/actuation.h"
#include "ems/ems_points.h"
#include "ems/process_utils.h"
#include "ems/protections.h"
#include "group/cabinet_broadcast.h"
#include "group/heartbeat.h"
#include "group/lc_discovery.h"
#include "strategy/anti_reflux.h"
#include "strategy/demand_strategy.h"
#include "tagdb/tagdb.h"

namespace vb::test {

// The process's one tag root emptied (a later site loads only its own
// channels), and the control state as at the start: the actuation's record,
// the plan key info, the fast protections' latches, the grid-limit
// controllers' state and stamps, the master heartbeat of a slave (no master
// has written), the group's discovery and broadcast tables, and the "EMS"
// point registry (a later site's start-up registers its points anew; with
// the earlier ones still there it runs past the registry's bound).
inline void put_back_site_state() {
  vb::tagdb::clear_root_for_test();
  ems_base_variant_free();
  actuation_reset_for_test();
  key_info = key_info_t{};
  vb::ems::protections_reset_for_test();
  antiReflux_restart_for_test();
  demand_antiReflux_restart_for_test();
  vb::group::heartbeat_reset_for_test();
  vb::group::lc_discovery_reset_for_test();
  vb::group::cabinet_broadcast_reset_for_test();
}

}  // namespace vb::test
