// The answers of the OPC UA services on a device's address space, byte for
// byte as recorded: a read of every attribute of each kind of node (the
// device object, its folders, tag variables of every kind, an enumeration
// type made from a description, a historised variable), browses both ways,
// path translations, writes (good and refused), a subscription's items and
// first notification, and a history read. A change of how the nodes are
// held must leave every answer as it is.
//
// Each answer is the response encoded as the server sends it, with what
// differs from run to run set to 0 first (the response header's time and
// handle, the subscription and item ids, the notification's publish time);
// service_answers.txt holds them. VB_RECORD_UA_ANSWERS=1 writes the file
// anew from this build (for a change that means to change an answer).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "opcua/ua_encoding.h"
#include "opcua/ua_services.h"
#include "opcua/ua_subscription_services.h"
#include "records/tsdb/tsdb.h"
#include "uaserver/ua_history_store.h"
#include "uaserver/ua_site.h"

using namespace vb::test;  // NOLINT: the fixtures of these tests
namespace ua = vb::ua;
namespace fs = std::filesystem;

namespace {

const std::string kRecorded = std::string(VB_SOURCE_DIR) + "/tests/uaserver/service_answers.txt";

// Points of each kind, one of them historised on change.
const char kTemplate[] = R"({"info":{"protocol":["modbus_tcp"],"model":"M-1","vendor":"V-1"},
  "poll_list":[],
  "read_reg":[
    {"tag":"Pread","name":"Power read","type":"int","property":"realdata","prot":[0]},
    {"tag":"St","name":"State","type":"int","property":"system","desc":"0:Idle;1:Busy;","prot":[0]},
    {"tag":"Flt","name":"Fault","type":"int","property":"alarm","prot":[0]},
    {"tag":"Temp","name":"Temperature","type":"float","property":"realdata","desc":"0:Cold;1:Hot;","prot":[0]},
    {"tag":"Hist","name":"Historised","type":"float","property":"realdata","history":"change","prot":[0]}],
  "write_reg":[
    {"tag":"P","name":"Power set","type":"int","property":"realdata","prot":[0]},
    {"tag":"F","name":"Factor set","type":"float","property":"realdata","prot":[0]}]})";

std::string hex(const std::vector<uint8_t> &b) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The device number the answers were recorded with: a number of another
// run (a repeat in one process) of the same length reads as it.
constexpr const char *kRecordedDevice = "GOLDEN_1";

template <class Resp>
std::string encoded(Resp resp, const std::string &dev) {
  resp.response_header.timestamp = {};
  resp.response_header.request_handle = 0;
  ua::Writer w;
  ua::encode(w, resp);
  std::string out = hex(w.bytes());
  const std::string from = hex({dev.begin(), dev.end()});
  const std::string to = hex({kRecordedDevice, kRecordedDevice + std::string(kRecordedDevice).size()});
  for (std::size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size()) out.replace(at, from.size(), to);
  return out;
}

