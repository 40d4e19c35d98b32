// The cabinet group broadcast on a socketpair in place of the raw-Ethernet
// channel and a manual clock: the record's wire layout, the group totals
// over the peers heard, their freshness, the table's bound, the own record
// as the peers receive it, and the serial numbers of the group.
#include "group/cabinet_broadcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <cjson/cJSON.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_guard.h"
#include "ems/ems_fixture.h"
#include "group/discovery.h"
#include "meter/raw_frames.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "support/test_support.h"

namespace {

using vb::test::Mac;

const Mac kOwn{0x02, 0, 0, 0, 0, 0x01};
const Mac kPeer{0x02, 0, 0, 0, 0, 0x02};
const char *const kGroup = "G1";
const char *const kChannel = "G1-DISCOVER-V1.0";

// The broadcast thread writes both through count_fire while the test thread reads them, hence the
// atomics. A g_fire of -1 means that no pass has reported since the fixture was built.
std::atomic<int> g_passes{0};
std::atomic<int> g_fire{-1};
// The fire value is stored before the pass is counted, so a test that sees the new count also sees
// a value at least as recent as that pass.
void count_fire(int n) {
  g_fire = n;
  ++g_passes;
}

// The fields not given stay zero, and texts too long for their field are cut and terminated. The
// default LP1 is also the fixture cabinet's connection point, so such a peer counts at the low
// point unless a test passes another one.
discover_message_info_t record(const std::string &sn, int k3 = 1, float pcs = 0.0f, const char *lpid = "LP1") {
  discover_message_info_t r{};
  std::snprintf(r.sn, sizeof r.sn, "%s", sn.c_str());
  std::snprintf(r.LPID, sizeof r.LPID, "%s", lpid);
  r.K3 = k3;
  r.pcs_val = pcs;
  return r;
}

// The full record is packed first and only then cut to len, so a short payload is an exact prefix.
// With len 129 it ends just after LPID (65 + 64 = 129), and soc and everything behind it are
// missing.
std::vector<uint8_t> wire(const discover_message_info_t &r, std::size_t len = DISCOVER_RECORD_LEN) {
  std::vector<uint8_t> out(DISCOVER_RECORD_LEN);
  vb::group::bc_pack_record(r, out.data());
  out.resize(len);
  return out;
}

// The text get_all_ems_sn appends.
std::string all_sn() {
  brelox_buff b{};
  EXPECT_EQ(lbuff_init(&b, 16), 0);
  EXPECT_EQ(get_all_ems_sn(&b), 0);
  // The length is taken from curlen, so the result does not depend on a terminator in the buffer.
  std::string s(b.bufptr, static_cast<std::size_t>(b.curlen));
  lbuff_free(&b);
  return s;
}

void set_text(char *field, std::size_t size, const std::string &text) {
  // The cabinet info is shared with other threads, so the text is changed only under its lock.
  std::lock_guard lk(cabinet_info_lock());
  std::snprintf(field, size, "%s", text.c_str());
}

class CabinetBroadcast : public ::testing::Test {
 protected:
  // The discovery seams are copied before the body replaces them with the defaults, and the
  // destructor puts this copy back.
  CabinetBroadcast() : seams_(vb::group::discovery_seams()) {
    vb::group::cabinet_broadcast_reset_for_test();
    vb::group::discovery_seams() = vb::group::default_discovery_seams();
    set_text(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, kGroup);
    set_text(get_cabinet_info()->cnt_id_l, sizeof get_cabinet_info()->cnt_id_l, "LP1");
    for (const char *t : {"SysStatus", "ProhibiteCha", "ProhibiteDisc", "Fire"}) ems_.tag(t)->read_cache.set_int(0);
    // Control mode 1 adds nothing to the status sum of the own record, while 0 and 2 each add 1.
    // With the other tags at 0, a test therefore starts from a sum of 0.
    ems_.tag("ControlMode")->read_cache.set_int(1);
    ems_.tag("SOC", TYPE_TAG_FLOAT)->read_cache.set_float(0);
    g_passes = 0;
    g_fire = -1;
  }
  ~CabinetBroadcast() override {
    // The destructor body runs before any member is destroyed, so the broadcast is reset while the
    // clock, the tags and the socketpairs it works on still exist.
    vb::group::cabinet_broadcast_reset_for_test();
    vb::group::discovery_seams() = seams_;
  }

