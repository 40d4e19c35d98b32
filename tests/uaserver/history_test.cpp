// The tag history: which refreshes are recorded per history type and what
// the rows in the time-series store then hold, the persistence copy of
// changed values (with and without the history disk), the access levels of
// historised variables, a node-opcua history read across continuation
// points, and a stalled writer whose full queue drops values without
// holding up the channel threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "records/tsdb/tsdb.h"
#include "settings/cabinet.h"
#include "support/test_support.h"
#include "tagdb/persistence.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "uaserver/log_lines.h"
#include "uaserver/ua_device_nodes.h"
#include "uaserver/ua_history.h"
#include "uaserver/ua_history_store.h"
#include "uaserver/ua_site.h"

using namespace vb::test;  // NOLINT: the fixtures of these tests
namespace ua = vb::ua;
namespace fs = std::filesystem;
using vb::uaserver::TagHistoryStore;

namespace {

const std::string kPeers = std::string(VB_SOURCE_DIR) + "/tests/peers";
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct StoreDeleter {
  void operator()(data_presistence_info *h) const { vb::tagdb::free_data_presistence(h); }
};
using Store = std::unique_ptr<data_presistence_info, StoreDeleter>;

// A published site whose server records history when the data disk
// (/mnt/ssd under the scratch root) is there, with the persistence store
// "hist_values" (option -p) on its root.
class HistorySite {
 public:
  explicit HistorySite(bool disk = true, std::size_t capacity = TagHistoryStore::kQueueCapacity)
      : level_(g_ems_log_level) {
    g_ems_log_level = LOG_DEBUG;
    vb::tsdb::set_directory("");
    if (disk) fs::create_directories(s.site.root.path("/mnt/ssd"));
    store = TagHistoryStore::open("", capacity);
    vb::uaserver::use_history_store(s.param, store);
    s.param.user_data.data_persistence = true;
    persist.reset(new_data_presistence("hist_values", 5));
    saved_gv_ = s.site.var->gv;
    s.site.var->gv = persist.get();
  }
  ~HistorySite() {
    s.site.var->gv = saved_gv_;
    tags_.clear();
    for (device_t *d : devs_) vb::tagdb::release_device(d);
    g_ems_log_level = level_;
  }

  device_t *device(const std::string &no, int sample_period = 10) {
    for (device_t *d : devs_)
      if (no == d->no) return d;
    device_t *d = vb::tagdb::new_device();
    std::snprintf(d->no, sizeof d->no, "%s", no.c_str());
    d->sample_period = sample_period;
    EXPECT_EQ(ua_server_add_dev_node(&s.param, nullptr, d), 0);
    devs_.push_back(d);
    return d;
  }
  // A tag of device no published as the tag database publishes it.
  tag_t *tag(const std::string &no, const std::string &name, int type, int history, int sample_period = 10,
             int read_only = 1) {
    device_t *d = device(no, sample_period);
    auto t = std::make_unique<tag_t>(tag_t{});
    t->dev_tag_name = vb::tagdb::keep_text((no + "." + name).c_str());
    t->name = vb::tagdb::keep_text(name.c_str());
    t->data_type = type;
    t->history_type = history;
    t->dev_ptr = d;
    vb::tagdb::persistence_link_published_tag(s.site.var, d, t.get());
    EXPECT_EQ(ua_server_add_data_item(s.site.var, d, t.get(), PROPERTY_REALDATA, read_only, nullptr), 0);
    tags_.push_back(std::move(t));
    return tags_.back().get();
  }

  // The rows of a tag's child table as stored: (datatype, value's text).
  std::vector<std::pair<int64_t, std::string>> texts(const tag_t *t) {
    std::vector<std::pair<int64_t, std::string>> out;
    EXPECT_TRUE(store->drained());
    TAOS *c = taos_connect(nullptr, nullptr, nullptr, "opchistory", 0);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return out;
    int64_t last_ms = INT64_MIN;
    if (auto r = vb::tsdb::range(c, store->table_of(t->node_id), {}))
      for (const auto &row : *r) {
        EXPECT_GT(std::get<int64_t>(row[0]), last_ms) << "time stamps grow";
        last_ms = std::get<int64_t>(row[0]);
        out.emplace_back(std::get<int64_t>(row[1]), std::get<std::string>(row[2]));
      }
    taos_close(c);
    return out;
  }
  // The same, the values read back as numbers.
  std::vector<std::pair<int64_t, double>> rows(const tag_t *t) {
    std::vector<std::pair<int64_t, double>> out;
    for (const auto &[type, text] : texts(t)) out.emplace_back(type, std::strtod(text.c_str(), nullptr));
    return out;
  }

