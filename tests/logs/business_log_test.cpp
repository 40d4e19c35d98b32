/*
 * Checks when a business log message is written and when it is held back as a repeat. Each test
 * sends messages through business_log or the BUSINESS_LOG macro and reads the captured business
 * stream back through texts(). The tests pin which entry a message is compared with, chosen from
 * its area, call site, object and arguments. That memory outlives a single call, so the fixture
 * resets it around each test.
 */
#include "logs/business_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"

namespace {

class BusinessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { vb::business_log_reset_for_test(); }
  void TearDown() override { vb::business_log_reset_for_test(); }

  // Takes the business stream alone, in the order written, so a line on another stream cannot
  // change a count.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto &l : cap_.lines(vb::LOG_STREAM_BUSINESS)) out.push_back(l.text);
    return out;
  }

  // One capture spans the whole test, so counts add up from step to step until clear() is called.
  vb::LogCapture cap_;
};

using Lines = std::vector<std::string>;

TEST_F(BusinessLogTest, LineCarriesLevelNameAreaAndTextWithBareLevelAsPriority) {
  struct Case {
    int level;
    int main_id;
    const char *expected;
  };
  const Case cases[] = {
      {5, 8, "[NOTICE]id[8]:text"},
      {3, DAS_ID_MODBUS_1, "[ERR]id[61]:text"},
      {7, ALG_INI + 1, "[DEBUG]id[5001]:text"},
      {0, NORTH_ID_0200, "[EMERG]id[383]:text"},
  };
  for (const Case &c : cases) {
    cap_.clear();
    // The text is the same in all four cases; the differing area ids keep the later ones from
    // being held back as repeats.
    business_log(c.level, c.main_id, 10, "obj", "text");
    const auto lines = cap_.lines();
    ASSERT_EQ(lines.size(), 1u) << c.expected;
    EXPECT_EQ(lines[0].stream, vb::LOG_STREAM_BUSINESS);
    EXPECT_EQ(lines[0].priority, c.level) << "no facility is added";
    EXPECT_EQ(lines[0].text, c.expected);
  }
}

TEST_F(BusinessLogTest, MessageWithArgumentsIsWrittenAgainOnlyWhenItsTextChanges) {
  // The lambda keeps all five calls at one call site. Only the last text is remembered: 50 is
  // written, 50 held back, 51 written, 51 held back, and 50 written again.
  auto soc = [](int v) { BUSINESS_LOG(5, ST_ID_0001, nullptr, "SOC %d%%", v); };
  soc(50);
  soc(50);
  EXPECT_EQ(texts(), Lines{"[NOTICE]id[173]:SOC 50%"});
  soc(51);
  soc(51);
  soc(50);
  EXPECT_EQ(texts(), (Lines{"[NOTICE]id[173]:SOC 50%", "[NOTICE]id[173]:SOC 51%", "[NOTICE]id[173]:SOC 50%"}));
}

TEST_F(BusinessLogTest, MessagesWithArgumentsFromTwoCallSitesOfOneAreaAreKeptApart) {
  business_log(5, DC_ID_0003, 100, nullptr, "limit %d", 1);
  business_log(5, DC_ID_0003, 200, nullptr, "limit %d", 1);
  // Site 100 still has its own last text after site 200 wrote, so this is a repeat. With one
  // shared entry the second call would have been held back too.
  business_log(5, DC_ID_0003, 100, nullptr, "limit %d", 1);
  EXPECT_EQ(texts(), (Lines{"[NOTICE]id[152]:limit 1", "[NOTICE]id[152]:limit 1"}));
}

