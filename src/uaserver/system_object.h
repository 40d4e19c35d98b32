// The "System" object of the OPC UA server: the folders About (facts about
// the controller), Config (the cabinet settings as writable variables),
// Advance (the management methods and the clock), Status (health values,
// refreshed by "get_cycle_info") and Debug (test methods and log levels).
//
// Node ids: every node of the object is ns=1;s=<name>, except Advance,
// which is ns=0;i=50000. Display names are "zh_CN" texts translated once
// while the object is built. add_systrm_info (uaserver/uaserver.h) builds
// it once at start-up; the callbacks below run on the server thread.
#pragma once

#include "common/ua_types.h"

struct ABOUT_INFO {
  UA_NodeId aboutNodeId;
  UA_NodeId iccidNodeId;
  UA_NodeId InternaliccidNodeId;
  UA_NodeId ExternaliccidNodeId;
  UA_NodeId simLocNodeId;
  UA_NodeId siteNameNodeId;
  UA_NodeId cabNumNodeId;
  UA_NodeId cabPowerNodeId;
  UA_NodeId localNetEmsSuMNodeId;
  UA_NodeId versionNodeId;
  UA_NodeId productNodeId;
  UA_NodeId modelNodeId;
  UA_NodeId operationNodeId;
  UA_NodeId runDaysMNodeId;
};

struct EXPERT_INFO {
  UA_NodeId expertNodeId;  // the Advance folder
  UA_NodeId timingNodeId;
};

struct STATE_INFO {
  UA_NodeId stateNodeId;
  UA_NodeId CPUNodeId;
  UA_NodeId memNodeId;
  UA_NodeId diskNodeId;
  UA_NodeId ExdiskNodeId;
  UA_NodeId NetStaNodeId;
  UA_NodeId EsmConnectNodeId;
  UA_NodeId EmsHeartbeatNodeId;
  UA_NodeId SignalLevel4GId;
};

struct DEBUG_INFO {
  UA_NodeId debugNodeId;
  UA_NodeId emsLogLevelNodeId;
  UA_NodeId protoLogLevelNodeId;
};

// The node ids found again after the build (null ids before it).
struct SYSTEM_INFO {
  UA_NodeId systemNodeId;
  ABOUT_INFO aboutInfo;
  EXPERT_INFO expertInfo;
  STATE_INFO stateInfo;
  DEBUG_INFO debugInfo;
};
extern SYSTEM_INFO system_info;

// Rebuilds "/app/template/template_info": a JSON array of {"templete",
// "info"} for every JSON template of "/app/template", then every Lua one;
// the file is written only when its content changes. 0.
int template_info_init(void);

// Value callbacks of the object (the total_cb form: name is the node's
// string id; value a 256-byte buffer for reads, the written value for
// writes; 0 Good).
// CountsOfEMS: the cabinets of the group (get_discover_dev_num).
int read_cb_ems(char *name, int *value);
// DaysRunning: whole days since commissioning (0 when not commissioned).
int read_runday_cb(char *name, int *value);
// SIM_Location: "/etc/location_4g.txt" (at most 255 bytes), "" when it
// cannot be read; never fails.
int read_sim_loc(char *name, char *value);
// Config keys, through read_cabinet_info_by_name and
// write_cabinet_info_by_name; always 0.
int read_total_cb(char *name, int *value);
int write_total_cb(char *name, int *value);
// The log levels "EMS_Loglv", "ProtoLoglv" (written values brought into
// 1..7) and "UdLogLv" (stored as written, trace buffers re-decided);
// always 0.
int read_cb(char *name, int *value);
int write_cb(char *name, int *value);

namespace vb::uaserver {

// Forgets the cached commissioning time of DaysRunning (tests).
void system_object_reset_for_test();

}  // namespace vb::uaserver