  UaSite s;
  std::shared_ptr<TagHistoryStore> store;
  Store persist;

 private:
  int level_;
  data_presistence_info *saved_gv_ = nullptr;
  std::vector<device_t *> devs_;
  std::vector<std::unique_ptr<tag_t>> tags_;
};

// One refresh of a tag by its channel: the previous value moves to
// last_read_cache and the tag's callbacks run.
void refresh(tag_t *t, double v) {
  t->last_read_cache = t->read_cache;
  if (t->data_type == TYPE_TAG_FLOAT)
    t->read_cache.set_float(v);
  else
    t->read_cache.set_int(static_cast<int64_t>(v));
  reflush_data_up(t);
}

// The persisted value of a linked tag, or NaN when it has no record.
double persisted(const tag_t *t) {
  if (t->shm_tag_p == nullptr) return kNaN;
  const shm_tag_info &r = *t->shm_tag_p;
  if (r.datatype == TYPE_TAG_INT) return static_cast<double>(static_cast<int64_t>(r.tag_cache));
  double d;
  std::memcpy(&d, &r.tag_cache, sizeof d);
  return d;
}

std::vector<double> count_to(int n) {
  std::vector<double> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(History, EachHistoryTypeRecordsItsRefreshesAndPersistsChangedBothValues) {
  HistorySite h;
  ASSERT_NE(h.store, nullptr);
  struct Case {
    const char *what;
    const char *dev;
    int history;
    int type;
    int period;
    std::vector<double> refreshes;
    std::vector<double> recorded;
    double persisted;  // NaN: no record in the persistence store
    int range_warnings;
  };
  const std::vector<double> twenty = count_to(20);
  const Case cases[] = {
      {"change", "PCS_H", HISTORY_TYPE_CHANGE, TYPE_TAG_INT, 10, {5, 5, 7, 7, 7, 9}, {5, 7, 9}, kNaN, 0},
      {"change, same value", "PCS_H", HISTORY_TYPE_CHANGE, TYPE_TAG_INT, 10, {0, 0, 0}, {}, kNaN, 0},
      {"period 10", "PCS_P10", HISTORY_TYPE_PERIOD, TYPE_TAG_INT, 10, twenty, {10, 20}, kNaN, 0},
      {"period 0", "PCS_P0", HISTORY_TYPE_PERIOD, TYPE_TAG_INT, 0, {4, 4, 4}, {4, 4, 4}, kNaN, 0},
      {"period 1", "PCS_P1", HISTORY_TYPE_PERIOD, TYPE_TAG_FLOAT, 1, {1.5, 1.5}, {1.5, 1.5}, kNaN, 0},
      // Changed at the first refresh and at the tenth, where the period is
      // due as well: still one record there.
      {"both on EMS", "EMS", HISTORY_TYPE_BOTH, TYPE_TAG_INT, 10, {3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4}, {3, 4}, 4, 0},
      {"both on a mirrored device", "LC1.PCS01", HISTORY_TYPE_BOTH, TYPE_TAG_INT, 10, {1, 2}, {1, 2}, kNaN, 0},
      {"out of range", "PCS_F", HISTORY_TYPE_CHANGE, TYPE_TAG_FLOAT, 10, {kInf, 2e100, -5e99, kNaN}, {-5e99}, kNaN, 3},
      {"undefined type", "PCS_U", 7, TYPE_TAG_INT, 1, {1, 2, 3}, {}, kNaN, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vb::LogCapture log;
    tag_t *t = h.tag(c.dev, "V" + std::to_string(++n), c.type, c.history, c.period);
    for (double v : c.refreshes) refresh(t, v);
    const auto rows = h.rows(t);
    ASSERT_EQ(rows.size(), c.recorded.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, c.type == TYPE_TAG_INT ? 0 : 1);
      EXPECT_EQ(rows[i].second, c.recorded[i]) << i;
    }
    if (std::isnan(c.persisted))
      EXPECT_TRUE(std::isnan(persisted(t)));
    else
      EXPECT_EQ(persisted(t), c.persisted);
    EXPECT_EQ(program_lines(log, LOG_WARNING, "float value out of range"), c.range_warnings);
    EXPECT_EQ(program_lines(log, LOG_ERR, "history type cfg error, type = 7"),
              c.history == 7 ? static_cast<int>(c.refreshes.size()) : 0);
  }
}

// A value's text in its row is what the files of earlier versions hold
// and the export copies: "%.17g" for a double (every double read back
// exactly), the decimal integer otherwise.
TEST(History, AValueIsStoredAsItsPrintfText) {
  HistorySite h;
  ASSERT_NE(h.store, nullptr);
  const std::vector<double> doubles = {0.1,   1.0 / 3, -2.5e17, 1e-300, 123456789.125, 5,  -0.0,
                                       1e16, 1e17,    4.9e-324, -9.999e99, 0.30000000000000004};
  const std::vector<double> integers = {0, -7, 2147483647, -2147483648.0};
  tag_t *f = h.tag("PCS_T", "F", TYPE_TAG_FLOAT, HISTORY_TYPE_PERIOD, 0);
  tag_t *i = h.tag("PCS_T", "I", TYPE_TAG_INT, HISTORY_TYPE_PERIOD, 0);
  for (double v : doubles) refresh(f, v);
  for (double v : integers) refresh(i, v);
  const auto printf_text = [](const char *fmt, auto v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, fmt, v);
    return std::string(buf);
  };
  std::vector<std::pair<int64_t, std::string>> want_f, want_i;
  for (double v : doubles) want_f.emplace_back(1, printf_text("%.17g", v));
  for (double v : integers) want_i.emplace_back(0, printf_text("%lld", static_cast<long long>(v)));
  EXPECT_EQ(h.texts(f), want_f);
  EXPECT_EQ(h.texts(i), want_i);
}

TEST(History, ServerInitOpensTheStoreOnlyWithItsDirectory) {
  vb::tsdb::set_directory("");
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "data disk" : "no data disk");
    TempRoot root;
    if (disk) fs::create_directories(root.path("/mnt/ssd"));
    cabinet_info_tm cab{};
    UA_BASE_DATA base;
    base.en_encryption = false;
    base.open_history = true;
    base.someExInfo[0] = &cab;
    auto *p = static_cast<UA_SERVER_PARAM *>(ua_server_init(&base));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->isUAHasHistoryData, disk);
    EXPECT_EQ(fs::is_directory(root.path("/mnt/ssd/taos")), disk);
  }
}

