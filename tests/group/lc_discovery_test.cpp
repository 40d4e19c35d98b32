// The controller discovery: its three messages on the wire, then the thread
// "cclcDiscover" on a socketpair standing in for the packet socket and on
// the injected clock (announcements, ageing, renewal, reopening, the member
// list reload, the set-IP push, the table's bound), the set-IP and reboot
// a controller receives (through the test command server), and the texts
// and lookups of the configuration methods.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log_guard.h"
#include "group/group.h"
#include "group/lc_discovery.h"
#include "meter/raw_frames.h"
#include "platform/clock.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "settings/process.h"
#include "support/cmd_server.h"
#include "support/test_support.h"

namespace {

using vb::test::Mac;
constexpr Mac kOwnMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kPeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr const char *kSelf = "SN-SELF";

std::vector<uint8_t> announce(const char *sn, const char *ip, int fire = 0, unsigned type = DISC_GW_TYPE_LC) {
  discmsg_basic_t b;
  std::snprintf(b.ipaddr, sizeof b.ipaddr, "%s", ip);
  std::snprintf(b.softver, sizeof b.softver, "%s", "1.0.0");
  b.fire = fire;
  std::vector<uint8_t> out(128);
  out.resize(vb::group::disc_pack_announce(type, sn, b, out.data()));
  return out;
}

std::vector<uint8_t> setip(const char *target, const char *ip, const char *gw) {
  discmsg_setip_t m;
  std::snprintf(m.sn, sizeof m.sn, "%s", target);
  std::snprintf(m.ipaddr, sizeof m.ipaddr, "%s", ip);
  std::snprintf(m.gwip, sizeof m.gwip, "%s", gw);
  std::vector<uint8_t> out(128);
  out.resize(vb::group::disc_pack_setip("SN-MASTER", m, out.data()));
  return out;
}

std::vector<uint8_t> reboot(const char *target, uint32_t magic, int sys, int app) {
  discmsg_reboot_t r;
  r.reboot_magic = magic;
  std::snprintf(r.sn, sizeof r.sn, "%s", target);
  r.sys_reboot = static_cast<uint8_t>(sys);
  r.app_reboot = static_cast<uint8_t>(app);
  std::vector<uint8_t> out(128);
  out.resize(vb::group::disc_pack_reboot("SN-MASTER", r, out.data()));
  return out;
}

std::string member_list(const std::string &devices) { return "{\"devices\":[" + devices + "]}"; }

std::string member(const char *sn, const char *no, const char *ip, const char *type = "lc", int disabled = 0) {
  return std::string("{\"sn\":\"") + sn + "\",\"name\":\"n" + no + "\",\"no\":\"" + no + "\",\"type\":\"" + type +
         "\",\"disabled\":" + std::to_string(disabled) + ",\"ipaddr\":\"" + ip + "\"}";
}

// ---- the wire ----

TEST(DiscoveryWire, MessagesAreLaidOutLittleEndianWithBoundedTexts) {
  const std::vector<uint8_t> a = announce("LC-1", "10.0.0.7", 1, DISC_GW_TYPE_EMS);
  ASSERT_EQ(a.size(), 84u);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 4), (std::vector<uint8_t>{0x81, 0xfa, 0x7f, 0x80}));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a[4])), "LC-1");
  EXPECT_EQ(a[36], 0x01);
  EXPECT_EQ(a[37], 0x24);
  EXPECT_EQ(a[38], 44);
  EXPECT_EQ(a[39], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a[40])), "10.0.0.7");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a[60])), "1.0.0");
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 80, a.end()), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(setip("X", "1.2.3.4", "1.2.3.1").size(), 112u);
  const std::vector<uint8_t> r = reboot("X", 0x01020304u, 1, 5);
  ASSERT_EQ(r.size(), 80u);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 40, r.begin() + 44), (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(r[76], 1);
  EXPECT_EQ(r[77], 1);  // any non-zero flag goes out as 1

  // A serial number of 40 characters goes out cut to 31, terminated.
  const std::vector<uint8_t> longer = announce(std::string(40, 'S').c_str(), "");
  disc_message_t h;
  ASSERT_TRUE(vb::group::disc_parse_header(longer.data(), longer.size(), h));
  EXPECT_EQ(std::string(h.dmi_sn), std::string(31, 'S'));
}