  // Starts the broadcast as SELF and takes the record of its first pass.
  discover_message_info_t start(const char *sn = "SELF") {
    // The record carries these as capacity 100, power 50 and K3 3, and the tests of the own record
    // rely on these numbers.
    discover_init_config_t config{sn, 100, 50, nullptr, 3};
    discover_init(&config);
    register_fire_cb(count_fire);
    EXPECT_TRUE(opener_.wait_open(1));
    return own();
  }
  // The next own record on the wire (sn "" when none came).
  discover_message_info_t own() {
    discover_message_info_t r{};
    const std::vector<uint8_t> p = opener_.sent(0, kChannel, kPeer, 2000);
    EXPECT_EQ(p.size(), DISCOVER_RECORD_LEN);
    // Without a payload the record stays zeroed. The size check above has then already failed the
    // test, so callers need no check of their own.
    if (!p.empty()) vb::group::bc_unpack_record(p.data(), p.size(), r);
    return r;
  }
  // Moves the clock. The records sent meanwhile are dropped first: the far
  // end holds only a few datagrams before the sender blocks.
  void advance(int64_t ms) {
    uint8_t f[RAW_FRAME_MAX];
    // This empties the far end without waiting. It has to happen before the clock moves, or own()
    // would return a record from before the step instead of the one the step caused.
    while (recv(opener_.end_at(0), f, sizeof f, MSG_DONTWAIT) > 0) {
    }
    clock_->advance(ms);
  }
  // The clock moved one second: the record of the next pass.
  discover_message_info_t next_second() {
    advance(1000);
    return own();
  }
  // Whole passes of the thread (each takes at most one frame): with one more
  // than the frames sent, what was sent before is stored and counted.
  void settle(std::size_t frames = 1) {
    // The pass under way when the count is read may already be past its receive, so it cannot be
    // relied on to take a frame. For 2 frames and a count of 10 the wait is for 13: two passes to
    // take the frames and one to spare. A timeout ends only this helper, and the test goes on to
    // its own checks.
    const int from = g_passes.load();
    ASSERT_TRUE(vb::test::eventually([&] { return g_passes.load() >= from + static_cast<int>(frames) + 1; }));
  }
  // This only sends. Nothing may be expected of the record until settle() has been called with the
  // number of frames sent; peers() does both.
  void peer(const std::vector<uint8_t> &payload) { opener_.send(0, kPeer, kChannel, payload); }
  void peers(const std::vector<discover_message_info_t> &recs) {
    for (const auto &r : recs) peer(wire(r));
    settle(recs.size());
  }

