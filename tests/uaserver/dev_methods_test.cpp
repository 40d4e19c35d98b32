// The device methods of the System object: device functions against the
// simulated PCS (tests/peers/site_sim.py) polled by a real Modbus channel,
// forcing seen by node-opcua, and raw frames on an RTU line of a socat
// pseudo-terminal served by pymodbus (tests/peers/modbus_peer.py), with a
// double of the bus call for what the line cannot show.
#include "uaserver/dev_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/pe.h"
#include "common/codec.h"
#include "common/json.h"
#include "meter/modbus_channel.h"
#include "meter/site_sim_fixture.h"
#include "method_call.h"
#include "method_server.h"
#include "modbus/peer_process.h"
#include "platform/root.h"
#include "tagdb/binding.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"
#include "uaserver/method_text.h"
#include "uaserver/ua_server.h"

namespace {

using vb::test::call_method;
using vb::test::dev_entry;
using vb::test::one_class;
using vb::test::SimDevice;
using vb::test::SiteSim;

// Comes with status Bad when an argument of a device function is missing, empty or 65 characters
// long. A value that is merely no number is instead a Good call whose JSON holds code 1.
constexpr const char *kPageText = "Please enter the correct page number and page size.";

// A device number new to this process (the tag database keeps every device
// it ever loaded).
std::string fresh_no(const std::string &want) {
  // One counter serves all prefixes: a first call for SIM_PCS gives SIM_PCS1, and a following call
  // for RTU gives RTU2. The increment has no lock, so calls belong on the test's thread.
  static int n = 0;
  return want + std::to_string(++n);
}

// The simulated PCS on a Modbus channel of its own, polled, with the
// power-equipment adapter its template names ("gsstes"), or with another.
class SimPcs {
 public:
  // Templates are written where vb_path points, so the scratch root has to exist before this
  // object. The members are initialised in their declared order, sim first, because the device
  // entry needs the simulator's channel text. The template must be on disk before the load names
  // it, and the channel thread starts last.
  explicit SimPcs(std::vector<std::string> knobs, const std::string &adapter = "")
      : sim(std::move(knobs)), no(fresh_no("SIM_PCS")) {
    EXPECT_TRUE(sim.ready());
    SiteSim::install_templates();
    std::string tpl = "sim_pcs.json";
    if (!adapter.empty()) {
      std::string text = vb::test::slurp(vb_path("/app/template/sim_pcs.json"));
      const std::string from = R"("adapter": "gsstes")";
      const std::size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos);
      // EXPECT_NE records a failure but runs on, so the position is tested again here: replace at
      // npos would throw std::out_of_range.
      if (at != std::string::npos) text.replace(at, from.size(), "\"adapter\": \"" + adapter + "\"");
      // The changed copy gets a name of its own, for example sim_pcs_common_pcs.json, and the
      // installed sim_pcs.json keeps its adapter.
      tpl = "sim_pcs_" + adapter + ".json";
      vb::test::spit(vb_path("/app/template/" + tpl), text);
    }
    meter_register_channel_functions();
    load_device_cfg(vb::tagdb::make_root(),
                    one_class("PCS", {dev_entry(no, sim.channel(SimDevice::pcs), "modbus_tcp", tpl,
                                                ",\"addr\":\"1\",\"user_def\":\"frame_timeout=500;\"")})
                        .c_str(),
                    0);
    vantor_bridge_later_handle();
    pe_adapter_probe();
    channel_t *c = nullptr;
    device_t *d = nullptr;
    EXPECT_EQ(find_dev_channel_pr_by_dev_no(vb::tagdb::make_root(), no.c_str(), &c, &d), 0) << no;
    // A constructor cannot use the ASSERT macros, so a failed lookup shows up as a null chan: no
    // thread is started here, the destructor stops none, and the test can assert on the pointer.
    chan = c;
    if (chan != nullptr) {
      EXPECT_EQ(vb::tagdb::start_channel_thread(chan), 0);
    }
  }
  ~SimPcs() {
    // The body of the destructor runs before the members go, so the polling thread ends while the
    // simulator is still there. A test may already have stopped the thread itself, so this can be
    // the second stop for the same channel.
    if (chan != nullptr) vb::tagdb::stop_channel_thread(chan);
  }
  SimPcs(const SimPcs &) = delete;
  SimPcs &operator=(const SimPcs &) = delete;