TEST(DiscoveryWire, ABodyIsReadOnlyWhenThePayloadHoldsIt) {
  // Texts without a terminator on the wire come back cut and terminated.
  std::vector<uint8_t> a = announce("LC-1", "");
  std::memset(&a[4], 'Z', 32);
  std::memset(&a[40], '9', 40);
  disc_message_t h;
  ASSERT_TRUE(vb::group::disc_parse_header(a.data(), a.size(), h));
  EXPECT_EQ(std::string(h.dmi_sn), std::string(31, 'Z'));
  discmsg_basic_t b;
  bool fire = true;
  ASSERT_TRUE(vb::group::disc_parse_announce(a.data(), a.size(), b, &fire));
  EXPECT_EQ(std::string(b.ipaddr), std::string(19, '9'));
  EXPECT_TRUE(fire);

  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool announce_ok, setip_ok, reboot_ok;
  };
  std::vector<uint8_t> announce40 = announce("A", "1.1.1.1", 1);
  announce40[38] = 40;
  announce40.resize(80);
  std::vector<uint8_t> announce_short = announce("A", "1.1.1.1");
  announce_short.resize(83);  // dmi_len 44, 43 bytes of it
  std::vector<uint8_t> setip71 = setip(kSelf, "1.2.3.4", "1.2.3.1");
  setip71[38] = 71;
  std::vector<uint8_t> setip_cut = setip(kSelf, "1.2.3.4", "1.2.3.1");
  setip_cut.resize(111);
  std::vector<uint8_t> reboot_cut = reboot(kSelf, 1, 1, 1);
  reboot_cut.resize(79);
  const std::vector<Case> cases = {
      {"an announcement of 40 data bytes", announce40, true, false, false},
      {"an announcement cut short", announce_short, false, false, false},
      {"a set-IP of 71 data bytes", setip71, false, false, false},
      {"a set-IP cut short", setip_cut, false, false, false},
      {"a reboot cut short", reboot_cut, false, false, false},
      {"a whole set-IP", setip(kSelf, "1.2.3.4", "1.2.3.1"), false, true, false},
      {"a whole reboot", reboot(kSelf, 1, 1, 1), false, false, true},
      {"39 bytes", std::vector<uint8_t>(39, 0), false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    discmsg_basic_t ab;
    bool has_fire = true;
    discmsg_setip_t s;
    discmsg_reboot_t r;
    EXPECT_EQ(vb::group::disc_parse_announce(c.bytes.data(), c.bytes.size(), ab, &has_fire), c.announce_ok);
    if (c.announce_ok) {
      EXPECT_FALSE(has_fire);
      EXPECT_EQ(ab.fire, 0);
    }
    EXPECT_EQ(vb::group::disc_parse_setip(c.bytes.data(), c.bytes.size(), s), c.setip_ok);
    EXPECT_EQ(vb::group::disc_parse_reboot(c.bytes.data(), c.bytes.size(), r), c.reboot_ok);
  }
}

// ---- the thread ----

// The discovery of a controller "SN-SELF" on interface net_node, its
// channel on a socketpair (20 ms receive timeout), the member list and port
// settings in a root of its own, the manual clock.
class Discovery : public ::testing::Test {
 protected:
  explicit Discovery(const char *net_node = "lo") {
    pcs_ctrl_var_t *var = get_pcs_ctrl_var();
    saved_node_ = var->net_node;
    std::snprintf(var->net_node, sizeof var->net_node, "%s", net_node);
    g_ems_log_level = 6;
    g_proto_log_level = 6;
    write_members("");
  }
  ~Discovery() override {
    vb::group::lc_discovery_reset_for_test();
    std::snprintf(get_pcs_ctrl_var()->net_node, sizeof get_pcs_ctrl_var()->net_node, "%s", saved_node_.c_str());
  }