  // Members are destroyed in reverse order, so the guard declared first saves the levels before
  // Quiet changes them and restores them after everything else is gone.
  vb::test::LogLevelGuard levels_;
  // Quiet: the per-peer trace of every pass is at ERR. Set before the EMS
  // channel thread starts, which reads the level.
  struct Quiet {
    // This level also hides the broadcast's own error lines, so a test that counts them sets
    // LOG_ERR before it starts the broadcast.
    Quiet() { g_ems_log_level = LOG_CRIT; }
  } quiet_;
  vb::test::CabinetGuard cabinet_;
  vb::group::discovery_seams_t seams_;
  vb::ScopedManualClock clock_;  // outlives the EMS channel thread
  vb::test::EmsDevice ems_;
  vb::LogCapture log_;
  vb::test::PairOpener opener_{kOwn, 20};
};

TEST_F(CabinetBroadcast, RecordLayoutIsLittleEndianAtTheFieldOffsets) {
  // The four bytes of K3 all differ, so a swapped order shows: 0x01020304 must appear as 4, 3, 2,
  // 1. It also lies at offset 41, right behind the single fire byte, which proves that the record
  // has no padding.
  discover_message_info_t r = record("SN-1", 0x01020304, 1.0f, "LP-9");
  r.capacity = 0x11223344;
  r.power = -2;
  r.fire = 0xAB;
  r.status = 7;
  r.pcs_a_val = -1.0f;
  r.pcs_b_val = 0.5f;
  r.pcs_c_val = 2.0f;
  r.soc = 100.0f;
  r.sys_sta = 1;
  r.pro_char = 1;
  // This value has an empty low byte, so it would read as 0 if just one byte of the field were
  // sent. On the wire it is 0, 1, 0, 0.
  r.pro_dischar = 0x100;
  r.chargeMaxPower = 30;
  r.dischargeMaxPower = -40;
  const std::vector<uint8_t> w = wire(r);
  struct Field {
    std::size_t at;
    std::vector<uint8_t> bytes;
  };
  const Field fields[] = {
      {0, {'S', 'N', '-', '1', 0}},     {32, {0x44, 0x33, 0x22, 0x11}}, {36, {0xFE, 0xFF, 0xFF, 0xFF}},
      {40, {0xAB}},                     {41, {4, 3, 2, 1}},             {45, {7, 0, 0, 0}},
      {49, {0, 0, 0x80, 0x3F}},         {53, {0, 0, 0x80, 0xBF}},       {57, {0, 0, 0, 0x3F}},
      {61, {0, 0, 0, 0x40}},            {65, {'L', 'P', '-', '9', 0}},  {129, {0, 0, 0xC8, 0x42}},
      {133, {1, 0, 0, 0}},              {137, {1, 0, 0, 0}},            {141, {0, 1, 0, 0}},
      {145, {30, 0, 0, 0}},             {149, {0xD8, 0xFF, 0xFF, 0xFF}},
  };
  // The last field starts at 149 and takes 4 bytes, which gives 153.
  ASSERT_EQ(w.size(), 153u);
  for (const Field &f : fields) {
    SCOPED_TRACE(f.at);
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + f.at, w.begin() + f.at + f.bytes.size()), f.bytes);
  }

  // Texts from the wire are cut to their field and terminated.
  std::vector<uint8_t> raw(153, 'x');
  discover_message_info_t back{};
  ASSERT_TRUE(vb::group::bc_unpack_record(raw.data(), raw.size(), back));
  // No byte of the input is zero, so the texts can end only by the terminator: 31 of the 32 bytes
  // of sn and 63 of the 64 of LPID are left.
  EXPECT_EQ(std::strlen(back.sn), 31u);
  EXPECT_EQ(std::strlen(back.LPID), 63u);
  EXPECT_FALSE(vb::group::bc_unpack_record(raw.data(), 0, back));
}