  tag_t *tag(const std::string &name) const {
    // The key is the device number, a dot and the name, as in SIM_PCS1.ActivePower. The tests
    // dereference the result directly, so the name has to be one that the template defines.
    return find_tag_by_name(vb::tagdb::make_root(), (no + "." + name).c_str());
  }
  int32_t reg_i32(int addr) const {
    // The result of read_i32 is dropped; the start value INT32_MIN is there so that a read that
    // sets nothing cannot pass for an expected set-point such as 500.
    int32_t v = INT32_MIN;
    sim.read_i32(SimDevice::pcs, addr, &v);
    return v;
  }
  int reg(int addr) const {
    uint16_t v = 0;
    // A register holds 0 to 65535, so -1 can only mean that the read failed.
    return sim.read(SimDevice::pcs, addr, 1, &v) ? v : -1;
  }
  // A write of "WorkMode" (register 1) through the facade that has reached
  // the register: the channel carries its writes out in order, so every
  // write queued before it has been carried out too.
  bool writes_done(int mode) const {
    const std::string v = std::to_string(mode);
    // A refused call returns false at once, without the wait of up to 10 seconds. The mode must
    // differ from what register 1 already holds, or the wait would be over immediately and prove
    // nothing about the queue; the test therefore passes 3 first and 4 later.
    return call_method(&ua_set_function, {no, "set_mode", v}).text() == R"({"data":0,"info":0})" &&
           vb::test::eventually([&] { return reg(1) == mode; }, std::chrono::seconds(10));
  }

  SiteSim sim;
  std::string no;
  channel_t *chan = nullptr;
};

// Registers of the simulated PCS (its register map).
constexpr int kStartStopCtr = 0, kActPowSet = 4;
constexpr int kPcsOn = 0xFF00;

}  // namespace