  void write_members(const std::string &devices) {
    vb::test::spit(root_.path("/app/config/ems_lc_list.json"), member_list(devices));
  }
  void start(int en_lo = 0, unsigned type = DISC_GW_TYPE_EMS) {
    const std::size_t before = static_cast<std::size_t>(opener_.opens.load());
    ASSERT_EQ(lc_discover_init(kSelf, type, en_lo), 0);
    ASSERT_TRUE(opener_.wait_open(before + 1));
  }
  // Waits until the thread has taken n messages of sn in all.
  bool taken(const std::string &sn, int n) {
    return vb::test::eventually([&] {
      return log_.count(vb::LOG_STREAM_PROGRAM, "find new dev :" + sn + "!") +
                 log_.count(vb::LOG_STREAM_PROGRAM, "Update timestamp for device: " + sn) >=
             n;
    });
  }
  // The far end of the socket opened last.
  std::size_t latest() const {
    std::lock_guard lk(opener_.mu);
    return opener_.far.empty() ? 0 : opener_.far.size() - 1;
  }
  // The next message this controller sent on its latest socket (empty after 2 s).
  std::vector<uint8_t> next_sent() { return next_sent(latest()); }
  std::vector<uint8_t> next_sent(std::size_t end) { return opener_.sent(end, DISC_CHANNEL, kPeerMac, 2000); }
  // Moves the clock one second and waits for that second's announcement;
  // the set-IP messages sent before it go into *setips.
  void tick(std::vector<discmsg_setip_t> *setips = nullptr) {
    const std::size_t end = latest();
    clock_->advance(1000);
    for (;;) {
      const std::vector<uint8_t> m = next_sent(end);
      ASSERT_FALSE(m.empty()) << "no announcement";
      disc_message_t h;
      ASSERT_TRUE(vb::group::disc_parse_header(m.data(), m.size(), h));
      if (h.dmi_type == DISC_MSG_ANNOUNCE) return;
      discmsg_setip_t s;
      if (setips != nullptr && vb::group::disc_parse_setip(m.data(), m.size(), s)) setips->push_back(s);
    }
  }
  void from_peer(const std::vector<uint8_t> &m) { opener_.send(latest(), kPeerMac, DISC_CHANNEL, m); }
  // Waits until the thread has taken what the peer sent: the row's count.
  bool rows_become(int n) {
    return vb::test::eventually([&] { return lc_get_discover_dev_num() == n; });
  }
  std::optional<disc_devinfo_t> row_of(const std::string &sn) {
    int n = 0;
    disc_devinfo_t *rows = get_discover_devs(&n);
    std::optional<disc_devinfo_t> out;
    for (int i = 0; i < n; ++i)
      if (sn == rows[i].sn) out = rows[i];
    free_discover_devs(rows, n);
    return out;
  }

  vb::test::LogLevelGuard levels_;
  vb::test::TempRoot root_;
  vb::ScopedManualClock clock_;
  vb::test::PairOpener opener_{kOwnMac, 20};
  vb::LogCapture log_;
  std::string saved_node_;
};

TEST_F(Discovery, AnnouncesEverySecondAndForgetsASilentPeerTenSecondsAfterItsLastMessage) {
  start();
  std::vector<uint8_t> first = next_sent();
  discmsg_basic_t b;
  ASSERT_TRUE(vb::group::disc_parse_announce(first.data(), first.size(), b, nullptr));
  disc_message_t h;
  ASSERT_TRUE(vb::group::disc_parse_header(first.data(), first.size(), h));
  EXPECT_EQ(h.gw_type, DISC_GW_TYPE_EMS);
  EXPECT_STREQ(h.dmi_sn, kSelf);
  EXPECT_STREQ(b.ipaddr, "127.0.0.1");
  EXPECT_STREQ(b.softver, "2.11.1_000");

  from_peer(announce("LC-A", "10.0.0.9", 1));
  ASSERT_TRUE(rows_become(1));
  std::optional<disc_devinfo_t> row = row_of("LC-A");
  ASSERT_TRUE(row);
  EXPECT_STREQ(row->ipaddr, "10.0.0.9");
  EXPECT_STREQ(row->softver, "1.0.0");
  EXPECT_EQ(row->fire, 1);
  EXPECT_EQ(row->islocal, 0);
  EXPECT_EQ(row->devtype, DISC_GW_TYPE_LC);
  EXPECT_EQ(row->timestamp, vb::epoch_s());
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "find new dev :LC-A!"), 1);

  for (int s = 1; s <= 9; ++s) tick();
  EXPECT_EQ(lc_get_discover_dev_num(), 1) << "gone after 9 s";
  tick();
  EXPECT_EQ(lc_get_discover_dev_num(), 0) << "still there after 10 s";
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Remove old broadcast device: LC-A"), 1);

  // It comes back with its next message; a date step back does not age it.
  from_peer(announce("LC-A", "10.0.0.9"));
  ASSERT_TRUE(rows_become(1));
  clock_->set_epoch_ms(clock_->epoch_ms() - 3600 * 1000);
  for (int s = 1; s <= 9; ++s) tick();
  EXPECT_EQ(lc_get_discover_dev_num(), 1);
  tick();
  EXPECT_EQ(lc_get_discover_dev_num(), 0);
}