TEST(History, WithoutTheHistoryDiskNothingIsRecordedAndChangedValuesStillPersist) {
  HistorySite h(false);
  ASSERT_EQ(h.store, nullptr);
  EXPECT_FALSE(h.s.param.isUAHasHistoryData);
  tag_t *t = h.tag("EMS", "Keep", TYPE_TAG_INT, HISTORY_TYPE_BOTH);
  tag_t *p = h.tag("PCS_N", "Soc", TYPE_TAG_FLOAT, HISTORY_TYPE_PERIOD);
  for (double v : {11, 12, 13}) refresh(t, v);
  refresh(p, 1.0);
  EXPECT_EQ(persisted(t), 13);
  EXPECT_FALSE(fs::exists(h.s.site.root.path("/mnt/ssd")));
  h.s.start();
  {
    auto c = h.s.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(scalar_of<uint8_t>(read_attr(*c, t->node_id, ua::AttributeId::access_level)), 1);
    EXPECT_FALSE(scalar_of<bool>(read_attr(*c, p->node_id, ua::AttributeId::historizing), true));
  }
  EXPECT_GE(vb::tagdb::persistence_db_pass(h.persist.get()), 1);
  // A restart: the store opened again restores the newest value into the
  // tag published again, not one of an earlier run.
  h.persist.reset(new_data_presistence("hist_values", 5));
  h.s.site.var->gv = h.persist.get();
  tag_t *again = h.tag("EMS", "Keep", TYPE_TAG_INT, HISTORY_TYPE_BOTH);
  EXPECT_EQ(again->read_cache.to_int(), 13);
}