TEST_F(CabinetBroadcast, TotalsOverTheFreshPeers) {
  start();
  auto with = [](discover_message_info_t r, auto f) {
    f(r);
    return r;
  };
  // num, low_num, c_act and d_act include this cabinet, so they are 1 with no peer. The power and
  // K3 sums hold peers only. low_power, low_num and lkvl cover just the cabinets with the own
  // LPID. soc_mul adds K3 * SOC and used_soc_mul adds K3 * (100 - SOC).
  struct Expect {
    int num;
    float pcs, a, b, c;
    int k3_sum;
    double low_power;
    int low_num, lkvl;
    double soc_mul, used_soc_mul;
    int charge_max, discharge_max, c_act, d_act, fire;
  };
  struct Case {
    const char *name;
    std::vector<std::vector<uint8_t>> payloads;
    Expect e;
  };
  // A peer in fault still counts in the number, the powers and K3, but not in the SOC products,
  // the limits or the active counts. Its 2 * 50 therefore does not appear, and both active counts
  // stay at 1.
  const auto faulted = with(record("F", 2, 10.0f), [](auto &r) {
    r.sys_sta = 1;
    r.soc = 50;
    r.pcs_a_val = 1;
    r.pcs_b_val = 2;
    r.pcs_c_val = 3;
    r.chargeMaxPower = 30;
    r.dischargeMaxPower = 40;
  });
  // The discharge side counts in full: 2 * 40 = 80 for the SOC product and 40 for the limit. The
  // charge side does not: 2 * (100 - 40) = 120 is left out, and only this cabinet is active for
  // charging.
  const auto no_charge = with(record("C", 2, -4.0f), [](auto &r) {
    r.pro_char = 1;
    r.soc = 40;
    r.chargeMaxPower = 30;
    r.dischargeMaxPower = 40;
  });
  // Every field set, of which a sender of 129 bytes gives none past LPID.
  const auto old_sender = with(record("O", 3, 5.0f), [](auto &r) {
    // None of these values may show in the totals. The missing fields count as zero, so the peer
    // is neither in fault nor prohibited, and its SOC of 0 gives 3 * (100 - 0) = 300 in
    // used_soc_mul.
    r.soc = 40;
    r.sys_sta = 1;
    r.pro_char = 1;
    r.pro_dischar = 1;
    r.chargeMaxPower = 30;
    r.dischargeMaxPower = 40;
  });
  const auto burning = with(record("B", 1, 1.0f), [](auto &r) { r.fire = 1; });
  const auto not_a_number = with(record("X", 1, std::nanf("")), [](auto &r) { r.pcs_a_val = INFINITY; });
  // Past their bounds: a negative K3, a SOC above 100, limits of the wrong sign.
  const auto wrong_sign = with(record("W", -5, 1.0f), [](auto &r) {
    r.dischargeMaxPower = -40;
    r.chargeMaxPower = 30;
  });
  // The SOC counts as 100, so the products are 3 * 100 = 300 and 3 * (100 - 100) = 0. Unbounded,
  // they would be 450 and -150.
  const auto full_soc = with(record("S", 3, 2.0f), [](auto &r) { r.soc = 150; });
  // The largest weights and limits, twice: the sums saturate.
  constexpr int kMax = std::numeric_limits<int>::max();
  // The integer sums stop at kMax instead of wrapping to a negative number. The expected
  // 429496729600 is 2 * 2147483648 * 100, the weight as single precision rounds it, and not 2 *
  // kMax * 100.
  const auto largest = [&](const char *sn) {
    return with(record(sn, kMax), [](auto &r) { r.dischargeMaxPower = std::numeric_limits<int>::max(); });
  };
  // The cases run in this order on one broadcast. The last one leaves two fresh peers, which the
  // checks after the loop count on. Its burning peer is sent first, so a later peer without fire
  // must not clear the report.
  const Case cases[] = {
      {"no peer", {}, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0}},
      {"a peer in fault", {wire(faulted)}, {2, 10, 1, 2, 3, 2, 10, 2, 2, 0, 0, 0, 0, 1, 1, 0}},
      {"charge prohibited only", {wire(no_charge)}, {2, -4, 0, 0, 0, 2, -4, 2, 2, 80, 0, 0, 40, 1, 2, 0}},
      {"another connection point", {wire(record("L", 4, 7.0f, "LP2"))}, {2, 7, 0, 0, 0, 4, 0, 1, 0, 0, 400, 0, 0, 2, 2, 0}},
      {"a record of 129 bytes", {wire(old_sender, 129)}, {2, 5, 0, 0, 0, 3, 5, 2, 3, 0, 300, 0, 0, 2, 2, 0}},
      {"a shared serial number", {wire(record("S", 2, 10.0f)), wire(record("S", 5, 20.0f))},
       {2, 20, 0, 0, 0, 5, 20, 2, 5, 0, 500, 0, 0, 2, 2, 0}},
      // A power that is no number never reaches the sums: the record is dropped.
      // Counted at their bounds: no weight below 0, a SOC of 100, no limit.
      {"weights and limits past their bounds", {wire(wrong_sign), wire(full_soc)},
       {3, 3, 0, 0, 0, 3, 3, 3, 3, 300, 0, 0, 0, 3, 3, 0}},
      {"sums past the integer range", {wire(largest("M1")), wire(largest("M2"))},
       {3, 0, 0, 0, 0, kMax, 0, 3, kMax, 0, 429496729600.0, 0, kMax, 3, 3, 0}},
      {"a power that is no number beside a peer", {wire(not_a_number), wire(record("N", 1, 2.0f))},
       {2, 2, 0, 0, 0, 1, 2, 2, 1, 0, 100, 0, 0, 2, 2, 0}},
      {"a peer on fire beside another", {wire(burning), wire(record("N", 1, 2.0f))},
       {3, 3, 0, 0, 0, 2, 3, 3, 2, 0, 200, 0, 0, 3, 3, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    advance(3000);  // the peers of the case before fall silent
    for (const auto &p : c.payloads) peer(p);
    // With no payload this still waits for one whole pass, so the totals are those after the old
    // peers dropped out.
    settle(c.payloads.size());
    const Expect &e = c.e;
    EXPECT_EQ(get_discover_dev_num(), e.num);
    EXPECT_FLOAT_EQ(get_total_pcs_val(), e.pcs);
    EXPECT_FLOAT_EQ(get_total_pcs_a_val(), e.a);
    EXPECT_FLOAT_EQ(get_total_pcs_b_val(), e.b);
    EXPECT_FLOAT_EQ(get_total_pcs_c_val(), e.c);
    // The outputs start at -1, which no case expects, so a getter that leaves one untouched fails
    // the check.
    float ex_pcs = -1;
    int ex_k3 = -1;
    get_extern_agv_pcs_val(&ex_pcs, &ex_k3);
    EXPECT_FLOAT_EQ(ex_pcs, e.pcs);
    EXPECT_EQ(ex_k3, e.k3_sum);
    double low_power = -1;
    int low_num = -1, lkvl = -1;
    get_total_low_point_info(&low_power, &low_num, &lkvl);
    EXPECT_DOUBLE_EQ(low_power, e.low_power);
    EXPECT_EQ(low_num, e.low_num);
    EXPECT_EQ(lkvl, e.lkvl);
    double soc_mul = -1, used = -1;
    get_extern_k3_soc_mul(&soc_mul);
    get_extern_k3_used_soc_mul(&used);
    EXPECT_DOUBLE_EQ(soc_mul, e.soc_mul);
    EXPECT_DOUBLE_EQ(used, e.used_soc_mul);
    int charge = -1, discharge = -1;
    get_extern_charge_MaxPower(&charge);
    get_extern_discharge_MaxPower(&discharge);
    EXPECT_EQ(charge, e.charge_max);
    EXPECT_EQ(discharge, e.discharge_max);
    int num = -1, c_act = -1, d_act = -1;
    get_micro_discover_dev_num(&num, &c_act, &d_act, 0, 0);
    EXPECT_EQ(num, e.num);
    EXPECT_EQ(c_act, e.c_act);
    EXPECT_EQ(d_act, e.d_act);
    EXPECT_EQ(g_fire.load(), e.fire);
  }

  // This cabinet's own prohibitions take it out of its side's count.
  ems_.tag("ProhibiteCha")->read_cache.set_int(1);
  int num = -1, c_act = -1, d_act = -1;
  // The clock has not moved, so both peers of the last case are still active. The tag takes this
  // cabinet out of the charge count and the last argument takes it out of the discharge count,
  // which leaves 2 on each side.
  get_micro_discover_dev_num(&num, &c_act, &d_act, 0, 1);
  EXPECT_EQ(c_act, 2);
  EXPECT_EQ(d_act, 2);
  // A fault of this cabinet removes it from both active counts even with both arguments 0, while
  // num still includes it.
  ems_.tag("SysStatus")->read_cache.set_int(1);
  get_micro_discover_dev_num(&num, &c_act, &d_act, 0, 0);
  EXPECT_EQ(c_act, 2);
  EXPECT_EQ(d_act, 2);
  EXPECT_EQ(num, 3);
}

TEST_F(CabinetBroadcast, APeerCountsForTwoSecondsOnTheMonotonicClock) {
  start();
  peers({record("P", 2, 10.0f)});
  EXPECT_EQ(get_discover_dev_num(), 2);
  advance(2000);
  // The age is now exactly 2000 ms and still counts, so the limit is inclusive. The pass has to be
  // waited for, because moving the clock alone does not show that the thread has looked at it.
  settle();
  EXPECT_EQ(get_discover_dev_num(), 2) << "2 s after its record";
  advance(1000);
  settle();
  EXPECT_EQ(get_discover_dev_num(), 1) << "3 s after its record";
  EXPECT_FLOAT_EQ(get_total_pcs_val(), 0);
  EXPECT_EQ(all_sn(), "\"SELF\",");

  // Its next record counts again.
  peers({record("P", 2, 10.0f)});
  EXPECT_EQ(get_discover_dev_num(), 2);

  // Date changes move nothing: a step forward keeps it, a step back does
  // not keep a silent peer counted.
  clock_->set_epoch_ms(clock_->epoch_ms() + 3'600'000);
  settle();
  EXPECT_EQ(get_discover_dev_num(), 2);
  peers({record("P", 2, 10.0f)});
  // The wall clock is now two hours behind the time of the record. An age taken from it would be
  // negative and would keep the silent peer counted after the 3 s below.
  clock_->set_epoch_ms(clock_->epoch_ms() - 7'200'000);
  advance(3000);
  settle();
  EXPECT_EQ(get_discover_dev_num(), 1);
}

TEST_F(CabinetBroadcast, TheTableHoldsAtMostTheBoundAndReusesSilentEntries) {
  // The bound is set before the start and covers peers only: four entries and this cabinet make
  // the 5 expected, while P4 and P5 find no room.
  vb::test::ScopedEnv bound("VANTOR_GROUP_PEER_MAX", "4");
  g_ems_log_level = LOG_ERR;
  start();
  peers({record("P0"), record("P1"), record("P2"), record("P3"), record("P4"), record("P5")});
  EXPECT_EQ(get_discover_dev_num(), 5);
  EXPECT_EQ(all_sn(), "\"SELF\",\"P0\",\"P1\",\"P2\",\"P3\",");
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "discover table full"), 1) << "once while records are dropped";

  // P0 falls silent, the others go on: the next new cabinet takes P0's place.
  advance(1500);
  peers({record("P1"), record("P2"), record("P3")});
  // P0's record is now 1500 + 1000 = 2500 ms old, past the 2 s, while those of P1 to P3 are 1000
  // ms old. Only P0's entry may be reused.
  advance(1000);
  peers({record("P4")});
  EXPECT_EQ(get_discover_dev_num(), 5);
  EXPECT_EQ(all_sn(), "\"SELF\",\"P1\",\"P2\",\"P3\",\"P4\",");
  // Full again with every entry fresh: dropped, and said again.
  peers({record("P5")});
  EXPECT_EQ(all_sn(), "\"SELF\",\"P1\",\"P2\",\"P3\",\"P4\",");
  // Storing P4 ended the first spell of dropped records, so dropping P5 starts a new one with a
  // message of its own.
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "discover table full"), 2);
}