TEST_F(Discovery, ListsItselfOnlyWithTheLoopBackOption) {
  for (int en_lo : {0, 1}) {
    SCOPED_TRACE(en_lo);
    start(en_lo);
    next_sent();
    tick();
    if (en_lo != 0) {
      ASSERT_TRUE(rows_become(1));
      const std::optional<disc_devinfo_t> self = row_of(kSelf);
      ASSERT_TRUE(self);
      EXPECT_EQ(self->islocal, 1);
      EXPECT_STREQ(self->ipaddr, "127.0.0.1");
    } else {
      EXPECT_EQ(lc_get_discover_dev_num(), 0);
    }
    vb::group::lc_discovery_reset_for_test();
  }
}

TEST_F(Discovery, RenewsItsSocketEvery180SecondsAndCannotSendMeanwhile) {
  start();
  next_sent();
  clock_->advance(179'000);
  next_sent();  // the announcement of that second
  EXPECT_EQ(opener_.opens.load(), 1);
  EXPECT_EQ(set_discovery_reboot("LC-A", 0, 1), 0);
  clock_->advance(1000);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the pause before the close
  EXPECT_EQ(set_discovery_reboot("LC-A", 0, 1), -1);
  EXPECT_EQ(set_discovery_ipaddr("LC-A", "1.2.3.4", "1.2.3.1"), -1);
  clock_->advance(2000);
  ASSERT_TRUE(opener_.wait_open(2));
  EXPECT_FALSE(next_sent(1).empty()) << "no announcement on the new socket";
  EXPECT_EQ(set_discovery_reboot("LC-A", 0, 1), 0);
}

TEST_F(Discovery, RetriesAChannelThatWouldNotOpenEvery10Seconds) {
  opener_.refuse = true;
  ASSERT_EQ(lc_discover_init(kSelf, DISC_GW_TYPE_EMS, 0), 0);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(opener_.opens.load(), 1);
  EXPECT_EQ(set_discovery_ipaddr("LC-A", "", ""), -1);
  clock_->advance(9999);
  EXPECT_EQ(opener_.opens.load(), 1);
  opener_.refuse = false;
  clock_->advance(1);
  ASSERT_TRUE(opener_.wait_open(1));
  EXPECT_EQ(opener_.opens.load(), 2);
  EXPECT_FALSE(next_sent().empty());
}

TEST_F(Discovery, PushesTheConfiguredAddressToMembersThatAnnounceAnother) {
  // Members: one at its address, one elsewhere, one disabled, one without
  // an address, a virtual controller; the list is read again every 8 s.
  write_members(member("LC-SAME", "1", "10.0.0.1") + "," + member("LC-MOVED", "2", "10.0.0.2") + "," +
                member("LC-OFF", "3", "10.0.0.3", "lc", 1) + "," + member("LC-NOIP", "4", "") + "," +
                member("", "5", "10.0.0.5", "vlc"));
  start();
  next_sent();
  std::vector<discmsg_setip_t> setips;
  for (int s = 0; s < 3; ++s) {
    for (const char *sn : {"LC-SAME", "LC-MOVED", "LC-OFF", "LC-NOIP"})
      from_peer(announce(sn, std::strcmp(sn, "LC-SAME") == 0 ? "10.0.0.1" : "192.168.1.9"));
    ASSERT_TRUE(taken("LC-NOIP", s + 1));
    tick(&setips);
  }
  ASSERT_EQ(setips.size(), 3u) << "one set-IP per announcement of the moved member";
  for (const discmsg_setip_t &s : setips) {
    EXPECT_STREQ(s.sn, "LC-MOVED");
    EXPECT_STREQ(s.ipaddr, "10.0.0.2");
    EXPECT_STREQ(s.gwip, "127.0.0.1");
  }

  // A member added to the file gets its set-IP once the list is read again.
  write_members(member("LC-NEW", "6", "10.0.0.6"));
  setips.clear();
  int first = 0;
  for (int s = 1; s <= 8 && first == 0; ++s) {
    from_peer(announce("LC-NEW", "192.168.1.9"));
    ASSERT_TRUE(taken("LC-NEW", s));
    tick(&setips);
    if (!setips.empty()) first = s;
  }
  // The list was read at the start, 3 s ago; the next read is 8 s after it.
  EXPECT_EQ(first, 6);
}

TEST_F(Discovery, KeepsItsTableAtItsBound) {
  vb::test::ScopedEnv bound("VANTOR_GROUP_PEER_MAX", nullptr);
  start();
  next_sent();
  for (int i = 0; i < 10000; ++i) from_peer(announce(("F" + std::to_string(i)).c_str(), "10.9.9.9"));
  ASSERT_TRUE(vb::test::eventually(
      [&] { return log_.count(vb::LOG_STREAM_PROGRAM, "find new dev :F") == 256 && row_of("F9999") == std::nullopt; },
      std::chrono::seconds(30)));
  from_peer(announce("LAST", "10.9.9.9"));
  from_peer(announce("F0", "10.9.9.8"));  // a known one still refreshes
  ASSERT_TRUE(vb::test::eventually([&] { return std::string(row_of("F0")->ipaddr) == "10.9.9.8"; }));
  EXPECT_EQ(lc_get_discover_dev_num(), 256);
  EXPECT_FALSE(row_of("LAST"));
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "discovery table full (256 controllers)"), 1);
}

