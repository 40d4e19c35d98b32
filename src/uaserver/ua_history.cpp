// The recording of each tag refresh: which values go to the history, the
// out-of-range guard and the persistence copy of changed values.
#include "uaserver/ua_history.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <variant>
#include <vector>

#include "platform/log.h"
#include "tagdb/persistence.h"
#include "uaserver/ua_device_nodes.h"
#include "uaserver/ua_history_store.h"

namespace ua = vb::ua;

namespace {

// Values at or beyond this magnitude are not recorded.
constexpr double kRecordMax = 1e100;
constexpr int64_t kLimitWarnEveryMs = 1000;

bool value_changed(const tag_t &t) {
  if (t.data_type == TYPE_TAG_INT) return t.read_cache.to_int() != t.last_read_cache.to_int();
  return !(t.read_cache.to_float() == t.last_read_cache.to_float());  // a NaN is a change
}

// The refresh count of a periodic tag reached its device's period (the
// count then starts again).
bool period_due(tag_t &t) {
  const int period = t.dev_ptr != nullptr ? t.dev_ptr->sample_period.load() : 0;
  const int n = t.sample_counts.load() + 1;
  if (n >= period) {
    t.sample_counts.store(0);
    return true;
  }
  t.sample_counts.store(n);
  return false;
}

// The value handed to the history: one per thread and type, made once, so
// that a refresh allocates nothing.
ua::DataValue &value_of_thread(bool integer) {
  thread_local ua::DataValue as_int = [] {
    ua::DataValue dv;
    dv.value = ua::Variant::scalar<int32_t>(0);
    return dv;
  }();
  thread_local ua::DataValue as_double = [] {
    ua::DataValue dv;
    dv.value = ua::Variant::scalar<double>(0);
    return dv;
  }();
  return integer ? as_int : as_double;
}

std::atomic<int64_t> last_limit_warning{INT64_MIN};

void warn_write_limit(const ua_history_write_limit &w) {
  if (!(w.cur > w.limit / 0.75) || !vb::uaserver::due_every(last_limit_warning, kLimitWarnEveryMs)) return;
  EMS_LOG(LOG_WARNING, "save history write_limit:[limit:%d,cur:%d]", w.limit, w.cur);
}

}  // namespace

namespace vb::uaserver {

void persist_changed_value(const UA_SERVER_PARAM &server, tag_t *tag) {
  if (tag == nullptr || tag->history_type != HISTORY_TYPE_BOTH || !value_changed(*tag)) return;
  if (!server.user_data.data_persistence || tag->dev_ptr == nullptr || dev_need_data_persistence(tag->dev_ptr->no) == 0)
    return;
  // A tag the store could not link has no record to copy into.
  if (tag->shm_tag_p != nullptr) updata_data_persistence(tag);
}

}  // namespace vb::uaserver

int save_history_data(UA_SERVER_PARAM *server, tag_t *tag) {
  if (server == nullptr || tag == nullptr) return 0;
  bool record = false;
  switch (tag->history_type) {
    case HISTORY_TYPE_OFF: return 0;
    case HISTORY_TYPE_CHANGE: record = value_changed(*tag); break;
    case HISTORY_TYPE_PERIOD: record = period_due(*tag); break;
    case HISTORY_TYPE_BOTH:
      record = value_changed(*tag);
      record = period_due(*tag) || record;  // counted on every refresh; one value at most
      vb::uaserver::persist_changed_value(*server, tag);
      break;
    default:
      EMS_LOG(LOG_ERR, "%s history type cfg error, type = %d", tag->name, tag->history_type);
      return 0;
  }
  if (!record || tag->node_id.is_null()) return 0;  // no variable: no history of it
  ua::Server *srv = server->ua_server.get();
  vb::uaserver::TagHistoryStore *store = server->history_store.get();
  if (srv == nullptr || store == nullptr) {
    EMS_LOG(LOG_ERR, "history backend context is NULL, skip history operation");
    return 0;
  }
  const bool integer = tag->data_type == TYPE_TAG_INT;
  ua::DataValue &dv = value_of_thread(integer);
  if (integer) {
    std::get<std::vector<int32_t>>(dv.value->storage())[0] = static_cast<int32_t>(tag->read_cache.to_int());
  } else {
    const double d = tag->read_cache.to_float();
    if (!std::isfinite(d) || std::fabs(d) >= kRecordMax) {
      EMS_LOG(LOG_WARNING, "tag %s float value out of range(%g), skip save history", tag->name, d);
      return 0;
    }
    std::get<std::vector<double>>(dv.value->storage())[0] = d;
  }
  // The server hands the value to the history of a registered variable only.
  if (!srv->history_write(tag->node_id, dv)) {
    EMS_LOG(LOG_ERR, "history backend context is NULL, skip history operation");
    return 0;
  }
  ua_history_write_limit w;
  w.cur = static_cast<int>(std::min<std::size_t>(store->depth(), INT32_MAX));
  warn_write_limit(w);
  return 0;
}

int creat_table(void * /*db*/, const char * /*tag_key*/) {
  // The legacy per-tag tables are only exported and deleted by this
  // program; the builder passes no database, so none is made.
  return 0;
}