// The recorded answers: case name -> hex.
std::map<std::string, std::string> recorded() {
  std::map<std::string, std::string> out;
  std::ifstream f(kRecorded);
  std::string line;
  while (std::getline(f, line)) {
    const auto sp = line.find(' ');
    if (line.empty() || line[0] == '#' || sp == std::string::npos) continue;
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

class ServiceAnswers : public ::testing::Test {
 protected:
  ServiceAnswers() {
    fs::create_directories(s.site.root.path("/mnt/ssd"));
    vb::tsdb::set_directory("");
    store_ = vb::uaserver::TagHistoryStore::open("");
    vb::uaserver::use_history_store(s.param, store_);
    s.site.write_template("gold.json", kTemplate);
    s.site.load(one_class("PCS", {dev_entry(dev_, UaSite::kChannel, "modbus_tcp", "gold.json", ",\"addr\":\"1\"")}));
    s.start();
    client_ = s.client();
  }
  ~ServiceAnswers() override {
    client_.reset();
    vb::uaserver::use_history_store(s.param, nullptr);
    store_.reset();
    vb::tsdb::set_directory("");
  }

  template <class Resp>
  void answer(const std::string &name, const Resp &resp) {
    answers_.emplace_back(name, encoded(resp, dev_));
  }
  UA_NodeId tag(const std::string &t) const { return ns1(dev_ + "." + t); }

  // Compares with the recorded answers, or records them.
  void check() {
    if (const char *rec = std::getenv("VB_RECORD_UA_ANSWERS"); rec != nullptr && std::string(rec) == "1") {
      std::ofstream f(kRecorded);
      f << "# The OPC UA services' answers on a device (service_answers_test.cpp): case, encoded response.\n";
      for (const auto &[n, h] : answers_) f << n << " " << h << "\n";
      GTEST_SKIP() << "recorded " << answers_.size() << " answers in " << kRecorded;
    }
    const auto want = recorded();
    ASSERT_FALSE(want.empty()) << kRecorded << " holds no answers";
    for (const auto &[n, h] : answers_) {
      auto it = want.find(n);
      if (it == want.end()) {
        ADD_FAILURE() << n << ": no recorded answer";
        continue;
      }
      EXPECT_EQ(h, it->second) << n << ": the answer changed";
    }
    EXPECT_EQ(answers_.size(), want.size()) << "every recorded case is asked";
  }

  // The generated device number never changes with the order of the tests:
  // only this test asks for it.
  const std::string dev_ = unique_no("GOLDEN");
  UaSite s;
  std::shared_ptr<vb::uaserver::TagHistoryStore> store_;
  std::unique_ptr<ua::Client> client_;
  std::vector<std::pair<std::string, std::string>> answers_;
};

}  // namespace

TEST_F(ServiceAnswers, EveryServiceAnswersAsRecorded) {
  if (dev_.size() != std::string(kRecordedDevice).size()) GTEST_SKIP() << "the tenth run or later in one process";
  ASSERT_TRUE(client_);
  ua::Client &c = *client_;
  std::vector<std::pair<std::string, UA_NodeId>> nodes = {
      {"device", ns1(dev_)},
      {"folder_status", ns1(dev_ + ".STATUS")},
      {"folder_data", ns1(dev_ + ".DATA")},
      {"folder_setting", ns1(dev_ + ".SETTING")},
      {"folder_alarm", ns1(dev_ + ".ALARM")},
      {"int", tag("Pread")},
      {"system_enum", tag("St")},
      {"alarm", tag("Flt")},
      {"float_desc", tag("Temp")},
      {"historised", tag("Hist")},
      {"writable_int", tag("P")},
      {"writable_float", tag("F")},
      {"online", tag("Online")},
      {"missing", tag("Nothing")},
  };
  // The enumeration type made from a tag's description.
  {
    ua::ReadRequest req;
    ua::ReadValueId rv;
    rv.node_id = tag("St");
    rv.attribute_id = static_cast<uint32_t>(ua::AttributeId::data_type);
    req.nodes_to_read.push_back(rv);
    ua::ReadResponse resp;
    ASSERT_EQ(c.request(req, resp), ua::status::Good);
    const auto *type = resp.results.at(0).value ? resp.results[0].value->values<ua::NodeId>() : nullptr;
    ASSERT_TRUE(type != nullptr && type->size() == 1);
    nodes.emplace_back("enum_type", type->front());
  }
  // Reads: every attribute of each node, no time stamps.
  for (const auto &[name, id] : nodes) {
    ua::ReadRequest req;
    req.timestamps_to_return = ua::TimestampsToReturn::neither;
    for (uint32_t a = 1; a <= 27; ++a) {
      ua::ReadValueId rv;
      rv.node_id = id;
      rv.attribute_id = a;
      req.nodes_to_read.push_back(rv);
    }
    ua::ReadResponse resp;
    ASSERT_EQ(c.request(req, resp), ua::status::Good) << name;
    answer("read." + name, resp);
  }
  // Browses of every node, both ways, every reference, every field.
  for (const auto &[name, id] : nodes) {
    for (const ua::BrowseDirection dir : {ua::BrowseDirection::forward, ua::BrowseDirection::inverse}) {
      ua::BrowseRequest b;
      ua::BrowseDescription d;
      d.node_id = id;
      d.browse_direction = dir;
      d.result_mask = ua::browse_result::all;
      b.nodes_to_browse.push_back(d);
      ua::BrowseResponse br;
      ASSERT_EQ(c.request(b, br), ua::status::Good) << name;
      answer("browse." + name + "." + (dir == ua::BrowseDirection::forward ? "forward" : "inverse"), br);
    }
  }
  // Paths from the Objects folder.
  {
    ua::TranslateBrowsePathsToNodeIdsRequest t;
    const std::vector<std::vector<std::string>> paths = {
        {dev_}, {dev_, "DATA"}, {dev_, "DATA", "Pread"}, {dev_, "STATUS", "St"}, {dev_, "nothing"}};
    for (const auto &p : paths) {
      ua::BrowsePath bp;
      bp.starting_node = ua::ns0_id(ua::ns0::ObjectsFolder);
      for (const std::string &e : p) {
        ua::RelativePathElement el;
        el.reference_type_id = ua::ns0_id(ua::ns0::HierarchicalReferences);
        el.include_subtypes = true;
        el.target_name = {1, e};
        bp.relative_path.elements.push_back(el);
      }
      t.browse_paths.push_back(bp);
    }
    ua::TranslateBrowsePathsToNodeIdsResponse tr;
    ASSERT_EQ(c.request(t, tr), ua::status::Good);
    answer("translate", tr);
  }
  // Writes: a writable tag, a read-only one, a wrong type, an attribute
  // that is not writable, a missing node.
  {
    ua::WriteRequest w;
    auto value = [&](const UA_NodeId &id, ua::Variant v, ua::AttributeId a = ua::AttributeId::value) {
      ua::WriteValue wv;
      wv.node_id = id;
      wv.attribute_id = static_cast<uint32_t>(a);
      wv.value.value = std::move(v);
      w.nodes_to_write.push_back(wv);
    };
    value(tag("P"), ua::Variant::scalar<int32_t>(7));
    value(tag("F"), ua::Variant::scalar<double>(0.5));
    value(tag("F"), ua::Variant::scalar<float>(0.5F));
    value(tag("Pread"), ua::Variant::scalar<int32_t>(7));
    value(tag("P"), ua::Variant::scalar<std::string>("seven"));
    value(tag("P"), ua::Variant::scalar<ua::LocalizedText>({"", "x"}), ua::AttributeId::display_name);
    value(tag("Nothing"), ua::Variant::scalar<int32_t>(1));
    ua::WriteResponse wr;
    ASSERT_EQ(c.request(w, wr), ua::status::Good);
    answer("write", wr);
  }
  // A subscription: its items on three variables and a missing node, then
  // its first notification (the values as they stand).
  {
    ua::CreateSubscriptionRequest cs;
    cs.requested_publishing_interval = 100;
    ua::CreateSubscriptionResponse csr;
    ASSERT_EQ(c.request(cs, csr), ua::status::Good);
    const uint32_t sid = csr.subscription_id;
    csr.subscription_id = 0;
    answer("subscribe.create", csr);
    ua::CreateMonitoredItemsRequest mi;
    mi.subscription_id = sid;
    mi.timestamps_to_return = ua::TimestampsToReturn::neither;
    uint32_t handle = 0;
    for (const char *t : {"Pread", "St", "Temp", "Nothing"}) {
      ua::MonitoredItemCreateRequest r;
      r.item_to_monitor.node_id = tag(t);
      r.item_to_monitor.attribute_id = static_cast<uint32_t>(ua::AttributeId::value);
      r.requested_parameters.client_handle = ++handle;
      r.requested_parameters.sampling_interval = 100;
      mi.items_to_create.push_back(r);
    }
    ua::CreateMonitoredItemsResponse mir;
    ASSERT_EQ(c.request(mi, mir), ua::status::Good);
    for (auto &r : mir.results) r.monitored_item_id = 0;
    answer("subscribe.items", mir);
    ua::PublishRequest p;
    ua::PublishResponse pr;
    ASSERT_EQ(c.request(p, pr), ua::status::Good);
    pr.subscription_id = 0;
    pr.notification_message.publish_time = {};
    answer("subscribe.publish", pr);
  }
  // A history read of three stored values, oldest first.
  {
    ASSERT_NE(store_, nullptr);
    for (int i = 0; i < 3; ++i) {
      ua::DataValue dv;
      dv.value = ua::Variant::scalar<double>(1.5 * i);
      dv.source_timestamp = ua::DateTime::from_unix_ms(1'700'000'000'000 + 1000 * i);
      store_->write(tag("Hist"), dv);
    }
    ASSERT_TRUE(store_->drained());
    ua::ReadRawModifiedDetails raw;
    raw.start_time = ua::DateTime::from_unix_ms(1'600'000'000'000);
    raw.end_time = ua::DateTime::from_unix_ms(1'800'000'000'000);
    ua::HistoryReadRequest h;
    h.history_read_details = ua::to_extension(raw);
    ua::HistoryReadValueId id;
    id.node_id = tag("Hist");
    h.nodes_to_read.push_back(id);
    ua::HistoryReadResponse hr;
    ASSERT_EQ(c.request(h, hr), ua::status::Good);
    answer("history_read", hr);
  }
  check();
}