// ---- what a controller receives ----

// The test command server recording every command, up before the manual
// clock (the command client waits for its broker on the clock in force).
struct RecordingCommands {
  static vb::test::CommandServerOptions recording(const std::string &file) {
    vb::test::CommandServerOptions o;
    o.record_file = file;
    return o;
  }
  vb::test::TempRoot record_dir_;
  const std::string record_ = record_dir_.path("/commands.log");
  vb::test::CommandClient cmd_{recording(record_), "lc_discovery_test"};
};

// The discovery with the command server recording every command.
class DiscoveryCommands : public RecordingCommands, public Discovery {
 protected:
  DiscoveryCommands() {
    vb::test::spit(root_.path("/app/config/port_config.json"),
                   R"({"dev_cfg":{"wan":{"attr":[{"name":"wan1","type":"dhcp"}]}}})");
  }
  std::vector<std::string> commands() { return vb::test::recorded_commands(record_); }
  std::string wan() {
    vb::JsonPtr root(cJSON_Parse(vb::test::slurp(root_.path("/app/config/port_config.json")).c_str()));
    const cJSON *first = cJSON_GetArrayItem(
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "dev_cfg"), "wan"), "attr"), 0);
    const char *type = vb::json_text(first, "type");
    const char *ip = vb::json_text(first, "ip");
    return std::string(type != nullptr ? type : "?") + (ip != nullptr ? std::string(" ") + ip : "");
  }
  // Sends m from the peer, then an announcement of another controller, and
  // waits until that is taken: the thread takes frames in order, so what m
  // asked is done by then.
  void deliver(const std::vector<uint8_t> &m) {
    from_peer(m);
    from_peer(announce("SYNC", ""));
    ASSERT_TRUE(taken("SYNC", ++synced_));
  }
  int synced_ = 0;
};

