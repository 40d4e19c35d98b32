// The group member list: on a master controller start-up reads
// "/app/config/ems_lc_list.json" (load_lc_list); group coordination
// maintains the file and uses the loaded entries; this is the reader and
// the owner of the list in memory.
//
// Threads: the list is read by the thermal task, the main loop's member
// sums, the group commands and the OPC UA method handlers, and it may be
// reloaded at any time. It is published as an immutable snapshot with
// shared ownership (LcListSnapshot): a reader takes one snapshot, walks it
// as long as it likes and drops it; a reload or an edit publishes a new
// snapshot and never frees one a reader still holds. Nothing writes into a
// published entry: a change of one entry (a member's "disabled" flag, the
// client records start-up creates) is a copy-on-write edit (lc_list_edit)
// that publishes a new snapshot. Loads and edits are serialised, so an edit
// is never lost to a reload running beside it. A reader keeps the snapshot
// object for as long as it uses an entry: a reference into the list must
// not outlive it (range-for over lc_list_snapshot() itself is fine, the
// loop keeps the temporary).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

struct slave_ems_s;  // OPC UA client record of an EMS-type member (group coordination)

enum LC_TYPE { eLC_TYPE_LC = 0, eLC_TYPE_VLC = 1, eLC_TYPE_EMS = 2 };

// One member.
struct lc_it {
  char sn[32];      // serial number
  char no[64];      // member number, the device-number prefix of its devices
  char name[64];    // display name
  int disabled;     // 1: left out of coordination
  char ipaddr[20];  // dotted IPv4, "0.0.0.0" when the file's value is not one
  slave_ems_s *slave;  // client record of an EMS-type member; set by start-up
  LC_TYPE type;
};

// A member number becomes a folder name ("/app/config/lc_devs/<no>/"): true
// unless it could leave that folder or name the folder itself (empty or
// NULL, ".", holding "/" or "..").
bool member_no_is_safe(const char *no);

// Rebuilds the member list from the file and publishes it. -1 the file
// cannot be read, -2 not JSON, -3 no "devices", -4 "devices" empty or not an
// array, -5 the list cannot be allocated; otherwise the number of incomplete
// entries (0 when all are complete). The list is empty after any negative
// result. Incomplete entries stay in the list zeroed (with their address),
// as do entries whose member number contains "/" or "..", which are refused
// because the number becomes a folder name. A reload starts without client
// records (slave): whoever reloads at run time carries them over or ends
// them. Any thread.
int load_lc_list(void);

namespace vb {

// One published member list, in file order. Copying it is cheap (it shares
// the list); the entries stay alive and unchanged while any copy exists.
class LcListSnapshot {
 public:
  LcListSnapshot();  // no members
  explicit LcListSnapshot(std::shared_ptr<const std::vector<lc_it>> list);

  const lc_it *begin() const { return list_->data(); }
  const lc_it *end() const { return list_->data() + list_->size(); }
  std::size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  const lc_it &operator[](std::size_t i) const { return (*list_)[i]; }

  // The first entry for which pred holds, owning this list with it (so it
  // may be handed on past the snapshot); null when there is none.
  template <class Pred>
  std::shared_ptr<const lc_it> find(Pred pred) const {
    for (const lc_it &m : *list_)
      if (pred(m)) return std::shared_ptr<const lc_it>(list_, &m);
    return nullptr;
  }

 private:
  std::shared_ptr<const std::vector<lc_it>> list_;  // never null
};

// The member list in force (empty before any load). Any thread.
LcListSnapshot lc_list_snapshot(void);

// Publishes list as the member list in force; readers of the old one keep
// it until they drop it. Any thread.
void lc_list_publish(std::vector<lc_it> list);

// Copy-on-write change of the list in force: edit gets a copy, which is then
// published. Serialised with load_lc_list and the other edits, so no change
// is lost; edit must not call back into this list's writers. Any thread.
void lc_list_edit(const std::function<void(std::vector<lc_it> &)> &edit);

// Keeps the member list in force and publishes it again when it ends; with a
// list, publishes that list meanwhile. For tests.
class ScopedLcList {
 public:
  ScopedLcList();
  explicit ScopedLcList(std::vector<lc_it> list);
  ~ScopedLcList();
  ScopedLcList(const ScopedLcList &) = delete;
  ScopedLcList &operator=(const ScopedLcList &) = delete;

 private:
  LcListSnapshot saved_;
};

}  // namespace vb