TEST_F(CabinetBroadcast, TheOwnRecordCarriesTheWritersValuesAndTheFireTag) {
  discover_message_info_t r = start();
  EXPECT_STREQ(r.sn, "SELF");
  EXPECT_EQ(r.capacity, 100);
  EXPECT_EQ(r.power, 50);
  EXPECT_EQ(r.K3, 3);
  EXPECT_STREQ(r.LPID, "LP1") << "the cabinet's connection point";

  // K3 and LPID replace the values from the start configuration and from the cabinet settings.
  write_self_pcs_val_and_k3(12.5f, 30, 40, 7, "LP-OTHER");
  write_self_pcs_abc_val(1.5f, -2.5f, 3.5f);
  ems_.tag("Fire")->read_cache.set_int(0x1FF);
  r = next_second();
  EXPECT_FLOAT_EQ(r.pcs_val, 12.5f);
  EXPECT_EQ(r.chargeMaxPower, 30);
  EXPECT_EQ(r.dischargeMaxPower, 40);
  EXPECT_EQ(r.K3, 7);
  EXPECT_STREQ(r.LPID, "LP-OTHER");
  EXPECT_FLOAT_EQ(r.pcs_a_val, 1.5f);
  EXPECT_FLOAT_EQ(r.pcs_b_val, -2.5f);
  EXPECT_FLOAT_EQ(r.pcs_c_val, 3.5f);
  EXPECT_EQ(r.fire, 0xFF) << "the low 8 bits of EMS.Fire";

  // The status sum and the prohibitions.
  struct Row {
    int status, micr_chr, micr_dischr;
    int sys, cha, disc, mode;
    int sum, pro_char, pro_dischar;
  };
  // The sum is status + SysStatus + ProhibiteCha + ProhibiteDisc, plus 1 when ControlMode is not
  // 1. The second row gives 2 + 1 + 1 + 0 + 1 = 5 and the last 0 + 0 + 2 + 2 + 1 = 5. The micr_
  // values are not in the sum, but each sets its prohibition, as a tag of exactly 1 does.
  const Row rows[] = {
      {0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
      {2, 0, 1, 1, 1, 0, 2, 5, 1, 1},
      {0, 1, 0, 0, 0, 1, 1, 1, 1, 1},
      {0, 0, 0, 0, 2, 2, 0, 5, 0, 0},  // a prohibit tag counts as 1 only
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const Row &row = rows[i];
    ems_.tag("SysStatus")->read_cache.set_int(row.sys);
    ems_.tag("ProhibiteCha")->read_cache.set_int(row.cha);
    ems_.tag("ProhibiteDisc")->read_cache.set_int(row.disc);
    ems_.tag("ControlMode")->read_cache.set_int(row.mode);
    ems_.tag("SOC", TYPE_TAG_FLOAT)->read_cache.set_float(55.5);
    write_self_pcs_status(row.status, row.micr_chr, row.micr_dischr);
    // The record goes out once a second, so each row needs the clock moved before its values can
    // be read from the wire.
    r = next_second();
    EXPECT_EQ(r.status, row.sum);
    EXPECT_EQ(r.sys_sta, row.sys);
    EXPECT_EQ(r.pro_char, row.pro_char);
    EXPECT_EQ(r.pro_dischar, row.pro_dischar);
    EXPECT_FLOAT_EQ(r.soc, 55.5f);
  }

  // A fire goes out at once; the next second takes the tag again.
  write_fire_and_send_now(1);
  // The clock stands still here and the earlier records have been read, so this record can only
  // come from the immediate send.
  r = own();
  EXPECT_EQ(r.fire, 1);
  EXPECT_FLOAT_EQ(r.pcs_val, 12.5f);
  EXPECT_EQ(next_second().fire, 0xFF);
}

TEST_F(CabinetBroadcast, TheGroupsSerialNumbersOwnFirstAsJsonItems) {
  start();
  // The last peer uses this cabinet's own serial number, which must appear just once, at the head
  // of the list.
  peers({record("A1"), record("A2"), record("A3"), record("SELF")});
  EXPECT_EQ(all_sn(), "\"SELF\",\"A1\",\"A2\",\"A3\",") << "a peer of the own number is not named twice";
  EXPECT_EQ(get_all_ems_sn(nullptr), -1);

  peers({record("Q\"x\\y")});
  std::string text = all_sn();
  // The text ends with a comma after the last item. With that cut off and brackets added it is a
  // JSON array, so parsing it proves that the quote and the backslash were escaped.
  text = "[" + text.substr(0, text.size() - 1) + "]";
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> arr(cJSON_Parse(text.c_str()), cJSON_Delete);
  ASSERT_NE(arr, nullptr) << text;
  // This cabinet, A1 to A3 and the new peer make five.
  ASSERT_EQ(cJSON_GetArraySize(arr.get()), 5);
  bool found = false;
  for (int i = 0; i < 5; ++i)
    found = found || std::strcmp(cJSON_GetArrayItem(arr.get(), i)->valuestring, "Q\"x\\y") == 0;
  EXPECT_TRUE(found) << text;
}

TEST_F(CabinetBroadcast, BeforeTheStartNothingIsSentOrKept) {
  vb::test::ScopedEnv board("VANTOR_BOARD_SN", "BOARD-7");
  g_ems_log_level = LOG_ERR;
  discover_init(nullptr);
  discover_init_config_t no_sn{nullptr, 1, 1, nullptr, 1};
  discover_init(&no_sn);
  EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "The data is incomplete!!"), 2);

  write_self_pcs_val_and_k3(12.5f, 30, 40, 7, "LP-OTHER");
  write_self_pcs_abc_val(1.5f, -2.5f, 3.5f);
  write_self_pcs_status(2, 1, 1);
  write_fire_and_send_now(1);
  // None of the writes, not even the immediate fire, may open a channel before the start.
  EXPECT_EQ(opener_.opens.load(), 0);
  EXPECT_EQ(get_discover_dev_num(), 1);
  double low = -1;
  int low_num = -1, kvl = -1;
  get_total_low_point_info(&low, &low_num, &kvl);
  EXPECT_EQ(low_num, 1);
  int num = -1, c_act = -1, d_act = -1;
  // The own cabinet is counted without a broadcast too, and the last argument alone takes it out
  // of the discharge count.
  get_micro_discover_dev_num(&num, &c_act, &d_act, 0, 1);
  EXPECT_EQ(num, 1);
  EXPECT_EQ(c_act, 1);
  EXPECT_EQ(d_act, 0);
  // Until a start supplies a serial number, the one of the board stands in for it.
  EXPECT_EQ(all_sn(), "\"BOARD-7\",");

  // The first record holds none of the writes made before.
  const discover_message_info_t r = start();
  EXPECT_FLOAT_EQ(r.pcs_val, 0);
  EXPECT_FLOAT_EQ(r.pcs_a_val, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.pro_char, 0);
  EXPECT_EQ(r.fire, 0);
  EXPECT_EQ(r.K3, 3);
  EXPECT_EQ(all_sn(), "\"SELF\",");
}