// Running, the simulated PCS's output follows its set-point up to what the
// BMS allows: at SOC 53.385 the rack is at 771.25 V, so 16 A gives 12.34 kW.
// The common adapter reads the template's functions in their tags' types
// ("gsstes" reads its power as a whole number).
TEST(DeviceFunctions, ReachTheSimulatedPcsThroughItsAdapter) {
  // Declared first and so destroyed last: the SimPcs below, with its thread and template files, is
  // gone before the scratch root is.
  vb::test::TempRoot root;
  vb::LogCapture log;
  // 771.25 V times 16 A is 12340 W. The set-point of 50 written below lies above that, so the
  // limit and not the set-point decides the power that is read back.
  SimPcs pcs({"--pcs-on", "--soc", "53.385", "--bms-max-current", "16"}, "common_pcs");
  ASSERT_NE(pcs.chan, nullptr);
  ASSERT_TRUE(vb::test::eventually([&] { return pcs.tag("Online")->read_cache.to_int() == 1; },
                                   std::chrono::seconds(10)));

  EXPECT_EQ(call_method(&ua_set_function, {pcs.no, "set_power", "50"}).text(), R"({"data":0,"info":0})");
  // The reply only says that the write was accepted; the channel thread carries it out later, so
  // the register is polled. The value 50 arrives as 500, in tenths.
  EXPECT_TRUE(vb::test::eventually([&] { return pcs.reg_i32(kActPowSet) == 500; }, std::chrono::seconds(10)))
      << pcs.reg_i32(kActPowSet);

  // Texts that are no number, or none a double holds: code 1, nothing written.
  for (const char *text : {"abc", "1e999", "-1e999", "nan", "inf", "0x20", "20kW", "1,5"}) {
    SCOPED_TRACE(text);
    const vb::test::MethodCall c = call_method(&ua_set_function, {pcs.no, "set_power", text});
    EXPECT_TRUE(c.good());
    EXPECT_EQ(c.text(), R"({"data":1,"info":1})");
  }
  // The mode write acts as a marker in the queue. Had one of the refused texts queued a set-point,
  // it would have reached the register before the mode did; reading the set-point straight away
  // could miss a write still waiting.
  ASSERT_TRUE(pcs.writes_done(3));
  EXPECT_EQ(pcs.reg_i32(kActPowSet), 500);

  // A set reply repeats its code in both fields: 0 for accepted, 1 for a text that is no usable
  // number, 2 for an unknown device or function.
  EXPECT_EQ(call_method(&ua_set_function, {"NO_SUCH_DEVICE", "set_power", "50"}).text(), R"({"data":2,"info":2})");
  EXPECT_EQ(call_method(&ua_set_function, {pcs.no, "no_such_function", "1"}).text(), R"({"data":2,"info":2})");

  ASSERT_TRUE(vb::test::eventually(
      [&] { return std::fabs(pcs.tag("ActivePower")->read_cache.to_float() - 12.34) < 0.004; },
      std::chrono::seconds(10)))
      << pcs.tag("ActivePower")->read_cache.to_float();
  // In a get reply, data is the value with one decimal and info is the code. The cached 12.34
  // prints as 12.3 and a running state of 1 as 1.0. Failures print 0.0, so only info tells them
  // from a real zero.
  EXPECT_EQ(call_method(&ua_get_function, {pcs.no, "get_power"}).text(), R"({"data":12.3,"info":0})");
  EXPECT_EQ(call_method(&ua_get_function, {pcs.no, "get_onoff"}).text(), R"({"data":1.0,"info":0})");
  EXPECT_EQ(call_method(&ua_get_function, {"NO_SUCH_DEVICE", "get_power"}).text(), R"({"data":0.0,"info":2})");

  // A read never sets: "set_onoff" 0 through the read would switch it off.
  ASSERT_EQ(pcs.reg(kStartStopCtr), kPcsOn);
  for (const char *name : {"set_onoff", "set_power", "set_"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call_method(&ua_get_function, {pcs.no, name}).text(), R"({"data":0.0,"info":2})");
  }
  // Mode 4, because register 1 still holds 3 from the earlier marker. Once it changes, a
  // switch-off or set-point queued by the three reads above would have been carried out and would
  // show in the next two checks.
  ASSERT_TRUE(pcs.writes_done(4));
  EXPECT_EQ(pcs.reg(kStartStopCtr), kPcsOn);
  EXPECT_EQ(pcs.reg_i32(kActPowSet), 500);

  // A read value that is no number would print "nan", which no client parses.
  vb::tagdb::stop_channel_thread(pcs.chan);
  ASSERT_EQ(write_double_to_tag_cache_directly(pcs.no.c_str(), "ActivePower", NAN), 0);
  EXPECT_EQ(call_method(&ua_get_function, {pcs.no, "get_power"}).text(), R"({"data":0.0,"info":3})");
}

