// The member directories of a group master and the devices it builds for
// its members at start-up: each member's own device, the devices of local
// and virtual local controllers under "<member>.<device>", and the merged
// member device file "/app/config/lc/_all_lc_device_cfg.json".
// (creat_lc_devs_dir and load_lc_and_device are declared in group/group.h.)
//
// Every member loop here takes the first kMaxMembers entries of the member
// list that the loader filled (an entry it left empty is skipped); the
// surplus is left out with one business-log line.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/lc_list.h"

namespace vb::group {

inline constexpr std::size_t kMaxMembers = 30;

// The OPC UA port of a member: 4841 for a local controller's agent, 4840
// for a slave controller's server; the settings VANTOR_LC_AGENT_PORT and
// VANTOR_SLAVE_UA_PORT (environment) replace them.
uint16_t member_port(LC_TYPE type);
// Whether a member address can be reached: a dotted IPv4 address other than
// 0.0.0.0, which the loader writes for an entry without one.
bool member_has_address(const char *ipaddr);
// "opc.tcp://<ipaddr>:<member_port(type)>".
std::string member_url(const char *ipaddr, LC_TYPE type);

// The members this subsystem works on: the loader's entries of list in file
// order, without those it left empty, at most kMaxMembers of them (the
// surplus told once in the business log when tell: the device loader does).
std::vector<lc_it> usable_members(const vb::LcListSnapshot &list, bool tell);

}  // namespace vb::group

// Removes every subdirectory of base whose name is none of the count member
// numbers, with its content; "." and "..", plain files and symbolic links
// (which are never followed) stay. 0, or -1 when base cannot be read.
int remove_extra_dirs(const char *base, const char *const *members, int count);
// Removes path with everything below it without following a symbolic link
// (a link is removed, not its target). 0, or -1 (logged) when something
// could not be removed.
int remove_directory(const char *path);

// A new copy (malloc'd, the caller frees it) of the template at path (a
// path of the file system) rewritten for OPC UA polling: "protocol"
// ["opcua"], no "poll_list", every "prot" empty, no "no_fetch". nullptr
// when it cannot be read or parsed.
char *template_to_opcua(const char *path);

// Copies "vendor" and "model" of the "info" of the device's template into
// the device object. 0; -1 no "template", -2 template unreadable, -3 not
// JSON, -5 no "info"; -4 without "vendor", 100 less without "model".
int dev_add_vendor_and_model(cJSON *device);

// Loads the devices of one local or virtual local controller member from
// its "device_config.json"; the merged-file view of them goes to *out (the
// caller deletes it) or is deleted when out is null. 0; -1 unreadable, -2
// not JSON, -3 no "dev_class", -4 the configuration cannot be printed.
int load_lc_device(const lc_it *member, const char *channel, cJSON **out);