TEST_F(CabinetBroadcast, TheGroupStringDecidesWhetherPeersCanReadTheRecords) {
  g_ems_log_level = LOG_ERR;
  struct Case {
    std::size_t length;
    bool opens, readable;
  };
  // The suffix "-DISCOVER-V1.0" has 14 characters, so the channel names are 61, 62, 63 and 64
  // long. Up to 63 the channel opens, but the peers can read the records only up to 61.
  const Case cases[] = {{47, true, true}, {48, true, false}, {49, true, false}, {50, false, false}};
  // The opener lives through all cases while the broadcast is reset for each, so this counts the
  // channels opened so far and is the index of the next one.
  std::size_t end = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    vb::group::cabinet_broadcast_reset_for_test();
    log_.clear();
    const std::string group(c.length, 'g');
    set_text(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, group);
    discover_init_config_t config{"SELF", 1, 1, nullptr, 1};
    discover_init(&config);
    EXPECT_EQ(log_.count(vb::LOG_STREAM_PROGRAM, "cannot read this cabinet's records"), c.readable ? 0 : 1);
    if (!c.opens) {
      // The thread must already be sleeping on the manual clock. If the clock moved first, the
      // sleep would start after the step and the second try would never come.
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      clock_->advance(10000);
      ASSERT_TRUE(vb::test::eventually(
          [&] { return log_.count(vb::LOG_STREAM_PROGRAM, "protocol_Init_with_group parameter too long") >= 2; }));
      // The name is refused before the opener is called, so no further open is counted.
      EXPECT_EQ(opener_.opens.load(), static_cast<int>(end));
      continue;
    }
    ASSERT_TRUE(opener_.wait_open(end + 1));
    const std::vector<uint8_t> p = opener_.sent(end, group + "-DISCOVER-V1.0", kPeer, 2000);
    ++end;
    if (c.readable)
      EXPECT_EQ(p.size(), DISCOVER_RECORD_LEN);
    else
      EXPECT_EQ(p, std::vector<uint8_t>{0xEE}) << "a frame no receiver accepts";
  }
}

TEST_F(CabinetBroadcast, AChannelThatWillNotOpenIsTriedEveryTenSecondsUntilTheStop) {
  opener_.refuse = true;
  discover_init_config_t config{"SELF", 1, 1, nullptr, 1};
  discover_init(&config);
  ASSERT_TRUE(vb::test::eventually([&] { return opener_.opens.load() == 1; }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // One millisecond short of the ten seconds the thread must still sleep; the single millisecond
  // that follows brings the second try.
  clock_->advance(9999);
  EXPECT_EQ(clock_->sleepers(), 1) << "still waiting";
  clock_->advance(1);
  ASSERT_TRUE(vb::test::eventually([&] { return opener_.opens.load() == 2; }));
  write_fire_and_send_now(1);  // nothing open: nothing to send on

  opener_.refuse = false;
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(10000);
  ASSERT_TRUE(opener_.wait_open(1));
  // The retries run in one thread, so the two refused tries have left no extra ones behind.
  EXPECT_EQ(vb::test::threads_named("discoverTask"), 1);
  vb::group::discover_stop();
  EXPECT_TRUE(vb::test::no_thread_named("discoverTask"));
}

}  // namespace
