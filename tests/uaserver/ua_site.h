// A site of the tag database published in a real server: the device
// configuration loaded through the tag database (a stand-in family serves
// "modbus_tcp", so devices are built without a bus), the address-space
// hooks of this library installed, and a loopback server that clients of
// the stack reach. Device numbers are made unique per process, since the
// tag database's root lives for the process.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "opcua/running_server.h"
#include "opcua/ua_client.h"
#include "opcua/ua_server.h"
#include "tagdb/channel.h"
#include "tagdb/dispatch.h"
#include "tagdb/online.h"
#include "tagdb/site_fixture.h"
#include "uaserver/ua_device_nodes.h"
#include "uaserver/ua_server.h"

namespace vb::test {

// Every user logs in with the password "pw"; anonymous sessions too.
class AnyUserWithPw : public ua::AccessControl {
 public:
  ua::StatusCode check_user(const std::string &, const std::string &password) const override {
    return password == "pw" ? ua::status::Good : ua::status::BadUserAccessDenied;
  }
};

// Serves "modbus_tcp" devices and channels without any transport while it
// lives. Other tests of the program register the Modbus library's family
// for that type (their channels really poll), so the family is entered
// anew by every site rather than once, and what the type had before comes
// back afterwards.
class BuslessModbus {
 public:
  BuslessModbus()
      : saved_(tagdb_protocol_family(PROTOCOL_TYPE_MODBUS_TCP)),
        saved_steps_(tagdb_channel_protocol(PROTOCOL_TYPE_MODBUS_TCP)) {
    tagdb_register_protocol_family(&family());
  }
  ~BuslessModbus() {
    if (saved_ != nullptr) tagdb_register_protocol_family(saved_);
    tagdb_register_channel_protocol(PROTOCOL_TYPE_MODBUS_TCP, saved_steps_);
  }
  BuslessModbus(const BuslessModbus &) = delete;
  BuslessModbus &operator=(const BuslessModbus &) = delete;

 private:
  static const protocol_family &family() {
    static const protocol_family f = [] {
      protocol_family made;
      made.name = "busless modbus";
      made.types = {PROTOCOL_TYPE_MODBUS_TCP};
      made.channel_transport = [](const channel_t *) { return std::shared_ptr<void>(std::make_shared<int>(0)); };
      made.channel.function = [](channel_t *) { return 0; };
      return made;
    }();
    return f;
  }
  const protocol_family *saved_;
  channel_protocol_t saved_steps_;
};

// A device number of want that no device of the tag database holds and
// that this helper never gave before: want_1, want_2, ... Never want itself,
// which the other sites of the program (the cabinet fixture's "PCS" and
// "BMS") load under its bare name: look-ups by number and tag key find a
// number's first record, so two fixtures sharing one would each reach the
// other's device.
inline std::string unique_no(const std::string &want) {
  static std::map<std::string, int> used;
  vantor_bridge_t *var = vb::tagdb::make_root();
  for (;;) {
    const std::string no = want + "_" + std::to_string(++used[want]);
    channel_t *c = nullptr;
    device_t *d = nullptr;
    if (find_dev_channel_pr_by_dev_no(var, no.c_str(), &c, &d) != 0) return no;
  }
}

// A device template of each kind of point: read-only and writable integers
// and floats, a system point with an enumeration, an alarm point, a float
// with a description.
inline const char kPointsTemplate[] = R"({"info":{"protocol":["modbus_tcp"],"model":"M-1","vendor":"V-1"},
  "poll_list":[],
  "read_reg":[
    {"tag":"Pread","name":"Power read","type":"int","property":"realdata","prot":[0]},
    {"tag":"St","name":"State","type":"int","property":"system","desc":"0:Idle;1:Busy;","prot":[0]},
    {"tag":"Flt","name":"Fault","type":"int","property":"alarm","prot":[0]},
    {"tag":"Temp","name":"Temperature","type":"float","property":"realdata","desc":"0:Cold;1:Hot;","prot":[0]}],
  "write_reg":[
    {"tag":"P","name":"Power set","type":"int","property":"realdata","prot":[0]},
    {"tag":"F","name":"Factor set","type":"float","property":"realdata","prot":[0]}]})";

class UaSite {
 public:
  UaSite() : saved_seams_(vb::tagdb::ua_seams()), saved_server_(site.var->ua_server_param) {
    param.ua_server = std::make_unique<ua::Server>(loopback_server_config(), std::make_shared<AnyUserWithPw>());
    vb::uaserver::install_ua_seams();
    site.var->ua_server_param = &param;
    site.write_template("points.json", kPointsTemplate);
  }
  ~UaSite() {
    param.ua_server->stop();
    if (thread_.joinable()) thread_.join();
    vb::tagdb::ua_seams() = saved_seams_;
    site.var->ua_server_param = saved_server_;
  }
  UaSite(const UaSite &) = delete;
  UaSite &operator=(const UaSite &) = delete;

  // Loads one device of the points template (on the channel kChannel that
  // all of them share); its number.
  std::string add_device(const std::string &want, const std::string &type = "PCS") {
    const std::string no = unique_no(want);
    site.load(one_class(type, {dev_entry(no, kChannel, "modbus_tcp", "points.json", ",\"addr\":\"1\"")}));
    EXPECT_NE(site.device(no), nullptr) << no;
    return no;
  }
  static constexpr const char *kChannel = "127.0.0.1:1502";
  // The device's Online tag set to online (1 or 0).
  void set_online(const std::string &no, int online) {
    device_t *dev = site.device(no);
    ASSERT_NE(dev, nullptr);
    refresh_special_state(dev, online, SYS_TAG_ONLINE);
  }

  void start() {
    ASSERT_EQ(param.ua_server->start(), ua::status::Good);
    thread_ = std::thread([this] { param.ua_server->run(); });
  }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(param.ua_server->bound_port()); }
  // A client logged in as user (anonymous for ""), or nullptr (test failed).
  std::unique_ptr<ua::Client> client(const std::string &user = "admin") {
    auto c = std::make_unique<ua::Client>();
    const ua::StatusCode s = c->connect(url(), user, user.empty() ? "" : "pw");
    EXPECT_EQ(s, ua::status::Good) << ua::status_text(s);
    return s == ua::status::Good ? std::move(c) : nullptr;
  }

  BuslessModbus busless;
  Site site;
  UA_SERVER_PARAM param;

 private:
  vb::tagdb::ua_device_seams saved_seams_;
  void *saved_server_;
  std::thread thread_;
};

inline UA_NodeId ns1(const std::string &s) { return UA_NodeId::string(1, s); }

// One attribute of a node as the client reads it.
inline ua::DataValue read_attr(ua::Client &c, const UA_NodeId &id, ua::AttributeId attr = ua::AttributeId::value) {
  ua::ReadValueId rv;
  rv.node_id = id;
  rv.attribute_id = static_cast<uint32_t>(attr);
  std::vector<ua::DataValue> out;
  EXPECT_EQ(c.read({rv}, out), ua::status::Good);
  return out.size() == 1 ? out[0] : ua::DataValue{};
}

// The status of a read value (absent: Good).
inline ua::StatusCode status_of(const ua::DataValue &dv) { return dv.status.value_or(ua::status::Good); }

// The one element of a scalar value of type T, or def.
template <class T>
T scalar_of(const ua::DataValue &dv, T def = T{}) {
  const std::vector<T> *v = dv.value ? dv.value->values<T>() : nullptr;
  return v != nullptr && v->size() == 1 ? v->front() : def;
}

}  // namespace vb::test
