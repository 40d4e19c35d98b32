// HistoryRead over a test backend: values pushed from several threads,
// answers capped with continuation points, per-node refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "opcua/ua_client.h"
#include "opcua/running_server.h"
#include "opcua/ua_server.h"
#include "opcua/ua_subscription_services.h"

using namespace vb::ua;

namespace {

// Serves HistoryRead from an in-memory backend through a real server and client. HistoryServer
// sets up an object with two variables, registers H alone for history and then starts the loop.
// Values enter through history_write, land in MemoryHistory under its own mutex, and come back
// through requests built by raw_request and unpacked by values_of. One test follows a continuation
// point from page to page and then releases one; the other checks the status a node gets when it
// has nothing to give.
NodeId s1(const std::string &s) { return NodeId::string(1, s); }

// Values per node in source-time order; unstamped values get a time of
// their own, one millisecond apart.
class MemoryHistory : public HistoryBackend {
 public:
  void write(const NodeId &node, const DataValue &value) override {
    std::lock_guard l(mu_);
    DataValue v = value;
    // The made-up times start at 1'700'000'000'000 ms and lie inside the range raw_request asks
    // for, so no unstamped value drops out of a read. next_ moves under mu_, so two writer threads
    // cannot take the same time.
    if (!v.source_timestamp) v.source_timestamp = DateTime::from_unix_ms(1'700'000'000'000 + next_++);
    auto &list = values_[node.to_string()];
    list.push_back(v);
    // Values with equal times keep their order of arrival. Because the list is sorted on each
    // write, read_raw can page by position without sorting.
    std::stable_sort(list.begin(), list.end(), [](const DataValue &a, const DataValue &b) {
      return a.source_timestamp->ticks < b.source_timestamp->ticks;
    });
  }
  // Both ends of the time range are inclusive, and skip counts values inside the range, not in the
  // whole list. With 300 values in range, skip 200 and max 100 give the last 100 and more is
  // false, since 300 < 300 fails. A node never written yields Good with an empty list.
  StatusCode read_raw(const NodeId &node, DateTime start, DateTime end, std::size_t skip, std::size_t max,
                      std::vector<DataValue> &out, bool &more) override {
    std::lock_guard l(mu_);
    std::vector<DataValue> range;
    for (const auto &v : values_[node.to_string()])
      if (v.source_timestamp->ticks >= start.ticks && v.source_timestamp->ticks <= end.ticks) range.push_back(v);
    // Clamping both ends keeps the iterators inside the vector: a skip beyond the end gives an
    // empty page.
    out.assign(range.begin() + std::min(skip, range.size()),
               range.begin() + std::min(skip + max, range.size()));
    more = skip + max < range.size();
    return status::Good;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<DataValue>> values_;
  int64_t next_ = 0;
};

struct HistoryServer : vb::test::RunningServer {
  // Without a backend H is still registered, so a refusal then comes from the absent backend and
  // not from the node.
  explicit HistoryServer(bool with_backend) {
    Server::ObjectSpec o;
    o.id = s1("Obj");
    o.browse_name = {1, "Obj"};
    srv.add_object(o, ns0_id(ns0::ObjectsFolder), ns0_id(ns0::Organizes));
    for (const char *name : {"H", "Plain"}) {
      Server::VariableSpec v;
      v.id = s1(name);
      v.browse_name = {1, name};
      v.data_type = ns0_id(ns0::Double);
      v.value = Variant::scalar(0.0);
      srv.add_variable(v, s1("Obj"), ns0_id(ns0::HasComponent));
    }
    if (with_backend) srv.set_history_backend(std::make_shared<MemoryHistory>());
    srv.register_history(s1("H"));
    // Zero does not switch paging off: the first test counts on a cap of 100 values per answer.
    srv.set_history_max_values(0);  // 100
    start();
  }
};

// Points pair with nodes by index. A node past the end of cps goes without one, and an empty point
// asks for a read from the start.
HistoryReadRequest raw_request(const std::vector<NodeId> &nodes, const std::vector<ByteString> &cps = {}) {
  ReadRawModifiedDetails d;
  d.start_time = DateTime::from_unix_ms(1'600'000'000'000);
  d.end_time = DateTime::from_unix_ms(1'800'000'000'000);
  HistoryReadRequest req;
  req.history_read_details = to_extension(d);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    HistoryReadValueId h;
    h.node_id = nodes[i];
    if (i < cps.size()) h.continuation_point = cps[i];
    req.nodes_to_read.push_back(h);
  }
  return req;
}

std::vector<DataValue> values_of(const HistoryReadResult &r) {
  HistoryData d;
  // A body that does not decode looks like an empty page here, so callers check the status code
  // and the number of values themselves.
  if (from_extension(r.history_data, d) != status::Good) return {};
  return d.data_values;
}

}  // namespace

