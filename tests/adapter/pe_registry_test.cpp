// The adapter registry, the probe and the facade's result codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "adapter/adapter_function.h"
#include "adapter/pe.h"
#include "adapter/pe_fixture.h"
#include "tagdb/ext_tags.h"
#include "tagdb/short_interface.h"
#include "tagdb/short_seams.h"

using vb::test::PeDevice;
using vb::test::PeSite;
using vb::test::tags_of;
using vb::test::Writes;

namespace {

const char *descriptor_name(const pe_adapter *a) { return a && a->compatible ? a->compatible[0] : "(none)"; }

}  // namespace

TEST(PeRegistry, NamesAnswerInTableOrderWithTheirIndex) {
  struct Case {
    const char *name;
    const char *first;  // the descriptor's first name; nullptr: none answers
    int index;
  } cases[] = {
      {"inpower_x4", "inpower", 3}, {"inpower-3p4w", "inpower", 1}, {"inpower", "inpower", 0},
      {"xinhuasan-3p4w", "xinhuasan", 1}, {"common", "no_adapter", 2}, {"no_adapter", "no_adapter", 0},
      {"RTC", "RTC", 0}, {"absolute_PV", "absolute_PV", 0}, {"mppt_ytsn", "mppt_ytsn", 0},
      {"huazhi", nullptr, 0}, {"Inpower", nullptr, 0}, {"", nullptr, 0},
  };
  for (const Case &c : cases) {
    int index = 99;
    const pe_adapter *a = get_pe_by_name(c.name, &index);
    if (c.first == nullptr) {
      EXPECT_EQ(a, nullptr) << c.name << " answered by " << descriptor_name(a);
    } else {
      ASSERT_NE(a, nullptr) << c.name;
      EXPECT_STREQ(a->compatible[0], c.first) << c.name;
    }
    EXPECT_EQ(index, c.index) << c.name;
  }
  // The table order is the documented one; bms first, the PV last.
  EXPECT_STREQ(pe_adapter_table[0]->compatible[0], "bms");
  EXPECT_STREQ(pe_adapter_table[1]->compatible[0], "no_adapter");
  EXPECT_STREQ(pe_adapter_table[13]->compatible[3], "inpower_x4");
  EXPECT_STREQ(pe_adapter_table[PE_ADAPTER_COUNT - 1]->compatible[0], "absolute_PV");
}

TEST(PeRegistry, ProbeGivesEveryDeviceAnInstance) {
  PeSite s;
  s.build({{"PCS", "inpower_x4", tags_of({"ActivePower"}), ""},
           {"PCS2", "no_such_adapter", tags_of({"P"}), ""},
           {"BMS", "", tags_of({"Soc"}), ""},
           {"PCS", "gsstes", tags_of({"X"}), ""}},
          false);
  ASSERT_EQ(pe_get_obj_by_name("PCS"), nullptr) << "nothing before the probe";
  EXPECT_EQ(pe_set_power("PCS", 10), -1);
  EXPECT_EQ(s.site.program("pe get obj failed,dev_no:PCS"), 1);

  // The second "PCS" is refused by the device construction or kept; either
  // way every listed device gets an instance.
  int devices = 0;
  for (std::size_t c = 0; c < s.site.var->channels.size(); ++c)
    devices += static_cast<int>(s.site.var->channels[c]->devs.size());
  EXPECT_EQ(pe_adapter_probe(), devices);
  EXPECT_EQ(s.site.program("pe probe adapter sum=" + std::to_string(devices)), 1);

  pe_class *pcs = pe_get_obj_by_name("PCS");
  ASSERT_NE(pcs, nullptr);
  EXPECT_EQ(pcs->compatible_index, 3);
  EXPECT_STREQ(pcs->opt->compatible[0], "inpower");
  EXPECT_EQ(s.site.program("dev: PCS get adapter success, compatible_index = 3"), 1);

  pe_class *unknown = pe_get_obj_by_name("PCS2");
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->compatible_index, 0);
  EXPECT_EQ(unknown->opt->compatible, nullptr);
  EXPECT_EQ(s.site.program("dev: PCS2 not find adapter, used common adapter"), 1);
  // Every slot is the common one.
  EXPECT_EQ(unknown->opt->set_power, &common_set_power);
  EXPECT_EQ(unknown->opt->get_onoff, &common_get_onoff);
  EXPECT_EQ(unknown->opt->get_double_value, &common_get_double_value);

  // A template without "adapter" carries "no_adapter", which the common
  // descriptor answers.
  pe_class *bms = pe_get_obj_by_name("BMS");
  ASSERT_NE(bms, nullptr);
  EXPECT_EQ(bms->compatible_index, 0);
  EXPECT_EQ(s.site.program("dev: BMS get adapter success, compatible_index = 0"), 1);
  EXPECT_EQ(bms->opt->set_onoff, &common_set_onoff);

  // The instance copies the number.
  EXPECT_NE(pcs->no, s.site.device("PCS")->no);
  EXPECT_STREQ(pcs->no, "PCS");
}