TEST(History, HistorisedVariablesCarryHistoryReadAndNodeOpcuaReadsAcrossContinuationPoints) {
  ASSERT_TRUE(exists(kPeers + "/node_modules/node-opcua")) << "run scripts/bootstrap";
  HistorySite h;
  ASSERT_NE(h.store, nullptr);
  tag_t *ro = h.tag("PCS_R", "Pread", TYPE_TAG_INT, HISTORY_TYPE_PERIOD, 1, 1);
  tag_t *rw = h.tag("PCS_R", "Pset", TYPE_TAG_FLOAT, HISTORY_TYPE_CHANGE, 1, 0);
  tag_t *off = h.tag("PCS_R", "Plain", TYPE_TAG_INT, HISTORY_TYPE_OFF, 1, 1);
  for (int i = 1; i <= 25; ++i) refresh(ro, i);
  refresh(off, 3);
  ASSERT_TRUE(h.store->drained());
  h.s.param.ua_server->set_history_max_values(10);
  h.s.start();
  {
    auto c = h.s.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(scalar_of<uint8_t>(read_attr(*c, ro->node_id, ua::AttributeId::access_level)), 5);
    EXPECT_EQ(scalar_of<uint8_t>(read_attr(*c, rw->node_id, ua::AttributeId::access_level)), 7);
    EXPECT_EQ(scalar_of<uint8_t>(read_attr(*c, off->node_id, ua::AttributeId::access_level)), 1);
    EXPECT_TRUE(scalar_of<bool>(read_attr(*c, ro->node_id, ua::AttributeId::historizing)));
    EXPECT_FALSE(scalar_of<bool>(read_attr(*c, off->node_id, ua::AttributeId::historizing), true));
  }
  int rc = -1;
  const std::string out = run_capture({"/usr/bin/node", kPeers + "/ua_history_read.js", "--url", h.s.url(), "--node",
                                       "ns=1;s=" + std::string(ro->dev_tag_name), "--user", "admin", "--password",
                                       "pw"},
                                      &rc);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> pages;
  std::vector<int> values;
  std::string done;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "page") pages.push_back(line.substr(5));
    if (kind == "value") {
      std::string time;
      int v = 0;
      w >> time >> v;
      values.push_back(v);
    }
    if (kind == "DONE") done = line;
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"1 10 Good 1", "2 10 Good 1", "3 5 Good 0"}));
  std::vector<int> want;
  for (int i = 1; i <= 25; ++i) want.push_back(i);
  EXPECT_EQ(values, want);
  EXPECT_EQ(done, "DONE 25 3");
}

// What another connection finds of a tag's rows: only what the writer
// committed.
std::size_t committed_rows(const HistorySite &h, const tag_t *t) {
  TAOS *c = taos_connect(nullptr, nullptr, nullptr, "opchistory", 0);
  if (c == nullptr) return 0;
  const auto r = vb::tsdb::range(c, h.store->table_of(t->node_id), {});
  taos_close(c);
  return r ? r->size() : 0;
}

// A value is committed within a second of the program clock, without a
// stop or a flush: SIGKILL loses at most that second. A full batch is
// committed at once.
TEST(History, AValueIsCommittedWithinASecondAndAFullBatchAtOnce) {
  vb::ScopedManualClock clock;
  HistorySite h;
  ASSERT_NE(h.store, nullptr);
  tag_t *t = h.tag("PCS_C", "P", TYPE_TAG_INT, HISTORY_TYPE_PERIOD, 1);
  refresh(t, 1);
  // Taken into the writer's batch, which is due a second from now.
  ASSERT_TRUE(eventually([&] { return h.store->depth() == 0; }));
  clock->advance(999);
  EXPECT_EQ(committed_rows(h, t), 0u) << "a batch gathers for a second";
  clock->advance(1);
  EXPECT_TRUE(eventually([&] { return committed_rows(h, t) == 1; })) << "due a second after its first value";

  tag_t *u = h.tag("PCS_C", "Q", TYPE_TAG_INT, HISTORY_TYPE_PERIOD, 1);
  for (int i = 1; i <= 4096; ++i) refresh(u, i);
  EXPECT_TRUE(eventually([&] { return committed_rows(h, u) == 4096; })) << "4,096 values: committed, the clock still";
}

