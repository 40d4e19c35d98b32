// The tag history on the time-series store: the queue of pushed values, its
// writer thread and the raw reads of HistoryRead.
#include "uaserver/ua_history_store.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"

namespace vb::uaserver {

namespace {

constexpr const char *kDatabase = "opchistory";
// Longest child-table name: what the readers of the history tables use.
constexpr std::size_t kChildTableMax = 94;
constexpr std::size_t kBatch = 4096;
// A value is committed (durable) at most this long after it was queued.
constexpr uint64_t kCommitEveryMs = 1'000;

// A connection on "opchistory", the database made when missing; nullptr
// when the store cannot be had.
TAOS *connect_history() {
  TAOS *tp = tdengine_connect(nullptr, 0, nullptr, nullptr, nullptr);
  if (tp == nullptr) return nullptr;
  TAOS_RES *res = taos_query(tp, "CREATE DATABASE IF NOT EXISTS opchistory");
  const bool made = taos_errno(res) == 0;
  if (!made) EMS_LOG(LOG_ERR, "history database %s: %s", kDatabase, taos_errstr(res));
  taos_free_result(res);
  if (!made || taos_select_db(tp, kDatabase) != 0) {
    tdengine_disconnect(tp);
    return nullptr;
  }
  return tp;
}

// The ms of a DateTime, rounded down or up.
int64_t floor_ms(ua::DateTime t) {
  const int64_t d = t.ticks - ua::DateTime::kUnixEpoch;
  return d >= 0 ? d / 10000 : -((-d + 9999) / 10000);
}
int64_t ceil_ms(ua::DateTime t) { return -floor_ms(ua::DateTime{2 * ua::DateTime::kUnixEpoch - t.ticks}); }

// A value's text in its row: the decimal integer, or the double as
// "%.17g" prints it (to_chars with a precision gives printf's text in the
// C locale, without printf's multi-precision arithmetic).
std::string integer_text(int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}
std::string double_text(double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  return std::string(buf, r.ptr);
}

// The stores whose writers have stored values. At process exit their
// writers end (what is queued is stored) before the statics of the
// time-series store that a writer uses go: the hook that does it is made
// once a writer has been through all of them.
struct OpenStores {
  std::mutex mu;
  std::vector<TagHistoryStore *> live;
};
OpenStores &open_stores() {
  static auto *o = new OpenStores;  // never destroyed: a store may outlive the hook
  return *o;
}
struct FinishAtExit {
  ~FinishAtExit() {
    std::vector<TagHistoryStore *> live;
    {
      std::lock_guard lk(open_stores().mu);
      live.swap(open_stores().live);
    }
    for (TagHistoryStore *s : live) s->finish();
  }
};
void finish_at_exit(TagHistoryStore *s) {
  static FinishAtExit hook;
  std::lock_guard lk(open_stores().mu);
  open_stores().live.push_back(s);
}
void forget_at_exit(TagHistoryStore *s) {
  std::lock_guard lk(open_stores().mu);
  std::erase(open_stores().live, s);
}

}  // namespace

struct TagHistoryStore::Slot {
  std::string table;    // the child table
  std::string stable;   // the device's super-table
  std::string tagname;  // the tag key, the child table's tag
  std::atomic<int64_t> last_ms{INT64_MIN};  // the newest stamp handed out
  bool made = false;                        // writer thread only
};

std::shared_ptr<TagHistoryStore> TagHistoryStore::open(const std::string &dir, std::size_t capacity) {
  namespace fs = std::filesystem;
  const fs::path d = dir.empty() ? vb::tsdb::directory() : dir;
  std::error_code ec;
  // No data disk: history stays off without a word to the store.
  if (!fs::exists(d, ec) && !fs::is_directory(d.parent_path(), ec)) {
    EMS_LOG(LOG_DEBUG, "history directory %s absent: no history", d.c_str());
    return nullptr;
  }
  TAOS *w = connect_history();
  TAOS *r = w != nullptr ? connect_history() : nullptr;
  if (w == nullptr || r == nullptr) {
    EMS_LOG(LOG_ERR, "TDengine backend context is NULL, disable history feature!");
    tdengine_disconnect(w);
    return nullptr;
  }
  if (!fs::is_directory(d, ec)) {
    EMS_LOG(LOG_DEBUG, "history directory %s absent: no history", d.c_str());
    tdengine_disconnect(w);
    tdengine_disconnect(r);
    return nullptr;
  }
  const std::size_t cells = std::bit_ceil(std::clamp<std::size_t>(capacity, 2, std::size_t{1} << 30));
  std::shared_ptr<TagHistoryStore> s(new TagHistoryStore(w, r, cells));
  TagHistoryStore *self = s.get();
  s->worker_.start("ua_history", [self](std::stop_token stop) { self->run(stop); });
  return s;
}

TagHistoryStore::TagHistoryStore(TAOS *writer, TAOS *reader, std::size_t capacity)
    : write_conn_(writer), read_conn_(reader), ring_(capacity), mask_(capacity - 1) {
  for (std::size_t i = 0; i < capacity; ++i) ring_[i].seq.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
}

void TagHistoryStore::finish() {
  stalled_.store(false);
  worker_.stop();  // stores what is queued first
}

TagHistoryStore::~TagHistoryStore() {
  // The writer's last batch may be its first: it registers the store for
  // the exit, so the store is forgotten only once the writer has ended.
  finish();
  forget_at_exit(this);
  tdengine_disconnect(write_conn_);
  tdengine_disconnect(read_conn_);
}

void TagHistoryStore::add_tag(const ua::NodeId &node, const char *dev_no, const char *tag_name) {
  if (dev_no == nullptr || tag_name == nullptr) return;
  std::unique_lock lk(slots_mu_);
  if (index_.contains(node) || slots_.size() >= kDoubleBit) return;
  auto s = std::make_unique<Slot>();
  s->table = vb::tsdb::table_name(vb::tsdb::child_table_name(dev_no, tag_name), kChildTableMax);
  s->stable = vb::tsdb::table_name(dev_no);
  s->tagname = std::string(dev_no) + "." + tag_name;
  index_.emplace(node, static_cast<uint32_t>(slots_.size()));
  slots_.push_back(std::move(s));
}

std::string TagHistoryStore::table_of(const ua::NodeId &node) const {
  std::shared_lock lk(slots_mu_);
  auto it = index_.find(node);
  return it == index_.end() ? std::string() : slots_[it->second]->table;
}

// ---- the queue: bounded, many producers, one consumer, no locks ---------------------------------

bool TagHistoryStore::push(const Entry &e, std::size_t *at) {
  std::size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Cell &c = ring_[pos & mask_];
    const uint32_t seq = c.seq.load(std::memory_order_acquire);
    const auto dif = static_cast<int32_t>(seq - static_cast<uint32_t>(pos));
    if (dif == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        c.slot_type = e.slot | (e.type == 1 ? kDoubleBit : 0);
        c.ms = e.ms;
        c.i = e.i;  // the 8 bytes of either view
        c.seq.store(static_cast<uint32_t>(pos + 1), std::memory_order_release);
        *at = pos;
        return true;
      }
    } else if (dif < 0) {
      return false;  // full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

bool TagHistoryStore::pop(Entry &e) {
  const std::size_t pos = tail_.load(std::memory_order_relaxed);
  Cell &c = ring_[pos & mask_];
  // Empty, or not yet filled:
  if (c.seq.load(std::memory_order_acquire) != static_cast<uint32_t>(pos + 1)) return false;
  e = Entry{};
  e.slot = c.slot_type & ~kDoubleBit;
  e.type = (c.slot_type & kDoubleBit) != 0 ? 1 : 0;
  e.ms = c.ms;
  e.i = c.i;
  c.seq.store(static_cast<uint32_t>(pos + mask_ + 1), std::memory_order_release);
  tail_.store(pos + 1, std::memory_order_relaxed);
  return true;
}

std::size_t TagHistoryStore::depth() const {
  const std::size_t t = tail_.load(std::memory_order_relaxed);
  const std::size_t h = head_.load(std::memory_order_relaxed);
  return h > t ? h - t : 0;
}

void TagHistoryStore::note_drop() {
  // Before the episode shows as begun: whoever sees it has this head.
  episode_head_.store(head_.load(std::memory_order_relaxed), std::memory_order_release);
  const uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!drops_.begin()) return;
  EMS_LOG(LOG_ERR, "history queue full (%zu values): values are dropped until the writer catches up (%" PRIu64
          " dropped since the start)",
          mask_ + 1, total);
}

void TagHistoryStore::note_drops_end() {
  // Every drop since the last episode ended was one of this episode's,
  // also those of producers that failed before the first of them said so.
  const uint64_t total = dropped_.load(std::memory_order_relaxed);
  const uint64_t before = episode_base_.exchange(total, std::memory_order_relaxed);
  EMS_LOG(LOG_ERR, "history queue takes values again: %" PRIu64 " values dropped while it was full (%" PRIu64
          " since the start)",
          total - before, total);
}

// ---- the channel threads' side ------------------------------------------------------------------

void TagHistoryStore::write(const ua::NodeId &node, const ua::DataValue &value) {
  if (!value.value) return;
  Entry e{};
  const ua::Variant &v = *value.value;
  if (const auto *i = v.values<int32_t>(); i != nullptr && i->size() == 1) {
    e.type = 0;
    e.i = i->front();
  } else if (const auto *l = v.values<int64_t>(); l != nullptr && l->size() == 1) {
    e.type = 0;
    e.i = l->front();
  } else if (const auto *d = v.values<double>(); d != nullptr && d->size() == 1) {
    if (!std::isfinite(d->front())) return;  // never a record
    e.type = 1;
    e.d = d->front();
  } else {
    return;  // no value of a tag
  }
  int64_t ms = value.source_timestamp ? value.source_timestamp->to_unix_ms() : vb::clock().epoch_ms();
  {
    std::shared_lock lk(slots_mu_);
    auto it = index_.find(node);
    if (it == index_.end()) return;
    e.slot = it->second;
    // Stamps of one tag only grow: a second value in the same ms keeps its
    // own row instead of replacing the first.
    std::atomic<int64_t> &last = slots_[it->second]->last_ms;
    int64_t prev = last.load(std::memory_order_relaxed);
    do {
      if (ms <= prev) ms = prev + 1;
    } while (!last.compare_exchange_weak(prev, ms, std::memory_order_relaxed));
  }
  e.ms = ms;
  std::size_t at = 0;
  if (!push(e, &at)) {
    note_drop();
    return;
  }
  // Only a value taken after the first drop ends the episode (a producer
  // that got in just before it may only now come here).
  if (drops_.active() && at >= episode_head_.load(std::memory_order_acquire) && drops_.end()) note_drops_end();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (asleep_.load(std::memory_order_relaxed) && depth() >= wake_depth_.load(std::memory_order_relaxed))
    wake_writer();
}

// ---- the writer -----------------------------------------------------------------------------------

void TagHistoryStore::stall_writer(bool stalled) {
  stalled_.store(stalled);
  wake_writer();
}

bool TagHistoryStore::drained(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (depth() != 0 || busy_.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    flush_.store(true);
    wake_writer();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool TagHistoryStore::make_table(Slot &s) {
  if (s.made) return true;
  // The super-table is made at start-up; made here too when that step has
  // not run (IF NOT EXISTS changes nothing otherwise).
  tdengine_create_table(write_conn_, s.stable.c_str(), 0);
  std::string tag = s.tagname;
  for (std::size_t p = 0; (p = tag.find('\'', p)) != std::string::npos; p += 2) tag.insert(p, 1, '\'');
  const std::string q = "CREATE TABLE IF NOT EXISTS " + s.table + " USING " + s.stable + " TAGS ('" + tag + "')";
  TAOS_RES *res = taos_query(write_conn_, q.c_str());
  s.made = taos_errno(res) == 0;
  if (!s.made) EMS_LOG(LOG_ERR, "history table %s: %s", s.table.c_str(), taos_errstr(res));
  taos_free_result(res);
  return s.made;
}

void TagHistoryStore::store_batch(std::vector<Entry> &batch) {
  std::stable_sort(batch.begin(), batch.end(), [](const Entry &a, const Entry &b) { return a.slot < b.slot; });
  // Every table of the batch in one transaction: one durable commit.
  std::vector<vb::tsdb::TableRows> tables;
  std::vector<Slot *> of;
  for (std::size_t i = 0; i < batch.size();) {
    std::size_t j = i;
    while (j < batch.size() && batch[j].slot == batch[i].slot) ++j;
    Slot *s;
    {
      std::shared_lock lk(slots_mu_);
      s = slots_[batch[i].slot].get();  // slots live as long as the store
    }
    if (make_table(*s)) {
      vb::tsdb::TableRows &t = tables.emplace_back();
      t.table = s->table;
      t.rows.reserve(j - i);
      for (std::size_t k = i; k < j; ++k)
        t.rows.push_back({batch[k].ms, static_cast<int64_t>(batch[k].type),
                          batch[k].type == 0 ? integer_text(batch[k].i) : double_text(batch[k].d)});
      of.push_back(s);
    }
    i = j;
  }
  if (tables.empty()) return;
  std::vector<bool> stored;
  const int rc = vb::tsdb::append_tables(write_conn_, tables, &stored);
  if (rc == vb::tsdb::kNothingStored) {
    // The batch is lost whole (a full disk, a locked database): one line
    // when such batches begin and one when a commit succeeds again, not a
    // line for each of a thousand tables every second. The tables stand.
    std::size_t values = 0;
    for (const vb::tsdb::TableRows &t : tables) values += t.rows.size();
    if (unstored_ == 0)
      EMS_LOG(LOG_ERR, "history: a batch of %zu values of %zu tables was not stored: values are lost until a "
              "commit succeeds",
              values, tables.size());
    unstored_ += values;
    return;
  }
  if (unstored_ != 0) {
    EMS_LOG(LOG_ERR, "history: batches are stored again; %" PRIu64 " values were lost", unstored_);
    unstored_ = 0;
  }
  if (rc == 0) return;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (stored[t]) continue;
    EMS_LOG(LOG_ERR, "history of %s: %zu values not stored", of[t]->tagname.c_str(), tables[t].rows.size());
    of[t]->made = false;  // made again (or found gone) next time
  }
}

void TagHistoryStore::wake_writer() {
  std::lock_guard lk(wake_mu_);
  wake_cv_.notify_one();
}

void TagHistoryStore::run(std::stop_token stop) {
  std::vector<Entry> batch;
  batch.reserve(kBatch);
  uint64_t due = 0;      // mono ms by which the batch is committed
  bool at_exit = false;  // finished at process exit
  for (;;) {
    const bool stopping = stop.stop_requested();
    if (!stalled_.load()) {
      busy_.store(true);
      Entry e;
      while (batch.size() < kBatch && pop(e)) {
        if (batch.empty()) due = vb::clock().mono_ms() + kCommitEveryMs;
        batch.push_back(e);
      }
      const bool flush = flush_.exchange(false);
      if (!batch.empty() &&
          (batch.size() >= kBatch || stopping || flush || vb::clock().mono_ms() >= due)) {
        store_batch(batch);
        batch.clear();
        if (!at_exit) finish_at_exit(this);
        at_exit = true;
        continue;
      }
      busy_.store(!batch.empty());
    }
    if (stopping) return;
    // Asleep until the batch is due, until enough values wait to fill it
    // (or, with nothing gathered, until one does), or until a flush is
    // asked for; a producer wakes the writer only at that depth.
    wake_depth_.store(batch.empty() ? 1 : kBatch - batch.size());
    std::unique_lock lk(wake_mu_);
    asleep_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    auto woken = [&] { return !stalled_.load() && (flush_.load() || depth() >= wake_depth_.load()); };
    if (batch.empty())
      wake_cv_.wait(lk, stop, woken);
    else
      vb::wait_until(wake_cv_, lk, due, stop, woken);
    asleep_.store(false);
  }
}

// ---- HistoryRead --------------------------------------------------------------------------------

ua::StatusCode TagHistoryStore::read_raw(const ua::NodeId &node, ua::DateTime start, ua::DateTime end,
                                         std::size_t skip, std::size_t max, std::vector<ua::DataValue> &out,
                                         bool &more) {
  more = false;
  const std::string table = table_of(node);
  if (table.empty()) return ua::status::BadNodeIdUnknown;
  const bool has_start = start.ticks != 0, has_end = end.ticks != 0;
  if (!has_start && !has_end) return ua::status::BadHistoryOperationInvalid;
  vb::tsdb::Range r;
  if (has_start && has_end) {
    const bool backwards = start.ticks > end.ticks;
    r.from = ceil_ms(backwards ? end : start);
    r.to = floor_ms(backwards ? start : end);
    r.newest_first = backwards;
  } else if (has_start) {
    r.from = ceil_ms(start);
  } else {
    r.to = floor_ms(end);
    r.newest_first = true;
  }
  r.skip = skip;
  r.limit = max >= SIZE_MAX - 1 ? SIZE_MAX : max + 1;
  // No table yet: nothing of the tag was stored.
  const std::optional<std::vector<vb::tsdb::Row>> rows = vb::tsdb::range(read_conn_, table, r);
  if (!rows) return ua::status::Good;
  for (const vb::tsdb::Row &row : *rows) {
    if (out.size() == max) {
      more = true;
      break;
    }
    if (row.size() < 3) continue;
    const auto *ms = std::get_if<int64_t>(&row[0]);
    const auto *type = std::get_if<int64_t>(&row[1]);
    const auto *text = std::get_if<std::string>(&row[2]);
    if (ms == nullptr || type == nullptr || text == nullptr) continue;
    ua::DataValue dv;
    if (*type == 0)
      dv.value = ua::Variant::scalar<int32_t>(static_cast<int32_t>(std::strtoll(text->c_str(), nullptr, 10)));
    else
      dv.value = ua::Variant::scalar<double>(std::strtod(text->c_str(), nullptr));
    dv.source_timestamp = ua::DateTime::from_unix_ms(*ms);
    dv.server_timestamp = dv.source_timestamp;
    out.push_back(std::move(dv));
  }
  return ua::status::Good;
}

bool due_every(std::atomic<int64_t> &last, int64_t every_ms) {
  const auto now = static_cast<int64_t>(vb::clock().mono_ms());
  int64_t prev = last.load(std::memory_order_relaxed);
  if (prev != INT64_MIN && now - prev < every_ms) return false;
  return last.compare_exchange_strong(prev, now, std::memory_order_relaxed);  // else another call was due
}

namespace {

// Server.VendorServerInfo's count of the history values a full queue
// dropped, of the store in use (0 without one).
void show_history_drops(ua::Server &srv, const std::shared_ptr<TagHistoryStore> &store) {
  const ua::NodeId id = ua::NodeId::string(1, kHistoryDroppedNode);
  std::weak_ptr<TagHistoryStore> weak = store;
  ua::DataSource src;
  src.read = [weak](const ua::SessionInfo &, const ua::NodeId &, void *, ua::DataValue &out) {
    const std::shared_ptr<TagHistoryStore> s = weak.lock();
    out.value = ua::Variant::scalar<uint64_t>(s ? s->dropped() : 0);
    return ua::status::Good;
  };
  std::lock_guard lk(srv.lock());
  if (srv.address_space().find(id) == nullptr) {
    ua::Server::VariableSpec v;
    v.id = id;
    v.browse_name = {1, "HistoryValuesDropped"};
    v.display_name = {"", "HistoryValuesDropped"};
    v.description = {"", "Values the tag history dropped at a full queue since the start"};
    v.data_type = ua::ns0_id(ua::ns0::UInt64);
    v.value = ua::Variant::scalar<uint64_t>(0);
    if (srv.add_variable(v, ua::ns0_id(ua::ns0::Server_VendorServerInfo), ua::ns0_id(ua::ns0::HasComponent)) !=
        ua::status::Good) {
      EMS_LOG(LOG_ERR, "the server shows no count of dropped history values: its node cannot be added");
      return;
    }
  }
  srv.set_data_source(id, std::move(src));
}

}  // namespace

void use_history_store(UA_SERVER_PARAM &param, std::shared_ptr<TagHistoryStore> store) {
  if (param.ua_server) {
    param.ua_server->set_history_backend(store);
    show_history_drops(*param.ua_server, store);
  }
  param.isUAHasHistoryData = store != nullptr;
  param.history_store = std::move(store);
}

}  // namespace vb::uaserver