TEST_F(DiscoveryCommands, ASetIpRewritesTheFileOnceAndRestartsOnlyWhenSomethingChanged) {
  ASSERT_TRUE(cmd_.ready());
  start();
  next_sent();
  const std::string restart = "systemctl restart ormd";
  deliver(setip("SN-OTHER", "10.1.2.3", "10.1.2.1"));
  EXPECT_EQ(wan(), "dhcp");

  deliver(setip(kSelf, "10.1.2.3", "10.1.2.1"));
  EXPECT_EQ(wan(), "static 10.1.2.3");
  ASSERT_TRUE(vb::test::eventually([&] { return commands().size() == 1; }));
  EXPECT_EQ(commands(), std::vector<std::string>{restart});
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "ip changed and restart......"), 1);

  // The same address once a second: the file holds it, the interface (lo)
  // does not; one more restart 10 minutes after the last one.
  for (int s = 0; s < 5; ++s) {
    tick();
    deliver(setip(kSelf, "10.1.2.3", "10.1.2.1"));
  }
  // (The socket is renewed on the way: 180 s, then a 2 s pause.)
  clock_->advance(590'000);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(2000);
  ASSERT_TRUE(opener_.wait_open(2));
  next_sent();
  deliver(setip(kSelf, "10.1.2.3", "10.1.2.1"));  // 597 s after the restart
  for (int s = 0; s < 3; ++s) tick();
  EXPECT_EQ(commands().size(), 1u);
  deliver(setip(kSelf, "10.1.2.3", "10.1.2.1"));  // 600 s
  ASSERT_TRUE(vb::test::eventually([&] { return commands().size() == 2; }));
  tick();
  deliver(setip(kSelf, "10.1.2.3", "10.1.2.1"));

  // Refused: an address or gateway that is neither empty nor IPv4.
  for (const auto &[ip, gw] : {std::pair{"10.1.2.300", "10.1.2.1"}, std::pair{"10.1.2.4", "gw\"x"},
                               std::pair{"abc", ""}}) {
    deliver(setip(kSelf, ip, gw));
    EXPECT_EQ(wan(), "static 10.1.2.3") << ip;
  }
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "set-IP from SN-MASTER refused"), 3);

  // Either one empty: DHCP, which changes the file.
  deliver(setip(kSelf, "10.1.2.5", ""));
  EXPECT_EQ(wan(), "dhcp");
  ASSERT_TRUE(vb::test::eventually([&] { return commands().size() == 3; }));
  EXPECT_EQ(commands(), (std::vector<std::string>{restart, restart, restart}));
}

TEST_F(DiscoveryCommands, ARebootActsOnlyWithTheGuardWordAndItsOwnSerialNumber) {
  ASSERT_TRUE(cmd_.ready());
  vb::test::ScopedEnv magic("VANTOR_DISC_REBOOT_MAGIC", "0x1234abcd");
  start();
  next_sent();
  deliver(reboot(kSelf, vb::group::DISC_REBOOT_MAGIC_DEFAULT, 1, 1));  // another installation's word
  deliver(reboot("SN-OTHER", 0x1234abcd, 1, 1));
  std::vector<uint8_t> odd = reboot(kSelf, 0x1234abcd, 1, 1);
  odd[38] = 41;
  odd.push_back(0);
  deliver(odd);
  deliver(reboot(kSelf, 0x1234abcd, 0, 1));
  ASSERT_TRUE(vb::test::eventually([&] { return commands().size() == 1; }));
  deliver(reboot(kSelf, 0x1234abcd, 1, 1));
  ASSERT_TRUE(vb::test::eventually([&] { return commands().size() == 3; }));
  EXPECT_EQ(commands(), (std::vector<std::string>{"systemctl restart ormd", "reboot", "systemctl restart ormd"}));
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "discovery reboot: 1, 1"), 1);
}

// ---- the configuration methods ----

