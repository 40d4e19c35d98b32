// The PCS business handler: its selection from the configuration file and
// the built-in handler's lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapter/business/pcs_business.h"
#include "logs/business_log.h"
#include "platform/log.h"
#include "support/test_support.h"

namespace {

// Counts in the business stream only, so the same text in another log does not satisfy a test.
int business(const vb::LogCapture &cap, const std::string &needle) {
  return cap.count(vb::LOG_STREAM_BUSINESS, needle);
}

// No handler selected and the business log's memory of repeated lines
// empty, at the start and the end of each test.
class PcsBusiness : public ::testing::Test {
 protected:
  void SetUp() override { forget(); }
  void TearDown() override { forget(); }
  // Both memories outlive a test. A line still remembered from an earlier test would be held back
  // as a repeat, and the next test would count 0 where it expects 1.
  static void forget() {
    pcs_business_reset_for_test();
    vb::business_log_reset_for_test();
  }
};

}  // namespace

TEST_F(PcsBusiness, SelectionFromTheFile) {
  // Only a readable name other than "def" makes the selection fail with -1. A file that is absent,
  // does not parse or has no text under "name" falls back to the built-in handler and returns 0.
  const struct {
    const char *what;
    std::optional<std::string> file;
    int rc;
    const char *line;
  } cases[] = {
      {"no file", std::nullopt, 0, "PCS业务[def]初始化成功"},
      {"def named", R"({"name":"def","other":1})", 0, "PCS业务[def]初始化成功"},
      {"another handler", R"({"name":"vendor_x"})", -1, "PCS业务[vendor_x]初始化失败"},
      {"comments are not JSON", "// site handler\n{\"name\":\"vendor_x\"}", 0, "PCS业务[def]初始化成功"},
      {"broken", R"({"name":)", 0, "PCS业务[def]初始化成功"},
      {"name not a text", R"({"name":5})", 0, "PCS业务[def]初始化成功"},
      {"name case counts", R"({"Name":"vendor_x"})", 0, "PCS业务[def]初始化成功"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vb::test::TempRoot root;
    if (c.file) vb::test::spit(root.path("/app/config/custom_pcs_bus_cfg.json"), *c.file);
    vb::business_log_reset_for_test();  // the same line again is news here
    // A new capture for each row keeps the count of 1 to that row, as several rows expect the very
    // same line.
    vb::LogCapture cap;
    EXPECT_EQ(pcs_business_init(), c.rc);
    EXPECT_EQ(business(cap, c.line), 1);
  }
}

TEST_F(PcsBusiness, WithoutAHandlerNothingIsHandedOver) {
  EXPECT_EQ(pcs_business_initset_onoff(1), -1) << "before the selection";
  vb::test::TempRoot root;
  vb::test::spit(root.path("/app/config/custom_pcs_bus_cfg.json"), R"({"name":"vendor_x"})");
  vb::LogCapture cap;
  // The failed selection leaves no handler in place, so the commands below return -1 just as they
  // did before any selection.
  ASSERT_EQ(pcs_business_init(), -1);
  EXPECT_EQ(pcs_business_initset_onoff(1), -1);
  EXPECT_EQ(pcs_business_init_set_connect(0), -1);
  // This text is common to the on/off and the connect lines of the built-in handler, so a count of
  // 0 rules out both.
  EXPECT_EQ(business(cap, "设置"), 0);
}

TEST_F(PcsBusiness, DefaultHandlerRecordsTheCommands) {
  vb::test::TempRoot root;
  // The new root holds no configuration file, which selects the built-in handler.
  ASSERT_EQ(pcs_business_init(), 0);
  vb::LogCapture cap;
  EXPECT_EQ(pcs_business_initset_onoff(1), 0);
  // The repeat still returns 0: only its log line is held back, not the command. A changed value
  // makes a different text, so the 0 sent next is written.
  EXPECT_EQ(pcs_business_initset_onoff(1), 0);
  EXPECT_EQ(business(cap, "PCS业务[def]设置开关机:1"), 1) << "a repeated line is written once";
  EXPECT_EQ(pcs_business_initset_onoff(0), 0);
  EXPECT_EQ(business(cap, "PCS业务[def]设置开关机:0"), 1);
  EXPECT_EQ(pcs_business_init_set_connect(1), 0);
  EXPECT_EQ(business(cap, "PCS业务[def]设置并离网:1"), 1);
}