// Nothing here loads a device called PCS, yet the answer is the page text and not code 2: the
// number and length of the arguments are judged before the device is looked up.
TEST(DeviceFunctions, WrongInputsAnswerThePageTextAndBad) {
  vb::test::TempRoot root;
  const std::string long_text(65, 'x');
  struct Case {
    ua_method_handler_t handler;
    std::vector<std::string> inputs;
  };
  const std::vector<Case> cases = {
      {&ua_set_function, {"PCS", "set_power"}},
      {&ua_set_function, {"PCS", "set_power", ""}},
      {&ua_set_function, {long_text, "set_power", "1"}},
      {&ua_set_function, {"PCS", "set_power", long_text}},
      {&ua_get_function, {"PCS"}},
      {&ua_get_function, {"PCS", long_text}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const vb::test::MethodCall c = call_method(cases[i].handler, cases[i].inputs);
    EXPECT_EQ(c.status, vb::ua::status::Bad);
    EXPECT_EQ(c.text(), kPageText);
  }
}

// Two kinds of parser are compared. decimal_text allows blanks around the number, while the
// whole_decimal functions refuse "5 " and " 5". Both refuse hexadecimal, trailing units and values
// too large for a double.
TEST(DeviceFunctions, NumberTexts) {
  struct Prefix {
    const char *text;
    bool ok;
    double value;
  };
  // The two ends of the exponent range differ: "1e-999" is too small for a double and is accepted
  // as 0, while "1e999" is too large and is refused. A digit on one side of the point is enough,
  // but a lone point or sign is not.
  for (const Prefix &p : std::vector<Prefix>{{"50", true, 50},
                                              {" -12.5 ", true, -12.5},
                                              {".5", true, 0.5},
                                              {"5.", true, 5},
                                              {"1e3", true, 1000},
                                              {"1e-999", true, 0},
                                              {"1e999", false, 0},
                                              {"-12.5kW", false, 0},
                                              {"1,5", false, 0},
                                              {"1e", false, 0},
                                              {"abc", false, 0},
                                              {"", false, 0},
                                              {".", false, 0},
                                              {"-", false, 0},
                                              {"nan", false, 0},
                                              {"inf", false, 0},
                                              {"0x20", false, 0}}) {
    SCOPED_TRACE(p.text);
    // No row expects -1, so an accepted text whose value was never stored fails the comparison.
    // For refused texts the value is left unchecked.
    double v = -1;
    EXPECT_EQ(vb::uaserver::decimal_text(p.text, &v), p.ok);
    if (p.ok) {
      EXPECT_DOUBLE_EQ(v, p.value);
    }
  }
  struct Whole {
    const char *text;
    bool integer, real;
  };
  // The two columns are independent. "5.0" and "1e5" are real but not integer, and
  // 9223372036854775807 is the largest int64_t, so the next number up is accepted only as a real.
  for (const Whole &w : std::vector<Whole>{{"5", true, true},
                                            {"-5", true, true},
                                            {"+5", true, true},
                                            {"5.0", false, true},
                                            {"1e5", false, true},
                                            {"abc", false, false},
                                            {"5 ", false, false},
                                            {" 5", false, false},
                                            {"5x", false, false},
                                            {"", false, false},
                                            {"9223372036854775807", true, true},
                                            {"9223372036854775808", false, true},
                                            {"1.0e999", false, false},
                                            {"0x10", false, false}}) {
    SCOPED_TRACE(w.text);
    int64_t i = 0;
    double d = 0;
    EXPECT_EQ(vb::uaserver::whole_decimal_integer(w.text, &i), w.integer);
    EXPECT_EQ(vb::uaserver::whole_decimal_double(w.text, &d), w.real);
  }
}

namespace {

// The simulated PCS published in a loopback server with the logins of the
// accounts file and the forcing methods under "Advance".
class ForceSite {
 public:
  // The seams and the server pointer belong to the whole process, so the values found here are
  // kept for the destructor to put back for later tests.
  ForceSite() : saved_seams_(vb::tagdb::ua_seams()), saved_server_(vb::tagdb::make_root()->ua_server_param) {
    vb::uaserver::install_ua_seams();
    vb::tagdb::make_root()->ua_server_param = &server.param;
    for (const vb::uaserver::ua_method_def &def : vb::uaserver::system_method_table()) {
      // Rows are picked by handler address from the product's own table, so the clients see the
      // names and arguments defined there. Methods, seams and server pointer are all set before
      // the SimPcs loads its device, and the server starts last.
      if (def.handler == &force_set_value || def.handler == &cancel_force_set ||
          def.handler == &get_force_set_value_list) {
        EXPECT_EQ(vb::uaserver::add_table_method(&server.param, server.advance, def, def.label), 0) << def.name;
      }
    }
    pcs = std::make_unique<SimPcs>(std::vector<std::string>{});
    server.start();
  }
  ~ForceSite() {
    // The tag database outlives this object, so forced values must be cleared explicitly. The
    // SimPcs goes next, which ends its thread while the seams and the server pointer it worked
    // with are still in place.
    clean_force_tag(vb::tagdb::make_root(), nullptr);
    pcs.reset();
    vb::tagdb::ua_seams() = saved_seams_;
    vb::tagdb::make_root()->ua_server_param = saved_server_;
  }

  // The calls, as the admin, in one request; the outputs of each.
  std::vector<std::string> calls(const std::vector<std::pair<std::string, std::vector<std::string>>> &list) {
    // The request is assembled as plain text without escaping, so names and inputs must hold no
    // quotes or backslashes. An empty input stays an empty string argument, which the release of
    // all forced tags relies on.
    std::string json = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      json += std::string(i ? "," : "") + R"({"object":"ns=0;i=50000","method":"ns=1;s=)" + list[i].first +
              R"(","inputs":[)";
      for (std::size_t j = 0; j < list[i].second.size(); ++j)
        json += std::string(j ? "," : "") + R"({"type":"String","value":")" + list[i].second[j] + "\"}";
      json += "]}";
    }
    return vb::test::node_calls(server, "admin", json + "]", list.size());
  }
  // The value node-opcua reads from the tag's variable.
  std::string read(const std::string &key) {
    int rc = -1;
    const std::string out = vb::test::run_capture(
        {"/usr/bin/node", vb::test::peers_dir() + "/ua_tag_watch.js", "--url", server.url(), "--keys", key, "--user",
         "admin", "--password", server.password_of("admin"), "--every", "100", "--seconds", "1"},
        &rc);
    EXPECT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    std::string last;
    // The last matching line wins, being the newest value seen in the one second of watching. The
    // blanks around the key keep a longer tag name from matching. From a line ending in
    // "SIM_PCS2.ActivePower Good 5" this keeps "Good 5"; with no match the result is empty.
    for (std::string line; std::getline(lines, line);)
      if (line.find(" " + key + " ") != std::string::npos) last = line.substr(line.find(key) + key.size() + 1);
    return last;
  }

  vb::test::MethodServer server;
  std::unique_ptr<SimPcs> pcs;

 private:
  vb::tagdb::ua_device_seams saved_seams_;
  void *saved_server_;
};

}  // namespace

