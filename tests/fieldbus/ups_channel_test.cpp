// The UPS channel: answers split into fields and read by the tags' rules,
// write commands, and the channel on a pseudo-terminal pair against the
// scripted responder (polls into tags, an answer without its line feed,
// writes acknowledged or not).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fieldbus/responder_line.h"
#include "fieldbus/ups_channel.h"
#include "platform/log.h"
#include "tagdb/tag_interface.h"

namespace {

// Copies the split result into owned strings so that a test can compare the whole list at once.
// Entries at f.count and beyond are not read, and overflow is written only when the caller passes
// a pointer.
std::vector<std::string> fields_of(const std::string &answer, bool *overflow = nullptr) {
  const ups_fields f = ups_split_fields(answer);
  if (overflow != nullptr) *overflow = f.overflow;
  std::vector<std::string> out;
  for (int i = 0; i < f.count; ++i) out.emplace_back(f.field[i]);
  return out;
}

// The tests hand the field's text straight to ups_field_value, so pos picks no field here; it
// shows up as the "field 0" of the refusal lines, while bit_pos does change the result.
ups_up_info_t rule(ups_data_t type, int pos = 0, int bit_pos = 0) {
  ups_up_info_t r;
  r.cmd = "Q1\r";
  r.type = type;
  r.pos = pos;
  r.bit_pos = bit_pos;
  return r;
}

}  // namespace

TEST(UpsAnswer, FieldsAfterTheMarker) {
  // The opening marker is dropped, but the line feed stays with the last field: "012\n". Rules
  // that read a field must therefore cope with a trailing line end.
  EXPECT_EQ(fields_of("(230.1 49.9 012\n"), (std::vector<std::string>{"230.1", "49.9", "012\n"}));
  EXPECT_EQ(fields_of("(1  2"), (std::vector<std::string>{"1", "", "2"})) << "two blanks: an empty field";
  EXPECT_EQ(fields_of("("), std::vector<std::string>{});
  EXPECT_EQ(fields_of(""), std::vector<std::string>{});
  EXPECT_EQ(fields_of("(\n"), std::vector<std::string>{"\n"});
  std::string forty = "(";
  // Builds "(0 1 ... 39\n", where each field's text is its own index, so f[29] == "29" shows that
  // the first thirty were kept and in order.
  for (int i = 0; i < 40; ++i) forty += std::to_string(i) + (i < 39 ? " " : "\n");
  bool overflow = false;
  const std::vector<std::string> f = fields_of(forty, &overflow);
  // An ASSERT, because f[29] on the next line would read past the end of a shorter vector.
  ASSERT_EQ(f.size(), 30u);
  EXPECT_EQ(f[29], "29");
  EXPECT_TRUE(overflow);
  std::string thirty = "(";
  for (int i = 0; i < 30; ++i) thirty += std::to_string(i) + (i < 29 ? " " : "\n");
  // overflow is still true from the forty fields, so the false expected below has to come from
  // this call. Exactly thirty fields is the largest answer that fits.
  EXPECT_EQ(fields_of(thirty, &overflow).size(), 30u);
  EXPECT_FALSE(overflow) << "nothing after the 30th field";
}

