// The "EMS" device as start-up builds it: its files generated, loaded into
// the tag database on its virtual channel, the callbacks registered; then an
// operator's write of a configuration tag reaches the user configuration.
#include <gtest/gtest.h>

#include <string>

#include "ems/ems_callbacks.h"
#include "ems/ems_files.h"
#include "platform/root.h"
#include "settings/cabinet.h"
#include "settings/process.h"
#include "settings/usercfg.h"
#include "ems/ems_fixture.h"
#include "support/test_support.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

TEST(EmsDevice, AnOperatorWriteOfAConfigurationTagIsSaved) {
  vb::test::TempRoot root;
  vantor_bridge_t *var = vb::tagdb::make_root();
  if (!var->channels.empty()) GTEST_SKIP() << "needs a database without channels";
  // The tests that run after this one in the process find the settings and
  // the tag database as they were: no "EMS" device of this load, none of its callbacks.
  vb::test::TagDbGuard tags;
  vb::test::CabinetGuard settings;
  pcs_ctrl_var_set_defaults(get_pcs_ctrl_var());
  cabinet_info_set_builtin(get_cabinet_info());
  get_cabinet_info()->mode_microgrid = MODE_MICROGRID_DC;  // no PCS sync thread

  ASSERT_EQ(device_layer_init(var), 0);
  load_device_cfg(var, vb_path("/app/config/ems_device_master_config.json").c_str(), 1);
  channel_t *ems = var->channels.size() == 1 ? var->channels[0] : nullptr;
  ASSERT_NE(ems, nullptr);
  EXPECT_STREQ(ems->channel, "EMS");
  ASSERT_NE(find_tag_by_name(var, "EMS.K1"), nullptr);
  ASSERT_EQ(vb::tagdb::start_channel_thread(ems), 0);
  variant_cb_register(get_pcs_ctrl_var());

  pcs_ctrl_var_t *pcs = get_pcs_ctrl_var();
  pcs->config_save = false;
  tag_value_t v{};
  v.type = 0;
  v.value.to_int = g_usercfg_variant.K1 + 5;
  const int want = static_cast<int>(v.value.to_int);
  ASSERT_EQ(write_data_to_tag_by_name(var, "EMS.K1", &v), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return g_usercfg_variant.K1 == want && pcs->config_save; }));
  EXPECT_EQ(find_tag_by_name(var, "EMS.K1")->read_cache.to_int(), want);
  vb::tagdb::stop_channel_thread(ems);
}