TEST(Forcing, ForcedValuesShowInTheListAndToClientsUntilReleased) {
  ForceSite s;
  SimPcs &pcs = *s.pcs;
  ASSERT_TRUE(vb::test::eventually([&] { return pcs.tag("Online")->read_cache.to_int() == 1; },
                                   std::chrono::seconds(10)));
  const std::string power = pcs.no + ".ActivePower", run = pcs.no + ".RunStatu", mode = pcs.no + ".WorkMode";
  // An integer text forces an integer: 2^53 + 1 is no double; "5.6" forces
  // a double, which the integer tag rounds.
  const std::vector<std::string> forced =
      s.calls({{"forceSetValue", {power, "5.0"}},
               {"forceSetValue", {run, "9007199254740993"}},
               {"forceSetValue", {mode, "5.6"}},
               {"forceSetValue", {mode + "X", "1"}},
               {"forceSetValue", {power, "abc"}},
               {"forceSetValue", {power, "5 "}},
               {"forceSetValue", {power, "1e5"}}});
  // An unknown tag is a "Failure", a text that is refused a "Parameter error", and both come with
  // a Good call. "1e5" is refused here although whole_decimal_double accepts it.
  EXPECT_EQ(forced, (std::vector<std::string>{
                        R"(Good [{"type":"String","value":"Success"}])", R"(Good [{"type":"String","value":"Success"}])",
                        R"(Good [{"type":"String","value":"Success"}])", R"(Good [{"type":"String","value":"Failure"}])",
                        R"(Good [{"type":"String","value":"Parameter error"}])",
                        R"(Good [{"type":"String","value":"Parameter error"}])",
                        R"(Good [{"type":"String","value":"Parameter error"}])"}));
  tag_t *p = pcs.tag("ActivePower");
  ASSERT_TRUE(vb::test::eventually([&] { return p->read_cache.to_float() == 5.0; }, std::chrono::seconds(10)));
  EXPECT_EQ(p->force_set_cache.value.to_float(), 5.0) << "the refused texts forced nothing";
  // Passing through a double would turn the value into 9007199254740992, so this exact comparison
  // shows that the integer path was taken.
  EXPECT_TRUE(vb::test::eventually([&] { return pcs.tag("RunStatu")->read_cache.to_int() == 9007199254740993LL; }));
  EXPECT_EQ(pcs.tag("WorkMode")->force_set_cache.value.to_int(), 6);
  EXPECT_EQ(s.read(power), "Good 5");

  // The list: the forced tags with their values, and no other.
  const vb::test::MethodCall list = call_method(&get_force_set_value_list, {});
  vb::JsonPtr j(cJSON_Parse(list.text().c_str()));
  ASSERT_TRUE(j) << list.text();
  // Three entries for power, run and mode: the unknown tag and the refused texts added none.
  EXPECT_EQ(cJSON_GetArraySize(j.get()), 3) << list.text();
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(j.get(), power.c_str())), 5.0);
  // Only the presence is checked, since cJSON hands numbers out as doubles and could not show 2^53
  // + 1 exactly.
  EXPECT_NE(cJSON_GetObjectItemCaseSensitive(j.get(), run.c_str()), nullptr);

  // One released by name, then every other one by an empty name.
  EXPECT_EQ(s.calls({{"cancelForceSetValue", {power}}, {"cancelForceSetValue", {"NO.SUCH"}}}),
            (std::vector<std::string>{R"(Good [{"type":"String","value":"Success"}])",
                                      R"(Good [{"type":"String","value":"Failure"}])"}));
  // The failed release of the unknown name must leave the other forced tags alone, which the next
  // line checks on RunStatu.
  EXPECT_FALSE(p->force_set_cache.valid);
  EXPECT_TRUE(pcs.tag("RunStatu")->force_set_cache.valid);
  EXPECT_EQ(s.calls({{"cancelForceSetValue", {""}}}),
            std::vector<std::string>{R"(Good [{"type":"String","value":"Success"}])"});
  EXPECT_FALSE(pcs.tag("RunStatu")->force_set_cache.valid);
  EXPECT_FALSE(pcs.tag("WorkMode")->force_set_cache.valid);
  EXPECT_EQ(call_method(&get_force_set_value_list, {}).text(), "{\n}");
  // The simulator's value again (the PCS is off: 0 kW).
  EXPECT_TRUE(vb::test::eventually([&] { return p->read_cache.to_float() == 0.0; }, std::chrono::seconds(10)));
}