TEST(UpsAnswer, FieldValuesByRule) {
  // type and value count only in rows with ok set; line counts only in refused rows, which is why
  // the good ones can leave it nullptr.
  struct Row {
    const char *what;
    ups_up_info_t r;
    std::string field;
    bool ok;
    int type;
    double value;
    const char *line;
  } rows[] = {
      {"number", rule(UPS_DATA_FLOAT), "230.1", true, TYPE_TAG_FLOAT, 230.1, nullptr},
      {"number with line end", rule(UPS_DATA_FLOAT), " 49.9\r\n", true, TYPE_TAG_FLOAT, 49.9, nullptr},
      {"negative integer", rule(UPS_DATA_FLOAT), "-12", true, TYPE_TAG_FLOAT, -12, nullptr},
      {"not a number", rule(UPS_DATA_FLOAT), "N/A", false, 0, 0, "is not a number"},
      {"empty", rule(UPS_DATA_FLOAT), "", false, 0, 0, "is not a number"},
      {"nan", rule(UPS_DATA_FLOAT), "nan", false, 0, 0, "is not a number"},
      {"bit 4 of 00010000", rule(UPS_DATA_BIT, 0, 4), "00010000", true, TYPE_TAG_INT, 1, nullptr},
      {"bit 3 is the fifth character", rule(UPS_DATA_BIT, 0, 3), "00010000", true, TYPE_TAG_INT, 0, nullptr},
      {"bit 7 is the first", rule(UPS_DATA_BIT, 0, 7), "10000000\n", true, TYPE_TAG_INT, 1, nullptr},
      {"bit 0 is the eighth", rule(UPS_DATA_BIT, 0, 0), "00000001", true, TYPE_TAG_INT, 1, nullptr},
      {"bit 8", rule(UPS_DATA_BIT, 0, 8), "11111111", false, 0, 0, "bits field 0 refused"},
      {"bit -1", rule(UPS_DATA_BIT, 0, -1), "11111111", false, 0, 0, "bits field 0 refused"},
      {"seven characters", rule(UPS_DATA_BIT, 0, 0), "1111111", false, 0, 0, "bits field 0 refused"},
      {"not a bit", rule(UPS_DATA_BIT, 0, 2), "00000x00", false, 0, 0, "bits field 0 refused"},
      {"other kind", rule(UPS_DATA_MAX), "1", false, 0, 0, "TAG:T, ext type error, type=2"},
  };
  // A bits field is eight characters with the highest bit first, so bit n is the character at
  // index 7 - n. In "00010000" bit 4 is index 3, a '1', and bit 3 is index 4, a '0'. Any other
  // length, a bit outside 0 to 7 or a character such as 'x' refuses the field.
  for (const Row &r : rows) {
    // A new capture for each row, so that the count of 1 below covers this row's refusal alone;
    // several rows expect the same text.
    vb::LogCapture cap;
    tag_value_t v{};
    // A value that no row produces: if a refused field wrote anything to the tag value, 777 would
    // be gone.
    v.value.to_int = 777;
    EXPECT_EQ(ups_field_value(r.r, r.field, "T", &v), r.ok) << r.what;
    if (r.ok) {
      EXPECT_EQ(v.type, r.type) << r.what;
      // Integers are widened to double so that one column serves both kinds. The comparison is
      // exact: parsing "230.1" has to give the same double as the literal 230.1.
      EXPECT_EQ(r.type == TYPE_TAG_FLOAT ? v.value.to_float : static_cast<double>(v.value.to_int), r.value) << r.what;
    } else {
      EXPECT_EQ(v.value.to_int, 777) << r.what << ": untouched";
      EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, r.line), 1) << r.what;
    }
  }
}

TEST(UpsWrite, CommandsWithTheirValues) {
  // The number after the command text says whether the value is appended: "T" with 1 and the value
  // 5 becomes "T5", while "S03\r" with 0 goes out as it stands, whatever the value is. long_cmd is
  // 40 characters, so the cut at 31 leaves no room for its digit.
  ups_down_info_t append{"T", 1}, plain{"S03\r", 0}, long_cmd{std::string(40, 'L'), 1};
  struct Row {
    const char *what;
    ups_down_info_t *r;
    int type;
    double value;
    bool ok;
    std::string cmd;
  } rows[] = {
      {"double, one decimal", &append, TYPE_TAG_FLOAT, 2.26, true, "T2.3"},
      {"integer", &append, TYPE_TAG_INT, 5, true, "T5"},
      {"negative integer", &append, TYPE_TAG_INT, -3, true, "T-3"},
      {"no value asked", &plain, TYPE_TAG_INT, 9, true, "S03\r"},
      {"cut at 31", &long_cmd, TYPE_TAG_INT, 1, true, std::string(31, 'L')},
      {"NaN is never sent", &append, TYPE_TAG_FLOAT, std::numeric_limits<double>::quiet_NaN(), false, ""},
      {"no rule", nullptr, TYPE_TAG_INT, 1, false, ""},
  };
  for (const Row &r : rows) {
    tag_t t{};
    t.dev_tag_name = "U.W";
    // Points at the locals above, which outlive t. The row with nullptr stands for a tag that has
    // no write rule and must be refused.
    t.proto_ptr = r.r;
    t.data_type = r.type;
    if (r.type == TYPE_TAG_FLOAT)
      t.write_cache.set_float(r.value);
    else
      t.write_cache.set_int(static_cast<int64_t>(r.value));
    // One byte more than the longest command, for the terminating null that std::string(out)
    // relies on. The initial text makes a call that returns true without writing anything fail the
    // comparison.
    char out[UPS_WRITE_CMD_MAX + 1] = "untouched";
    EXPECT_EQ(ups_write_command(t, out), r.ok) << r.what;
    if (r.ok) {
      EXPECT_EQ(std::string(out), r.cmd) << r.what;
    }
  }
}

// ---- the channel against the responder ------------------------------------------