// A batch whose transaction fails (here another connection holds the
// database's write lock, so the writer's begin gives up after the busy
// wait) is lost whole: one line when such batches begin, not one per table
// each second, and one with the count when a batch is stored again. The
// tables stand and take the next values.
TEST(History, BatchesThatCannotBeCommittedAreLoggedOncePerRun) {
  HistorySite h;
  ASSERT_NE(h.store, nullptr);
  std::vector<tag_t *> tags;
  for (const char *n : {"A", "B", "C"}) tags.push_back(h.tag("PCS_L", n, TYPE_TAG_INT, HISTORY_TYPE_PERIOD, 1));
  for (tag_t *t : tags) refresh(t, 1);
  for (tag_t *t : tags) ASSERT_EQ(h.rows(t).size(), 1u);
  TAOS *lock = taos_connect(nullptr, nullptr, nullptr, "opchistory", 0);
  ASSERT_NE(lock, nullptr);
  TAOS_RES *r = taos_query(lock, "BEGIN IMMEDIATE");
  ASSERT_EQ(taos_errno(r), 0);
  taos_free_result(r);
  vb::LogCapture log;
  for (int batch = 2; batch <= 3; ++batch) {
    for (tag_t *t : tags) refresh(t, batch);
    ASSERT_TRUE(h.store->drained(std::chrono::seconds(30)));
  }
  EXPECT_EQ(program_lines(log, LOG_ERR, "history: a batch of 3 values of 3 tables was not stored"), 1)
      << "once for the run of failed batches";
  EXPECT_EQ(program_lines(log, LOG_ERR, "values not stored"), 0) << "no line for each table";
  r = taos_query(lock, "ROLLBACK");
  taos_free_result(r);
  taos_close(lock);
  for (tag_t *t : tags) refresh(t, 4);
  const std::vector<std::pair<int64_t, double>> kept = {{0, 1}, {0, 4}};
  for (tag_t *t : tags) EXPECT_EQ(h.rows(t), kept) << t->dev_tag_name;
  EXPECT_EQ(program_lines(log, LOG_ERR, "history: batches are stored again; 6 values were lost"), 1);
}

TEST(History, AStalledWriterFillsTheQueueAndTheChannelsGoOn) {
  constexpr std::size_t kCapacity = 32768;
  constexpr int kThreads = 8, kRefreshes = 5000;
  HistorySite h(true, kCapacity);
  ASSERT_NE(h.store, nullptr);
  std::vector<tag_t *> tags;
  for (int i = 0; i < kThreads; ++i)
    tags.push_back(h.tag("PCS_S", "T" + std::to_string(i), TYPE_TAG_INT, HISTORY_TYPE_PERIOD, 1));
  vb::LogCapture log;
  h.store->stall_writer(true);
  std::vector<std::thread> channels;
  for (tag_t *t : tags)
    channels.emplace_back([t] {
      for (int i = 1; i <= kRefreshes; ++i) refresh(t, i);
    });
  for (auto &c : channels) c.join();  // none waited for the writer
  EXPECT_EQ(h.store->depth(), kCapacity);
  EXPECT_EQ(h.store->dropped(), static_cast<uint64_t>(kThreads * kRefreshes) - kCapacity);
  const uint64_t dropped = static_cast<uint64_t>(kThreads * kRefreshes) - kCapacity;
  EXPECT_EQ(program_lines(log, LOG_ERR, "history queue full (32768 values): values are dropped"), 1)
      << "once for the episode";
  EXPECT_GE(program_lines(log, LOG_WARNING, "save history write_limit:[limit:20000,cur:"), 1);
  h.store->stall_writer(false);
  std::size_t stored = 0;
  for (tag_t *t : tags) stored += h.rows(t).size();
  EXPECT_EQ(stored, kCapacity) << "every queued value is stored";
  const std::size_t first = h.rows(tags[0]).size();
  // The next value is taken: the episode ends with its count.
  EXPECT_EQ(program_lines(log, LOG_ERR, "history queue takes values again"), 0);
  refresh(tags[0], kRefreshes + 1);
  EXPECT_EQ(program_lines(log, LOG_ERR,
                          "history queue takes values again: " + std::to_string(dropped) +
                              " values dropped while it was full (" + std::to_string(dropped) + " since the start)"),
            1);
  EXPECT_EQ(h.store->dropped(), dropped);
  EXPECT_EQ(h.rows(tags[0]).size(), first + 1);
  // The server's diagnostics show the count.
  ua::DataValue shown;
  ASSERT_EQ(h.s.param.ua_server->read(ua::NodeId::string(1, vb::uaserver::kHistoryDroppedNode), shown),
            ua::status::Good);
  ASSERT_TRUE(shown.value);
  const auto *n = shown.value->values<uint64_t>();
  ASSERT_TRUE(n != nullptr && n->size() == 1);
  EXPECT_EQ(n->front(), dropped) << "Server.VendorServerInfo.HistoryValuesDropped";
}