namespace {

// What the bus double was handed.
struct BusSeen {
  int calls = 0;
  std::string dev;
  int timeout = 0;
  std::vector<uint8_t> sent;
  int answer = 3;  // > 0: that many bytes 0xA0, 0xA1, ...; else the result
};
// The bus hook is a plain function pointer and carries no state, so the double and the test share
// this one object.
BusSeen g_bus;

int bus_double(const char *dev_no, int timeout, const uint8_t *send, int send_len, uint8_t *recv, int recv_size) {
  ++g_bus.calls;
  g_bus.dev = dev_no;
  g_bus.timeout = timeout;
  g_bus.sent.assign(send, send + send_len);
  // Zero or a negative answer is returned as the bus result with the receive buffer untouched. A
  // positive answer is also returned as the length, so a test should keep it within recv_size.
  if (g_bus.answer <= 0) return g_bus.answer;
  for (int i = 0; i < g_bus.answer && i < recv_size; ++i) recv[i] = static_cast<uint8_t>(0xA0 + i);
  return g_bus.answer;
}

struct BusDouble {
  BusDouble() {
    // Resetting the record also sets answer back to 3, so a failure code left by an earlier test
    // does not carry over. The destructor's nullptr takes the double out again, and the RTU test
    // below then reaches its real line.
    g_bus = {};
    vb::uaserver::set_raw_frame_bus(&bus_double);
  }
  ~BusDouble() { vb::uaserver::set_raw_frame_bus(nullptr); }
};

}  // namespace