TEST_F(Discovery, TheMemberListAndTheTablesTextsAreJson) {
  write_members(member("LC-1", "1", "10.0.0.1") + "," + member("LC-1", "1b", "10.0.0.2") + "," +
                member("", "2", "10.0.0.3", "vlc") + "," + member("LC-X", "3", "", "pcs") + "," +
                member("", "4", "10.0.0.4", "lc") + "," + member("LC-\\\"Q", "5", "10.0.0.5", "ems", 1));
  start(0, DISC_GW_TYPE_LC);  // an LC reads no member list of its own
  next_sent();
  int n = 0;
  hash_intptr_t *members = load_discovery_config(&n);
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(n, 3);
  char out[4096];
  const int len = get_discover_cfgbuf(members, n, out, sizeof out);
  free_discovery_config(members);
  ASSERT_GT(len, 0);
  EXPECT_EQ(std::string(out),
            R"({"devices":[{"sn":"LC-1","name":"n1b","no":"1b","type":"lc","disabled":0,"ipaddr":"10.0.0.2"},)"
            R"({"sn":"SN-SELF","name":"n2","no":"2","type":"vlc","disabled":0,"ipaddr":"10.0.0.3"},)"
            R"({"sn":"LC-\"Q","name":"n5","no":"5","type":"ems","disabled":1,"ipaddr":"10.0.0.5"}]})");
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Warning, remove old device: LC-1"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Error, invalid type for device: LC-X"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Error, no valid sn found for device."), 1);

  // Rows from the wire, a quote and a backslash among them.
  from_peer(announce("Q\"\\", "10.0.0.8"));
  from_peer(announce("LC-2", "10.0.0.9", 0, DISC_GW_TYPE_EMS));
  ASSERT_TRUE(rows_become(2));
  disc_devinfo_t *rows = get_discover_devs(&n);
  ASSERT_EQ(n, 2);
  const int rlen = get_discover_devbuf(rows, n, out, sizeof out);
  ASSERT_GT(rlen, 0);
  vb::JsonPtr tree(cJSON_Parse(out));
  ASSERT_TRUE(tree) << out;
  const cJSON *devices = cJSON_GetObjectItem(tree.get(), "devices");
  ASSERT_EQ(cJSON_GetArraySize(devices), 2);
  EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(devices, 0), "type"), "ems");
  EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(devices, 1), "sn"), "Q\"\\");
  EXPECT_STREQ(vb::json_text(cJSON_GetArrayItem(devices, 1), "type"), "lc");
  // No row once 200 bytes or fewer are left, and never a row cut short.
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(get_discover_devbuf(rows, n, out, 212))).find("sn"), std::string::npos);
  EXPECT_EQ(get_discover_devbuf(rows, n, out, 5), 0);
  free_discover_devs(rows, n);
}

TEST_F(Discovery, RebootAndLookupsByDeviceNumber) {
  write_members(member("LC-A", "1", "10.0.0.1") + "," + member("LC-B", "2", "10.0.0.2") + "," +
                member("LC-C", "3", "", "lc", 1) + "," + member(kSelf, "9", "10.0.0.9", "ems"));
  start(1);
  next_sent();
  from_peer(announce("LC-A", "10.0.0.1"));
  tick();
  ASSERT_TRUE(rows_become(2));  // LC-A and itself
  struct Case {
    const char *no;
    int result;
  };
  for (const Case &c : std::vector<Case>{{"2", -1}, {"3", -1}, {"404", -1}, {"9", -1}, {"1", 0}}) {
    SCOPED_TRACE(c.no);
    EXPECT_EQ(vb::group::disc_device_reboot(c.no, 1, 0), c.result);
  }
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "Cannot send broadcast command to self: SN-SELF"), 1);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "device with 编号 not found: 404"), 1);
  for (;;) {
    const std::vector<uint8_t> m = next_sent();
    ASSERT_FALSE(m.empty()) << "no reboot sent";
    discmsg_reboot_t r;
    if (!vb::group::disc_parse_reboot(m.data(), m.size(), r)) continue;
    EXPECT_STREQ(r.sn, "LC-A");
    EXPECT_EQ(r.reboot_magic, vb::group::disc_reboot_magic());
    EXPECT_EQ(r.sys_reboot, 1);
    EXPECT_EQ(r.app_reboot, 0);
    break;
  }
}

TEST(DiscoveryStart, RefusesAnEmptySerialNumberAndOtherTypes) {
  vb::test::LogLevelGuard levels;
  g_ems_log_level = 6;
  vb::LogCapture log;
  EXPECT_EQ(lc_discover_init("", DISC_GW_TYPE_EMS, 0), -1);
  EXPECT_EQ(lc_discover_init(nullptr, DISC_GW_TYPE_EMS, 0), -1);
  EXPECT_EQ(lc_discover_init("SN", DISC_GW_TYPE_VLC, 0), -1);
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "网关SN为空"), 2);
  EXPECT_EQ(log.count(vb::LOG_STREAM_PROGRAM, "Invalid EMS/LC type value: 0x807ffa83"), 1);
  EXPECT_TRUE(vb::test::no_thread_named("cclcDiscover"));
}

}  // namespace