TEST(UaHistory, ValuesFromSeveralThreadsComeBackInPagesOfTheCap) {
  HistoryServer h(true);
  // Writers call in without the server lock, from several threads at once.
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&, t] {
      // Each value is distinct: thread 2 at i = 5 writes 2005. A failed ASSERT ends just this
      // writer's lambda, and the total of 300 below would then come up short.
      for (int i = 0; i < 100; ++i) {
        DataValue v;
        v.value = Variant::scalar(t * 1000.0 + i);
        ASSERT_TRUE(h.srv.history_write(s1("H"), v));
      }
    });
  for (auto &w : writers) w.join();
  EXPECT_FALSE(h.srv.history_write(s1("Plain"), DataValue{Variant::scalar(1.0)}));

  Client c;
  ASSERT_EQ(c.connect(h.url()), status::Good);
  Variant hist;
  ASSERT_EQ(c.read_value(s1("H"), hist), status::Good);
  DataValue level;
  ASSERT_EQ(h.srv.read(s1("H"), level, AttributeId::access_level), status::Good);
  EXPECT_EQ((*level.value->values<uint8_t>())[0] & access::history_read, access::history_read);

  std::vector<DataValue> all;
  ByteString cp;
  int pages = 0;
  // The first pass sends an empty point and each later one the point just received. The limit of
  // 10 pages ends the loop even if points keep coming; 300 values at 100 a page need 3.
  do {
    HistoryReadRequest req = raw_request({s1("H")}, {cp});
    HistoryReadResponse resp;
    ASSERT_EQ(c.request(req, resp), status::Good);
    ASSERT_EQ(resp.results.size(), 1u);
    ASSERT_TRUE(resp.results[0].status_code.is_good()) << status_text(resp.results[0].status_code);
    auto page = values_of(resp.results[0]);
    EXPECT_LE(page.size(), 100u);
    all.insert(all.end(), page.begin(), page.end());
    cp = resp.results[0].continuation_point;
    ++pages;
  } while (!cp.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all.size(), 300u);
  // Checking the joined list also covers the borders between pages.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const DataValue &a, const DataValue &b) {
    return a.source_timestamp->ticks < b.source_timestamp->ticks;
  }));

  // A released continuation point is gone.
  HistoryReadRequest first = raw_request({s1("H")});
  HistoryReadResponse r1;
  ASSERT_EQ(c.request(first, r1), status::Good);
  const ByteString held = r1.results[0].continuation_point;
  ASSERT_FALSE(held.empty());
  HistoryReadRequest release = raw_request({s1("H")}, {held});
  release.release_continuation_points = true;
  HistoryReadResponse r2;
  ASSERT_EQ(c.request(release, r2), status::Good);
  // The request as a whole still succeeds; the refusal of the released point is in the result of
  // the node.
  HistoryReadRequest again = raw_request({s1("H")}, {held});
  HistoryReadResponse r3;
  ASSERT_EQ(c.request(again, r3), status::Good);
  EXPECT_EQ(r3.results[0].status_code, status::BadContinuationPointInvalid);
}

TEST(UaHistory, NodesWithoutHistoryAnswerBadEachOnItsOwn) {
  struct Case {
    bool backend;
    NodeId node;
    StatusCode expect;
  } cases[] = {
      {true, s1("Plain"), status::BadHistoryOperationUnsupported},
      {true, s1("Missing"), status::BadNodeIdUnknown},
      {true, s1("H"), status::GoodNoData},
      {false, s1("H"), status::BadHistoryOperationUnsupported},
  };
  for (const auto &k : cases) {
    // A new server per case means H has never been written, hence GoodNoData when a backend is
    // there.
    HistoryServer h(k.backend);
    Client c;
    ASSERT_EQ(c.connect(h.url()), status::Good);
    // H rides along as a second node, so a refusal of the first must still leave two results.
    HistoryReadRequest req = raw_request({k.node, s1("H")});
    HistoryReadResponse resp;
    ASSERT_EQ(c.request(req, resp), status::Good);
    ASSERT_EQ(resp.results.size(), 2u);
    EXPECT_EQ(resp.results[0].status_code, k.expect) << k.node.to_string();
  }
}
