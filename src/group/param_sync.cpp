#include "group/param_sync.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <vector>

#include "adapter/business/pcs_business.h"
#include "ems/ems_callbacks.h"
#include "group/group.h"
#include "group/member_devices.h"
#include "microgrid/model/model.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "settings/cabinet.h"
#include "settings/lc_list.h"
#include "tagdb/short_interface.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

// Period of the push of the whole copy.
constexpr int64_t kPushPeriodMs = 60'000;

struct sync_state {
  // Guards the copy, and is held across an update and the writes it makes,
  // and across a whole push: the push then either sees a stored value or
  // queues before its own write, never after it with the old one.
  std::mutex mu;
  bool built = false;
  std::array<lc_server_sync_info, LC_SERVER_SYNC_TAG_SIZE> lc_server_sync_data_buf{};
  vb::NamedWorker worker;  // last: it stops before the lock and the copy go
};

sync_state &state() {
  static sync_state s;
  return s;
}

// The text after the first point, or nullptr when there is none.
const char *after_point(const char *name) {
  const char *dot = std::strchr(name, '.');
  return dot == nullptr ? nullptr : dot + 1;
}

bool contains(const char *text, const char *part) { return std::strstr(text, part) != nullptr; }

double as_double(int type, data_cache_u v) { return type == TYPE_TAG_FLOAT ? v.to_float : static_cast<double>(v.to_int); }

// lc_server_sync_data_init with the lock held.
void build_locked(sync_state &s) {
  vantor_bridge_t *root = get_vantor_bridge_var();
  for (std::size_t i = 0; i < LC_SERVER_SYNC_TAG_SIZE; ++i) {
    const char *name = lc_server_sync_tag[i];
    lc_server_sync_info &e = s.lc_server_sync_data_buf[i];
    e.tag = after_point(name);
    e.type = -1;
    e.data.to_int = 0;
    const tag_t *tag = root != nullptr ? find_tag_by_name(root, name) : nullptr;
    tag_value_t v{};
    if (tag != nullptr && read_data_form_tag_by_name(root, name, tag->data_type, &v) == 0) {
      e.type = v.type;
      e.data = v.value;
    } else {
      EMS_LOG(LOG_ERR, "Error in writing data, tag = %s:failed to register", name);
    }
  }
  s.built = true;
}

void build_if_needed_locked(sync_state &s) {
  if (!s.built) build_locked(s);
}

// clServiceDataChange with the lock held and the copy built.
int change_locked(sync_state &s, const char *name, const tag_value_t *value) {
  const char *tag = after_point(name);
  if (tag == nullptr) return -1;
  for (lc_server_sync_info &e : s.lc_server_sync_data_buf) {
    if (e.tag == nullptr || std::strcmp(e.tag, tag) != 0) continue;
    if (value->type != TYPE_TAG_INT && value->type != TYPE_TAG_FLOAT) {
      EMS_LOG(LOG_ERR, "Error in writing data, tag = %s:failed to register", name);
      return -1;
    }
    e.type = value->type;
    e.data = value->value;
    return 0;
  }
  return -1;
}

// Queues the value on the member's tag "<no>.<tag>".
void write_member(const char *no, const char *tag, int type, data_cache_u v) {
  if (type == TYPE_TAG_FLOAT)
    dev_set_dev_tag_float(no, tag, v.to_float);
  else
    dev_set_dev_tag_int(no, tag, static_cast<int>(v.to_int));
}

// Whether the member's tag, as this controller's tag database holds it,
// already has the value the entry would write (compared as the write would
// store it in the tag's own type). A tag never stored holds nothing yet.
bool member_tag_holds(const char *no, const lc_server_sync_info &e) {
  char key[TAG_KEY_SIZE];
  if (!vb::tagdb::make_tag_key(key, no, e.tag)) return false;
  const tag_t *t = find_tag_by_name(get_vantor_bridge_var(), key);
  if (t == nullptr || t->inited != 1) return false;
  if (t->data_type == TYPE_TAG_FLOAT) return t->read_cache.to_float() == as_double(e.type, e.data);
  // An integer tag gets an integer write as the 32 bits the write carries,
  // a floating one rounded as the tag interface rounds it.
  const int64_t want = e.type == TYPE_TAG_FLOAT ? change_float_to_int(e.data.to_float)
                                                : static_cast<int64_t>(static_cast<int>(e.data.to_int));
  return t->read_cache.to_int() == want;
}

std::vector<lc_it> enabled_members() {
  std::vector<lc_it> out;
  for (const lc_it &m : vb::group::usable_members(vb::lc_list_snapshot(), false))
    if (m.disabled == 0) out.push_back(m);
  return out;
}