TEST_F(BusinessLogTest, MessageWithoutArgumentsIsKeyedByItsAreaAndWrittenAtEachChangeOfCallSite) {
  auto found = [] { BUSINESS_LOG(5, AC_ID_0005, nullptr, "found"); };
  auto lost = [] { BUSINESS_LOG(5, AC_ID_0005, nullptr, "not found"); };
  found();
  found();
  lost();
  found();
  EXPECT_EQ(texts(), (Lines{"[NOTICE]id[42]:found", "[NOTICE]id[42]:not found", "[NOTICE]id[42]:found"}));

  // Another area has its own entry.
  BUSINESS_LOG(5, AC_ID_0006, nullptr, "found");
  EXPECT_EQ(texts().size(), 4u);

  // The call site decides, not the text: two sites with one text alternate.
  cap_.clear();
  business_log(5, AC_ID_0007, 1, nullptr, "limited");
  business_log(5, AC_ID_0007, 2, nullptr, "limited");
  business_log(5, AC_ID_0007, 2, nullptr, "limited");
  business_log(5, AC_ID_0007, 1, nullptr, "limited");
  EXPECT_EQ(texts().size(), 3u);
}

TEST_F(BusinessLogTest, MessageWithObjectIsKeyedByAreaAndObject) {
  for (int pass = 0; pass < 2; ++pass)
    for (const char *dev : {"101", "102"}) business_log(3, DEV_ID_0001, 7, dev, "[数采]: 设备离线");
  EXPECT_EQ(texts(), (Lines{"[ERR]id[36]:[数采]: 设备离线", "[ERR]id[36]:[数采]: 设备离线"}));

  // The call site does not matter under an object, the text does.
  business_log(3, DEV_ID_0001, 99, "101", "[数采]: 设备离线");
  EXPECT_EQ(texts().size(), 2u);
  business_log(3, DEV_ID_0001, 99, "101", "[数采]: 设备在线");
  EXPECT_EQ(texts().size(), 3u);
}

TEST_F(BusinessLogTest, EmptyObjectIdBehavesLikeNull) {
  // In each pair the second call is held back only if "" and nullptr lead to the same entry.
  business_log(5, MS_ID_0002, 30, "", "value %d", 3);
  business_log(5, MS_ID_0002, 30, nullptr, "value %d", 3);
  business_log(5, MS_ID_0002, 31, "", "plain");
  business_log(5, MS_ID_0002, 31, nullptr, "plain");
  EXPECT_EQ(texts(), (Lines{"[NOTICE]id[4]:value 3", "[NOTICE]id[4]:plain"}));
}

TEST_F(BusinessLogTest, KeyStringsWithEqualHashShareOneEntry) {
  // "Aa" and "BB" give the same h*31+c hash, and so do "8_Aa" and "8_BB".
  ASSERT_EQ(vb::business_log_key_hash("8_Aa"), vb::business_log_key_hash("8_BB"));
  business_log(5, 8, 1, "Aa", "same");
  business_log(5, 8, 1, "BB", "same");
  EXPECT_EQ(texts().size(), 1u);
}

TEST_F(BusinessLogTest, LongTextIsCutTo2047CharactersAndComparedSo) {
  // 2047 + 953 gives a text of 3000 characters. The limit applies to the text alone; the level and
  // area prefix comes on top of it.
  const std::string head(2047, 'x');
  business_log(5, 8, 1, "dev", "%s", (head + std::string(953, 'a')).c_str());
  auto lines = texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[NOTICE]id[8]:" + head);

  // Differs only past the cut: a repeat.
  business_log(5, 8, 1, "dev", "%s", (head + std::string(953, 'b')).c_str());
  EXPECT_EQ(texts().size(), 1u);
}

TEST(CountFormat, CountsConversionsAsTheRepeatCheckSeesThem) {
  struct Case {
    const char *fmt;
    int expected;
  };
  // "%%" is a literal percent sign and is skipped as a pair, so "%%%d" counts 1. A lone "%" at the
  // end has no conversion letter and counts 0.
  const Case cases[] = {
      {"", 0},
      {"plain text", 0},
      {"100%%", 0},
      {"%%", 0},
      {"%5.2f%%", 1},
      {"%d and %s", 2},
      {"%ld", 1},         // the length letter ends the conversion, "d" is text
      {"%-08.3lf", 1},
      {"trailing %", 0},
      {"[数采]: 通道[%s]设备[%d]", 2},
      {"%%%d", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(count_format(c.fmt), c.expected) << '"' << c.fmt << '"';
  EXPECT_EQ(count_format(nullptr), 0);
}

}  // namespace