namespace {

using vb::test::dev_entry;
using vb::test::fresh_device;
using vb::test::one_class;
using vb::test::ResponderLine;
using vb::test::Site;

// In a raw string \r stays two characters, so it is the JSON parser that turns it into a carriage
// return. F3 and L35 point past the fields that the scripted answers can deliver, on purpose. WD
// and WI share the command "T", so one scripted answer serves both, and WS asks for no value.
const char kUpsTemplate[] = R"({"info":{"protocol":["ups"],"model":"M","vendor":"V"},
  "poll_list":[{"scan_rate":150,"prot":["Q1\r"]},{"scan_rate":150,"prot":["QS\r"]},{"scan_rate":150,"prot":["QF\r"]},
               {"scan_rate":50,"prot":["RR\r"]}],
  "read_reg":[{"tag":"F0","type":"float","scale":1,"prot":["Q1\r","num",0,0,""]},
              {"tag":"F1","type":"float","scale":1,"prot":["Q1\r","num",1,0,""]},
              {"tag":"F2","type":"float","scale":1,"prot":["Q1\r","num",2,0,""]},
              {"tag":"F3","type":"float","scale":1,"prot":["Q1\r","num",3,0,""]},
              {"tag":"S4","type":"int","scale":1,"prot":["QS\r","bits",0,4,""]},
              {"tag":"S3","type":"int","scale":1,"prot":["QS\r","bits",0,3,""]},
              {"tag":"L29","type":"float","scale":1,"prot":["QF\r","num",29,0,""]},
              {"tag":"L35","type":"float","scale":1,"prot":["QF\r","num",35,0,""]},
              {"tag":"R","type":"float","scale":1,"prot":["RR\r","num",0,0,""]}],
  "write_reg":[{"tag":"WD","type":"float","scale":1,"prot":["T",1]},
               {"tag":"WI","type":"int","scale":1,"prot":["T",1]},
               {"tag":"WS","type":"int","scale":1,"prot":["S",0]}]})";

// Reads the cache that polling fills. The key has to name a loaded tag, since the pointer returned
// is used without a check.
double number(Site &site, const std::string &key) { return site.tag(key)->read_cache.to_float(); }
int64_t integer(Site &site, const std::string &key) { return site.tag(key)->read_cache.to_int(); }

// One UPS device on one port, with the responder already scripted. The constructor can only use
// EXPECT, as a gtest ASSERT needs a function returning void, so each test must check chan before
// using it.
class UpsLine {
 public:
  explicit UpsLine(int port) : line(site, port, "ups") {
    EXPECT_TRUE(line.ready());
    site.write_template("ups.json", kUpsTemplate);
    std::string forty = "(";
    // "\\n" puts a backslash and an n into the script line, which the responder sends as a line
    // feed; a real line feed here would be part of the script text itself.
    for (int i = 0; i < 40; ++i) forty += std::to_string(i) + (i < 39 ? " " : "\\n");
    EXPECT_TRUE(line.tell("answer Q1 (230.1 49.9 12\\n"));
    EXPECT_TRUE(line.tell("answer QS (00010000\\n"));
    EXPECT_TRUE(line.tell("answer QF " + forty));
    EXPECT_TRUE(line.tell("answer RR (1\\n"));
    // Started last: the template and the four answers must be in place before the first poll goes
    // out.
    chan = line.start(one_class("UPS", {dev_entry(no, line.name(), "ups", "ups.json",
                                                  ",\"user_def\":\"frame_timeout=300;frame_interval=30;\"")}),
                      no);
  }
  std::string key(const char *tag) const { return no + "." + tag; }
  int write(const char *tag, tag_value_t v) { return write_data_to_tag_by_name(site.var, key(tag).c_str(), &v); }

  // The order of members matters: line is constructed from site, and is destroyed before it. no is
  // set before the constructor's body builds the device entry from it.
  Site site;
  ResponderLine line;
  const std::string no = fresh_device("U");
  channel_t *chan = nullptr;
};

tag_value_t ival(int64_t v) {
  tag_value_t t{};
  t.type = TYPE_TAG_INT;
  t.value.to_int = v;
  return t;
}
tag_value_t dval(double v) {
  tag_value_t t{};
  t.type = TYPE_TAG_FLOAT;
  t.value.to_float = v;
  return t;
}

}  // namespace