TEST(PeRegistry, ExtensionDevicesGetCommonInstances) {
  PeSite s;
  s.build({{"PCS", "gsstes", tags_of({"ActPowSet"}), ""}}, false);
  // A member "LC1" with one extension device "P1" whose external adapter
  // defines set_power; the extension tags need an OPC UA server to join.
  const vb::tagdb::ua_device_seams saved = vb::tagdb::ua_seams();
  static int server = 0;
  void *saved_server = s.site.var->ua_server_param;
  s.site.var->ua_server_param = &server;
  vb::tagdb::ua_seams().ua_server_add_dir_for_dev = [](void *, const char *no, const char *node, const char *,
                                                        const char *, ua_dir_ids *out) {
    out->data = UA_NodeId::string(1, std::string(no) + "." + node + ".DATA");
    out->setting = UA_NodeId::string(1, std::string(no) + "." + node + ".SETTING");
    return true;
  };
  vb::tagdb::ua_seams().ua_add_tag_variable = [](void *, const UA_NodeId &, tag_t *, int, void *) { return 0; };
  channel_t *lcs = vb::tagdb::add_channel(s.site.var, "LCS", PROTOCOL_TYPE_OPCUA);
  device_t *lc = vb::tagdb::add_device(lcs, "LC1", "LC");
  vb::test::spit(s.site.root.path("/app/config/lc_devs/LC1/ext_dev.json"),
                 R"([{"dev_no":"P1","dev_name":"Pcs","adapter":"pcs_a",
                      "rw_tags":[{"tag":"Pset","name":"Pset","type":"int"}]}])");
  vb::test::spit(s.site.root.path("/app/config/lc_devs/LC1/ext_adapter.json"),
                 R"([{"name":"pcs_a","adapter":[{"function":"set_power","tagname":"Pset"}]}])");
  const int rc = add_ext_tag(lcs, lc);
  vb::tagdb::ua_seams() = saved;
  s.site.var->ua_server_param = saved_server;
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(get_ext_need_adp_dev_sum(), 1);

  EXPECT_EQ(pe_adapter_probe(), 3) << "PCS, LC1 and LC1.P1";
  pe_class *e = pe_get_obj_by_name("LC1.P1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->compatible_index, 0);
  EXPECT_EQ(e->opt->set_power, &common_set_power);
  // Served by the functions its external adapter registered.
  EXPECT_EQ(pe_set_power("LC1.P1", 4.4), 0);
  const Writes w = s.apply("LCS");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 4);
  EXPECT_EQ(s.site.tag("LC1.P1.Pset")->read_cache.to_int(), 4);
}