// The thread body: a push at once, then one per period until stopped.
void parameterSynchronizationThread(std::stop_token stop) {
  do {
    parameterSyncFlush();
  } while (vb::sleep_ms(kPushPeriodMs, stop));
}

}  // namespace

int lc_server_sync_data_init(void) {
  sync_state &s = state();
  std::lock_guard lk(s.mu);
  build_locked(s);
  return 0;
}

void parameterSyncFlush(void) {
  sync_state &s = state();
  const std::vector<lc_it> members = enabled_members();
  const microgrid::microgrid_cfg_t *mg = microgrid::get_microgrid_cfg_var();
  // With a static transfer switch in a microgrid the switch owns the grid
  // connection: the connect command goes down only when it is given.
  const bool sts_owns_connect = mg->mode_microgrid != MODE_MICROGRID_NONE && mg->en_sts == 1;
  std::lock_guard lk(s.mu);
  build_if_needed_locked(s);
  for (const lc_it &m : members) {
    for (const lc_server_sync_info &e : s.lc_server_sync_data_buf) {
      if (sts_owns_connect && contains(e.tag, "SetConnect")) continue;
      // A fault reset is a one-off command, not a setting to keep in step.
      if (contains(e.tag, "PcsFaultReset") && e.type >= 0 && as_double(e.type, e.data) == 1.0) continue;
      if (e.type != TYPE_TAG_INT && e.type != TYPE_TAG_FLOAT) {
        EMS_LOG(LOG_ERR, "Error in writing data, tag = %s.%s:failed to register", m.no, e.tag);
        continue;
      }
      // A virtual local controller lives in this controller: a write to one
      // of its tags is a store here, and its tags' refresh callbacks run at
      // every store, changed or not, so a repeated "OnOff" would be a fresh
      // on/off command to its PCS every minute. What its tag already holds
      // is therefore not written again (its tag is the value itself, not a
      // mirror). Local controllers and slaves are other machines whose tags
      // here only mirror them, so they get the push as it is.
      if (m.type == eLC_TYPE_VLC && member_tag_holds(m.no, e)) continue;
      write_member(m.no, e.tag, e.type, e.data);
    }
  }
}

int clServiceDataChange(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return -1;
  sync_state &s = state();
  std::lock_guard lk(s.mu);
  build_if_needed_locked(s);
  return change_locked(s, name, value);
}

void *lcServiceDataSync(char *name, tag_value_t *value) {
  if (name == nullptr || value == nullptr) return nullptr;
  if (get_cabinet_info()->en_pcs_bus != 0) {
    const int v = value->type == TYPE_TAG_FLOAT ? static_cast<int>(change_float_to_int(value->value.to_float))
                                                : static_cast<int>(value->value.to_int);
    if (std::strcmp(name, "EMS.OnOff") == 0) {
      (void)pcs_business_initset_onoff(v);
      return nullptr;
    }
    if (std::strcmp(name, "EMS.SetConnect") == 0) {
      (void)pcs_business_init_set_connect(v);
      return nullptr;
    }
  }
  sync_state &s = state();
  const std::vector<lc_it> members = enabled_members();
  // One lock over the copy and the writes: a push running beside this call
  // either sees the new value or has queued the old one before it.
  std::lock_guard lk(s.mu);
  build_if_needed_locked(s);
  (void)change_locked(s, name, value);
  const char *tag = after_point(name);
  if (tag == nullptr) {
    EMS_LOG(LOG_ERR, "tag[%s] find char '.' is NULL", name);
    return nullptr;
  }
  if (value->type != TYPE_TAG_INT && value->type != TYPE_TAG_FLOAT) {
    EMS_LOG(LOG_ERR, "tag[%s] type is error", name);
    return nullptr;
  }
  for (const lc_it &m : members) write_member(m.no, tag, value->type, value->value);
  return nullptr;
}

int parameterSynchronizationIni(void) {
  sync_state &s = state();
  {
    std::lock_guard lk(s.mu);
    build_if_needed_locked(s);
  }
  // The push thread has no name of its own: it keeps the one of the thread
  // that starts it, as a thread made without a name does.
  char name[16] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  (void)s.worker.start(name, parameterSynchronizationThread);
  return 0;
}

void parameterSynchronizationStop(void) { state().worker.stop(); }

namespace vb::group {

void param_sync_reset_for_test() {
  sync_state &s = state();
  s.worker.stop();
  std::lock_guard lk(s.mu);
  s.built = false;
  s.lc_server_sync_data_buf = {};
}

}  // namespace vb::group