TEST(UpsChannel, PollsTheCommandsIntoTheirFields) {
  UpsLine u(6);
  ASSERT_NE(u.chan, nullptr);
  // F2 is the last of the three fields answered, so waiting for it lets F0 and F1 be read without
  // waits of their own.
  EXPECT_TRUE(vb::test::eventually([&] { return number(u.site, u.key("F2")) == 12; }));
  EXPECT_EQ(number(u.site, u.key("F0")), 230.1);
  EXPECT_EQ(number(u.site, u.key("F1")), 49.9);
  EXPECT_TRUE(vb::test::eventually([&] { return u.site.program("TAG:F3, index warning, index=3") >= 1; }));
  EXPECT_EQ(number(u.site, u.key("F3")), 0) << "field 3 keeps its value";
  EXPECT_TRUE(vb::test::eventually([&] { return integer(u.site, u.key("S4")) == 1; }));
  EXPECT_EQ(integer(u.site, u.key("S3")), 0);
  EXPECT_TRUE(vb::test::eventually([&] { return number(u.site, u.key("L29")) == 29; }));
  EXPECT_GE(u.site.program("TAG:L35, index warning, index=35"), 1) << "fields past the 30th are not used";
  EXPECT_GE(u.site.program("ups cmd[QF\r] receive data split error"), 1);
  // RR has the shortest scan rate of the four blocks, 50 against 150, and a scripted answer, so an
  // empty request means that the block was left out and not merely late.
  EXPECT_EQ(u.line.request("RR", 1000), "") << "a round-robin block is never sent";
  EXPECT_EQ(number(u.site, u.key("R")), 0);
}

TEST(UpsChannel, WritesSendTheirValueAndNeedAnAck) {
  UpsLine u(7);
  ASSERT_NE(u.chan, nullptr);
  ASSERT_TRUE(vb::test::eventually([&] { return number(u.site, u.key("F2")) == 12; }));
  ASSERT_TRUE(u.line.tell("answer T (ACK\\r"));
  ASSERT_TRUE(u.line.tell("answer S (NAK\\r"));
  // 0 only says that the write was accepted. Sending it and judging the answer happen on the
  // channel, hence the waits below.
  ASSERT_EQ(u.write("WD", dval(2.26)), 0);
  EXPECT_EQ(u.line.request("T"), "T2.3");
  // The line carries the value rounded to one decimal, 2.3, but after the acknowledgement the tag
  // holds the value as written, 2.26.
  EXPECT_TRUE(vb::test::eventually([&] { return number(u.site, u.key("WD")) == 2.26; }));
  ASSERT_EQ(u.write("WI", ival(5)), 0);
  EXPECT_EQ(u.line.request("T"), "T5");
  EXPECT_TRUE(vb::test::eventually([&] { return integer(u.site, u.key("WI")) == 5; }));
  EXPECT_TRUE(vb::test::eventually([&] { return u.site.business("通道写 tag: " + u.key("WI") + " 成功") == 1; }));
  EXPECT_EQ(u.site.tag(u.key("WI"))->state_code.load(), 0);

  ASSERT_EQ(u.write("WS", ival(3)), 0);
  EXPECT_EQ(u.line.request("S"), "S") << "no value appended";
  EXPECT_TRUE(vb::test::eventually([&] { return u.site.business("通道写 tag: " + u.key("WS") + " 失败") == 1; }));
  // Looked at after the failure has been logged, when the write is settled: a refused value must
  // not reach the read cache.
  EXPECT_NE(integer(u.site, u.key("WS")), 3);
}

TEST(UpsChannel, AnAnswerWithoutItsLineFeedIsOneErrorNotAnIoError) {
  UpsLine u(8);
  ASSERT_NE(u.chan, nullptr);
  ASSERT_TRUE(vb::test::eventually([&] { return number(u.site, u.key("F2")) == 12; }));
  const int fd = u.chan->s.load();
  ASSERT_TRUE(u.line.tell("answer Q1 (7 8 9\\r"));
  EXPECT_TRUE(vb::test::eventually([&] { return u.site.business("通道出现协议错误") >= 1; }));
  EXPECT_GE(u.site.program("the received data has an error"), 1);
  // F2 changes from 12 to 13 so that a new store can be told from the old value; it proves that
  // polling went on after the bad answer.
  ASSERT_TRUE(u.line.tell("answer Q1 (230.1 49.9 13\\n"));
  EXPECT_TRUE(vb::test::eventually([&] { return number(u.site, u.key("F2")) == 13; }));
  EXPECT_EQ(number(u.site, u.key("F0")), 230.1) << "the answer without its line feed stored nothing";
  EXPECT_EQ(u.chan->s.load(), fd) << "the port stays open";
  // A reopened port would log a second successful start, so a count of 1 backs up the unchanged
  // descriptor.
  EXPECT_EQ(u.site.business("[数采]: " + u.line.name() + " 通道初始化成功"), 1);
  EXPECT_EQ(u.site.business("通道出现系统级IO错误"), 0);
}

TEST(UpsChannel, WakeUpsWithoutQueuedWritesAreNoError) {
  channel_t chan;
  chan.write_sem.post();
  chan.write_sem.post();
  // The channel is bare, with no device and nothing queued, so the call has to cope with posts
  // that have no write behind them and return 0, meaning no error.
  EXPECT_EQ(ups_check_write(nullptr, &chan, 0), 0);
  EXPECT_EQ(chan.write_sem.count(), 0) << "every posted write is served in one go";
}