TEST(PeRegistry, FacadeResultCodes) {
  PeSite s;
  s.build({{"PCS", "", tags_of({"Run", "Pset"}),
            R"([{"function":"set_power","tagname":"Pset"},
                {"function":"get_onoff","value_maps":[{"tagname":"Run","map_in":1,"map_out":85},
                                                      {"tagname":"Run","map_in":0,"map_out":170}]}])"}});
  // No instance: -1, nothing written.
  EXPECT_EQ(pe_set_power("NOPE", 5), -1);
  EXPECT_EQ(pe_get_onoff("NOPE"), -1);
  EXPECT_EQ(pe_get_onoff(nullptr), -1);
  EXPECT_TRUE(s.apply().empty());

  // Done: 0 and the write.
  EXPECT_EQ(pe_set_power("PCS", 12.5), 0);
  EXPECT_EQ(s.apply(), (Writes{{"Pset", 13}}));
  // The template lacks the function: -2 and the ERR line.
  EXPECT_EQ(pe_set_onoff("PCS", 1), -2);
  EXPECT_EQ(s.site.program("PCS set onoff failed"), 1);
  double p = 0;
  EXPECT_EQ(pe_get_power("PCS", &p), -2);
  EXPECT_EQ(s.site.program("PCS get power failed"), 1);

  // State reads give the state.
  s.report("PCS", "Run", 85);
  EXPECT_EQ(pe_get_onoff("PCS"), 1);
  s.report("PCS", "Run", 170);
  EXPECT_EQ(pe_get_onoff("PCS"), 0);
  s.report("PCS", "Run", 7);
  EXPECT_EQ(pe_get_onoff("PCS"), -2);
  EXPECT_EQ(s.site.program("PCS get onoff failed"), 1);
  EXPECT_EQ(pe_get_mode("PCS"), -2);

  // Named values: NOTICE lines with the function.
  EXPECT_EQ(pe_set_value("PCS", "set_nothing", 1), -2);
  EXPECT_EQ(s.site.program("PCS set value set_nothing failed"), 1);
  int iv = 0;
  EXPECT_EQ(pe_get_int_value("PCS", "get_nothing", &iv), -2);
  EXPECT_EQ(s.site.program("PCS get value get_nothing failed"), 1);
  EXPECT_EQ(pe_function_exist("PCS", "set_power"), 0);
  EXPECT_EQ(pe_function_exist("PCS", "set_onoff"), -1);
  EXPECT_EQ(pe_function_exist("NOPE", "set_power"), -1);
}

namespace {
int g_refuse_code = 0;
int refusing_onoff(pe_class *, int) { return g_refuse_code; }
int silent_mode(pe_class *, int *) { return 0; }
}  // namespace

TEST(PeRegistry, SlotCodesBecomeMinusTwoAndSilentSuccessMinusThree) {
  PeSite s;
  s.build({{"PCS", "", tags_of({"X"}), ""}});
  pe_class *pe = pe_get_obj_by_name("PCS");
  ASSERT_NE(pe, nullptr);
  pe->opt->set_onoff = refusing_onoff;
  pe->opt->get_mode = silent_mode;
  for (int code : {-9999, -1, 1}) {
    g_refuse_code = code;
    EXPECT_EQ(pe_set_onoff("PCS", 1), -2) << code;
  }
  g_refuse_code = 0;
  EXPECT_EQ(pe_set_onoff("PCS", 1), 0);
  EXPECT_EQ(pe_get_mode("PCS"), -3);
}

TEST(PeRegistry, EmptySiteAnswersMinusOne) {
  PeSite s;
  if (!s.site.var->channels.empty() || get_ext_need_adp_dev_sum() != 0) GTEST_SKIP() << "needs an empty database";
  EXPECT_EQ(pe_adapter_probe(), 0);
  EXPECT_EQ(pe_set_onoff("PCS", 1), -1);
  EXPECT_EQ(pe_get_connect("PCS"), -1);
}

TEST(PeRegistry, DuplicateNumbersReachTheFirstInstance) {
  PeSite s;
  s.build({{"PCS", "gsstes", tags_of({"ActPowSet"}), ""}}, false);
  // A second device of the same number on another channel: the facade
  // reaches the first one in channel order.
  channel_t *other = vb::tagdb::add_channel(s.site.var, "OTHER", PROTOCOL_TYPE_EMS, "ems");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(vb::tagdb::add_device(other, "PCS", "PCS"), nullptr);
  EXPECT_EQ(pe_adapter_probe(), 2);
  pe_class *pe = pe_get_obj_by_name("PCS");
  ASSERT_NE(pe, nullptr);
  EXPECT_STREQ(pe->opt->compatible[0], "gsstes");
}

TEST(PeRegistry, LookupsDuringABuildAnswerUntilPublished) {
  PeSite s;
  s.build({{"PCS", "", tags_of({"Pset"}), R"([{"function":"set_power","tagname":"Pset"}])"}}, false);
  // Readers run while the group is built; each sees either no group (-1)
  // or the whole group (0), never a part of it.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const int r = pe_function_exist("PCS", "set_power");
      if (r == 0)
        seen.fetch_add(1);
      else if (pe_get_obj_by_name("PCS") != nullptr && pe_function_exist("PCS", "set_power") != 0)
        bad.fetch_add(1);
    }
  });
  EXPECT_EQ(pe_adapter_probe(), 1);
  while (seen.load() == 0) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(PeRegistry, ShortInterfaceReachesTheFacade) {
  PeSite s;
  s.build({{"PCS", "", tags_of({"Pset", "Run"}),
            R"([{"function":"set_power","tagname":"Pset"},{"function":"set_onoff","tagname":"Run"},
                {"function":"get_onoff","tagname":"Run"},{"function":"set_x","tagname":"Run"}])"}});
  // The probe connected the forwarders.
  def_set_pcs_power("PCS", 7.0f);
  def_set_pcs_onoff("PCS", 1);
  EXPECT_EQ(dev_set_function("PCS", "set_x", 3), 0);
  EXPECT_EQ(dev_set_function("NOPE", "set_x", 3), -1);
  EXPECT_EQ(s.apply(), (Writes{{"Pset", 7}, {"Run", 1}, {"Run", 3}}));
  EXPECT_EQ(def_get_pcs_onoff("PCS"), 3);
  short_set_pe_seams(nullptr);
}

TEST(PeRegistry, AMissingNumberIsReportedOncePerEpisode) {
  PeSite s;
  s.build({{"PCS", "gsstes", tags_of({"ActPowSet"}), ""}});
  const std::string lc9 = "pe get obj failed,dev_no:LC9";
  const std::string lc8 = "pe get obj failed,dev_no:LC8";
  // Every pass of a control loop asks again: one line for the episode.
  for (int pass = 0; pass < 5; ++pass) {
    EXPECT_EQ(pe_set_power("LC9", 10), -1);
    EXPECT_EQ(pe_get_onoff("LC9"), -1);
  }
  EXPECT_EQ(s.site.program(lc9), 1);
  // A found device and another missing number do not touch the episode.
  EXPECT_EQ(pe_set_power("PCS", 10), 0);
  EXPECT_EQ(pe_set_power("LC8", 10), -1);
  EXPECT_EQ(pe_set_power("LC9", 10), -1);
  EXPECT_EQ(s.site.program(lc9), 1);
  EXPECT_EQ(s.site.program(lc8), 1);
  // A new group may hold the number: a failure on it starts a new episode.
  ASSERT_GT(pe_adapter_probe(), 0);
  EXPECT_EQ(pe_set_power("LC9", 10), -1);
  EXPECT_EQ(pe_set_power("LC9", 10), -1);
  EXPECT_EQ(s.site.program(lc9), 2);
  pe_destory_adapter_group();
  EXPECT_EQ(pe_set_power("LC9", 10), -1);
  EXPECT_EQ(s.site.program(lc9), 3);
}