TEST(RawFrames, TimeOutsAreBoundedAndBadTextsSendNothing) {
  vb::test::TempRoot root;
  vb::event_log_reset_for_test();
  BusDouble bus;
  struct Case {
    std::string timeout;
    int seen;
  };
  // Zero, negative and non-numeric texts fall back to 5000, and larger values are cut to 10000.
  // "10001ms" gives 10000 and not 5000, because its leading digits are read and then limited.
  for (const Case &c : std::vector<Case>{{"99999999", 10000}, {"10000", 10000}, {"250", 250}, {"0", 5000},
                                         {"-5", 5000}, {"x", 5000}, {"10001ms", 10000}}) {
    SCOPED_TRACE(c.timeout);
    // The three answer bytes are printed as upper-case hex with a blank after each, including the
    // last.
    EXPECT_EQ(call_method(&ua_dev_message_GFP_T, {"DEV", c.timeout, "01 03"}).text(), "A0 A1 A2 ");
    EXPECT_EQ(g_bus.timeout, c.seen);
  }
  vb::uaserver::set_dev_method_settings({.raw_frame_max_timeout_ms = 2000});
  call_method(&ua_dev_message_GFP_T, {"DEV", "99999999", "01"});
  EXPECT_EQ(g_bus.timeout, 2000) << "the limit is a setting";
  // The settings outlive the test, so a default-made object replaces the 2000 limit before other
  // calls are made.
  vb::uaserver::set_dev_method_settings({});
  EXPECT_EQ(g_bus.sent, (std::vector<uint8_t>{0x01}));

  // The count is taken before the refused inputs and compared after them. They cover an odd number
  // of digits, non-hex text, a missing argument, and empty or overlong ones. An empty time-out is
  // refused, although the text "x" above only falls back to the default.
  const int calls = g_bus.calls;
  for (const std::vector<std::string> &in : std::vector<std::vector<std::string>>{
           {"DEV", "100", "01 0"}, {"DEV", "100", "zz"}, {"DEV", "100"}, {"DEV", "", "01"},
           {"DEV", std::string(32, '1'), "01"}, {std::string(256, 'D'), "100", "01"}, {"DEV", "100", std::string(256, '0')}}) {
    const vb::test::MethodCall c = call_method(&ua_dev_message_GFP_T, in);
    EXPECT_TRUE(c.good());
    EXPECT_EQ(c.text(), "Parameter error");
  }
  EXPECT_EQ(g_bus.calls, calls) << "nothing sent";

  // The double now fails: -2 becomes the time-out text and -1 the unknown-device text. The request
  // "0102" also shows that hex without blanks is accepted.
  g_bus.answer = -2;
  EXPECT_EQ(call_method(&ua_dev_message_GFP_T, {"DEV", "100", "0102"}).text(),
            "Timeout or port not successfully opened");
  g_bus.answer = -1;
  EXPECT_EQ(call_method(&ua_dev_message_GFP_T, {"NODEV", "100", "0103"}).text(), "Device not found");
  const std::vector<vb::test::EventEntry> events = vb::test::event_entries(LOG_CODE_OPC_GFP);
  // Earlier calls may have logged events too, so only the last two are compared. The size check
  // has to stop the test, as size() - 2 would wrap around with fewer entries. A failed exchange is
  // logged with 2 and the request alone.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], (vb::test::EventEntry{LOG_CODE_OPC_GFP, "DEV", 2, "0102"}));
  EXPECT_EQ(events.back(), (vb::test::EventEntry{LOG_CODE_OPC_GFP, "NODEV", 2, "0103"}));
}

namespace {

const std::string kModbusPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

// The peer's holding register n holds n.
const char kRtuTemplate[] = R"({"info":{"protocol":["modbus_rtu"],"model":"M","vendor":"V","adapter":"none"},
  "poll_list":[{"scan_rate":200,"prot":[3,"0",10]}],
  "read_reg":[{"tag":"H5","type":"int","scale":1,"prot":[3,"5","int","AB",0,0,0]}],
  "write_reg":[]})";

// The hex text of bytes followed by their Modbus CRC, with blanks.
std::string with_crc(std::vector<uint8_t> bytes) {
  const uint16_t crc = crc16_M(bytes.data(), static_cast<uint16_t>(bytes.size()));
  // The high byte of crc16_M's result goes first, which is the order the peer expects on the line:
  // the request below ends in 94 0B. Swapping the two pushes would spoil both the request and the
  // expected answer.
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  std::string text;
  for (const uint8_t b : bytes) {
    // Room for two digits, the blank and the terminating zero. The blank after the last byte
    // stays, because the method's reply has one as well.
    char h[4];
    std::snprintf(h, sizeof h, "%02X ", b);
    text += h;
  }
  return text;
}

}  // namespace

TEST(RawFrames, ARequestOnAnRtuLineGetsThePeersAnswer) {
  vb::test::Site site;
  vb::event_log_reset_for_test();
  // The board's "RS485_7" is $VANTOR_ROOT/dev/ttytqx7: one end of a socat
  // pair, pymodbus serial RTU on the other.
  const std::string near = site.root.path("/dev/ttytqx7"), far = site.root.path("/far-end");
  // The file itself is unused; writing it creates the dev folder in which socat has to place its
  // link.
  vb::test::spit(site.root.path("/dev/.keep"), "");
  vb::test::modbus::PeerProcess socat(
      {"/usr/bin/socat", "pty,raw,echo=0,link=" + near, "pty,raw,echo=0,link=" + far}, true);
  // Both links must exist before the Python peer opens the far end and the channel the near one.
  ASSERT_TRUE(vb::test::eventually([&] { return vb::test::exists(near) && vb::test::exists(far); }));
  vb::test::modbus::PeerProcess peer({"/usr/bin/python3", kModbusPeer, "servers", "--serial", far});
  ASSERT_FALSE(peer.wait_line("ready ").empty());
  vb::test::spit(site.root.path("/app/config/port_config.json"),
                 R"({"dev_cfg":{"uart":{"attr":[{"name":"RS485_7","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
  site.write_template("rtu.json", kRtuTemplate);
  const std::string no = fresh_no("RTU");
  meter_register_channel_functions();
  site.load(one_class("PCS", {dev_entry(no, "RS485_7", "modbus_rtu", "rtu.json",
                                        ",\"addr\":\"1\",\"user_def\":\"frame_timeout=500;\"")}));
  vantor_bridge_later_handle();
  channel_t *chan = site.channel("RS485_7");
  ASSERT_NE(chan, nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(chan), 0);
  // A polled 5 in register 5 shows that the line, the peer and the channel work before the raw
  // frame borrows them, so a later failure points to the method.
  ASSERT_TRUE(vb::test::eventually([&] { return site.tag(no + ".H5")->read_cache.to_int() == 5; },
                                   std::chrono::seconds(10)));

  // Read holding register 5 of unit 1: the answer holds 5.
  const std::string request = with_crc({0x01, 0x03, 0x00, 0x05, 0x00, 0x01});
  // Unit 1, function 3, two data bytes, then the value 00 05.
  const std::string answer = with_crc({0x01, 0x03, 0x02, 0x00, 0x05});
  EXPECT_EQ(call_method(&ua_dev_message_GFP_T, {no, "1000", request}).text(), answer);
  // An answered exchange is logged with 1, and its text is the request and the answer joined by a
  // comma; the failures in the test above carry 2.
  EXPECT_EQ(vb::test::event_entries(LOG_CODE_OPC_GFP),
            (std::vector<vb::test::EventEntry>{{LOG_CODE_OPC_GFP, no, 1, request + "," + answer}}));

  EXPECT_EQ(call_method(&ua_dev_message_GFP_T, {no, "1000", "01 03 0"}).text(), "Parameter error");
  EXPECT_EQ(call_method(&ua_dev_message_GFP_T, {"NO_SUCH_DEVICE", "1000", request}).text(), "Device not found");
  // The channel polls on after the borrowed exchanges.
  const int64_t polled = site.tag(no + ".H5")->read_cache_time.load();
  EXPECT_TRUE(vb::test::eventually([&] { return site.tag(no + ".H5")->read_cache_time.load() > polled; }));
  // The thread is stopped while the peer, the socat pair and the site still exist; they are
  // destroyed when the test returns.
  vb::tagdb::stop_channel_thread(chan);
}
