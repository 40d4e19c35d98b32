// The meter tariff tables: value texts by byte order and their decoding,
// the checksums, the model file, and the engine's exchanges with a scripted
// meter on a socket pair (results, what reaches the bus, the table read
// back), then the whole round on a polled Modbus RTU channel against
// pymodbus on a socat pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meter/modbus_channel.h"
#include "meter/polled_rate_meter.h"
#include "meter/rate.h"
#include "modbus/peer_process.h"
#include "platform/root.h"
#include "platform/utils.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"
#include "tagdb/virtual_channel.h"

using vb::test::PolledMeter;
using vb::test::Site;
using vb::test::modbus::PeerProcess;

namespace {

const std::string kFixture = std::string(VB_SOURCE_DIR) + "/tests/peers/rate_meter/";
const std::string kPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

// The length comes from curlen, so the text is copied whole without relying on a terminator.
std::string text_of(brelox_buff &b) { return std::string(b.bufptr, static_cast<std::size_t>(b.curlen)); }

// Holds one brelox_buff for the length of a scope. The implicit copy would hand the same contents
// to lbuff_free twice, so keep it a local and copy the text out before it goes.
struct Buf {
  brelox_buff b{};
  Buf() { lbuff_init(&b, 16); }
  ~Buf() { lbuff_free(&b); }
};

// Encodes v into a fresh buffer, so the returned text is what this one call appended. A refusal
// shows as an empty text, and the reason travels separately through rc when the caller passes one.
// With dlt set the DL/T 645 form is used: 12 in order A gives "45" instead of "0c".
std::string encode(int v, DATA_RATE_ORDER order, int *rc = nullptr, bool dlt = false) {
  Buf b;
  const int r = dlt ? value_mode_transition_645(&b.b, v, order) : value_mode_transition(&b.b, v, order);
  if (rc != nullptr) *rc = r;
  return text_of(b.b);
}

std::vector<uint8_t> bytes_of(const std::string &hex) {
  // The extra byte keeps data() usable for an empty text; the vector is then cut to the count that
  // hexstr_to_bytes returns. A text of odd length returns -1, which as a size makes resize throw,
  // so scripted replies need an even number of digits.
  std::vector<uint8_t> out(hex.size() / 2 + 1);
  out.resize(static_cast<std::size_t>(hexstr_to_bytes(hex.c_str(), out.data())));
  return out;
}

// The text with its Modbus RTU CRC appended (upper case, as replies are compared).
std::string with_crc(const std::string &hex) {
  // Four hex digits and the terminator.
  char crc[5];
  get_rtu_crc_string(hex.c_str(), crc);
  std::string s = hex + crc;
  for (char &c : s) c = static_cast<char>(toupper(c));
  return s;
}

// The text with its DL/T 645 sum and end mark.
std::string with_sum(const std::string &hex) {
  // Two hex digits and the terminator. The sum starts at the 68 and comes back empty when there is
  // none, so hex has to contain that start byte.
  char cs[3];
  calculate_crc_645(hex.c_str(), cs);
  return hex + cs + "16";
}

}  // namespace

TEST(RateCodec, ValuesByOrder) {
  struct Row {
    DATA_RATE_ORDER order;
    const char *twelve;
    const char *wide;  // 0x11223344; NULL where the field is narrower
  };
  // The letters do not name the bytes from high to low. ABCD puts the low word first, so
  // 0x11223344 becomes 33441122 and 12 becomes 000c0000, while CDAB writes the number as it reads,
  // 11223344. DCBA and BADC both reverse all four bytes.
  const Row rows[] = {
      {RATE_ORDER_A, "0c", nullptr},           {RATE_ORDER_B, "c0", nullptr},
      {RATE_ORDER_AB, "000c", nullptr},        {RATE_ORDER_BA, "0c00", nullptr},
      {RATE_ORDER_ABCD, "000c0000", "33441122"}, {RATE_ORDER_DCBA, "0c000000", "44332211"},
      {RATE_ORDER_BADC, "0c000000", "44332211"}, {RATE_ORDER_CDAB, "0000000c", "11223344"},
      {RATE_ORDER_ABCDEFGH, "00000000", "00000000"}, {RATE_ORDER_ERROR, "0c", nullptr},
  };
  for (const Row &r : rows) {
    // A negative order cannot index rate_order_string, so it gets a label of its own.
    const std::string name = r.order < 0 ? "error" : rate_order_string[r.order];
    EXPECT_EQ(encode(12, r.order), r.twelve) << name;
    if (r.wide != nullptr) {
      EXPECT_EQ(encode(0x11223344, r.order), r.wide) << name;
    }
    // ABCDEFGH writes zeros for both values above, so there is nothing to decode back. An order
    // below zero is not stopped here and has to survive the round trip too.
    if (r.order >= RATE_ORDER_ABCDEFGH) continue;
    // Decoding is the inverse of the encoding, "DCBA" included.
    for (const int v : {12, 0xAB, r.wide != nullptr ? 0x11223344 : 0x1234 % (r.order <= RATE_ORDER_B ? 0x100 : 0x10000)}) {
      const std::string t = encode(v, r.order);
      // Starts at a value that is not among those encoded, so a decoder that leaves it untouched
      // is noticed.
      int back = -1;
      EXPECT_EQ(hex_to_value(t.c_str(), &back, r.order), static_cast<int>(t.size())) << name;
      EXPECT_EQ(back, v) << name << " of " << t;
    }
  }
  // DL/T 645 carries two decimal digits per byte and adds 0x33 to each byte: 12 is 0x12 + 0x33 =
  // 0x45, and 1234 is 0x12 and 0x34, sent as 45 67.
  EXPECT_EQ(encode(12, RATE_ORDER_A, nullptr, true), "45");
  EXPECT_EQ(encode(1234, RATE_ORDER_AB, nullptr, true), "4567");
  int v = 0;
  // The result is the number of characters used, not bytes; the value goes out through the
  // pointer: 0x45 - 0x33 = 0x12, read as decimal 12.
  EXPECT_EQ(hex_to_value_645("45", &v, RATE_ORDER_A), 2);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(get_RATE_ORDER_by_string("CDAB"), RATE_ORDER_CDAB);
  EXPECT_EQ(get_RATE_ORDER_by_string("XY"), RATE_ORDER_ERROR);
}

TEST(RateCodec, AValueThatDoesNotFitItsFieldIsRefused) {
  struct Row {
    DATA_RATE_ORDER order;
    bool dlt;
    int ok, too_big;
  };
  // A plain field of n bytes holds up to 256^n - 1, a DL/T 645 field only two decimal digits per
  // byte, hence 99, 9999 and 99999999. The plain four-byte orders have no row because an int
  // cannot exceed four bytes.
  const Row rows[] = {{RATE_ORDER_A, false, 255, 256},      {RATE_ORDER_B, false, 255, 256},
                      {RATE_ORDER_AB, false, 65535, 65536}, {RATE_ORDER_BA, false, 65535, 65536},
                      {RATE_ORDER_A, true, 99, 100},        {RATE_ORDER_AB, true, 9999, 10000},
                      {RATE_ORDER_ABCD, true, 99999999, 100000000}};
  for (const Row &r : rows) {
    int rc = -5;
    encode(r.ok, r.order, &rc, r.dlt);
    EXPECT_EQ(rc, 0) << r.order << " " << r.ok;
    // A refused value has to leave the buffer empty as well as return 1; a shortened value in the
    // text could otherwise end up in a frame.
    EXPECT_EQ(encode(r.too_big, r.order, &rc, r.dlt), "") << r.order;
    EXPECT_EQ(rc, 1) << r.order << " " << r.too_big;
    EXPECT_EQ(encode(-1, r.order, &rc, r.dlt), "");
    EXPECT_EQ(rc, 1) << "a negative value, order " << r.order;
  }
}

TEST(RateCodec, Checksums) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0x4B37 is the usual check value of the Modbus CRC over the digits 1 to 9.
  EXPECT_EQ(modbus_crc16(check, 9), 0x4B37);
  char crc[5];
  get_rtu_crc_string("011020000002040008001e", crc);
  // Modbus sends the low byte of the CRC first, so the text 6ba4 stands for the number 0xA46B.
  EXPECT_STREQ(crc, "6ba4");
  char cs[3];
  calculate_crc_645("FEFEFEFE681145", cs);
  // 0x68 + 0x11 + 0x45 = 0xBE; including the four FE bytes would give another sum.
  EXPECT_STREQ(cs, "BE") << "the sum starts at the 68, not at the preamble";
  calculate_crc_645("FEFE11", cs);
  EXPECT_STREQ(cs, "");
  uint8_t out[4];
  // Half a byte at the end refuses the whole text; it is not rounded down to one byte.
  EXPECT_EQ(hexstr_to_bytes("0a1", out), -1);
  EXPECT_EQ(hexstr_to_bytes("0aF1", out), 2);
  EXPECT_EQ(out[1], 0xF1);
  // Each byte takes two digits and the separator, the last one included, so two bytes need six
  // characters and the terminator.
  char hex[7] = {};
  rate_GEN_ARRHEX2ASIC(out, hex, 2, ' ');
  EXPECT_STREQ(hex, "0A F1 ");
}

namespace {

// A model entry of the file with the keys a test changes.
std::string model(const std::string &vendor, const std::string &extra, const std::string &read_en = "true",
                  const std::string &write_en = "true", const std::string &protocol = "AB") {
  // read_en and write_en are pasted in unquoted, so a caller picks the JSON type: true is a
  // boolean, while "\"TRUE\"" arrives as a string. extra has to begin with its own comma. The "x"
  // in adapter is there to be read as 0, and the delay_time of 150 is what the late-reply test has
  // to exceed.
  return R"({"vendor":")" + vendor + R"(","mode":"TOU-W","adapter":[1,"x",3],"read_en":)" + read_en +
         R"(,"write_en":)" + write_en + R"(,"delay_time":150,"protocol":")" + protocol + "\"" + extra + "}";
}

}  // namespace

TEST(RateConfig, LoadsTheModelsOfTheFile) {
  vb::LogCapture cap;
  const std::string file = "[" + model("V", R"(,"agreement":"X")", "\"TRUE\"", "false") + "," +
                           model("V", R"(,"write":{"send_a":["zone3_WEEK","row2","row0_col1_MODE"]}, "bad":1)") + "," +
                           model("R", "", "false", "true") + "," +
                           R"({"vendor":"S","mode":"TOU-W","adapter":[],"read_en":true,"write_en":true,"protocol":"A"},)" +
                           model("W", R"(,"write":{"send_1":["zone3_WEEK","row2","row0_col1_MODE","PASSWD","zone300_MON","row0_col256_MIN"],"other":[],"read_x":"ab"})") +
                           "]";
  ASSERT_EQ(vb::rate::load_rate_cfg_text(file.c_str()), 0);
  // Five entries go in and S is dropped, but the second V stays in the list: equal models are not
  // merged, they are told apart at the lookup.
  ASSERT_EQ(rate_cfg_head.size(), 4u) << "the entry without delay_time is skipped";
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Missing required fields in device config"), 1);
  // The second V has writing on and the first has it off, so the answer 1 shows which of the two
  // was used.
  EXPECT_EQ(check_rate_support("V", "TOU-W"), 1) << "the first of two equal models counts; \"TRUE\" reads";
  EXPECT_EQ(rate_cfg_head[0].adapter[0], 1);
  EXPECT_EQ(rate_cfg_head[0].adapter[1], 0);
  EXPECT_EQ(check_rate_support("R", "TOU-W"), 0) << "reading off: 0 whatever writing says";
  EXPECT_EQ(check_rate_support("S", "TOU-W"), -1);
  EXPECT_EQ(check_rate_support(nullptr, "TOU-W"), -1);
  // W is the fifth entry of the text but sits at index 3, since S left no gap.
  const rate_dev_cfg &w = rate_cfg_head[3];
  ASSERT_EQ(w.write.size(), 1u) << "a key of another beginning and a value that is no array are skipped";
  const std::vector<rate_message_node> &n = w.write[0].nodes;
  // An item that cannot be understood keeps its place as a NON node, so six items give six nodes
  // and the positions of the others do not shift.
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(n[0].type, RATE_MSG_NODE_NON);
  EXPECT_EQ(n[1].type, RATE_MSG_NODE_TEXT);
  EXPECT_EQ(n[1].data.message, "row2");
  EXPECT_EQ(n[2].type, RATE_MSG_NODE_TF_MODE);
  EXPECT_EQ(n[2].data.time.col, 1);
  EXPECT_EQ(n[3].type, RATE_MSG_NODE_PASSWD);
  EXPECT_EQ(n[4].type, RATE_MSG_NODE_NON) << "an index past 255 would size a table read by it";
  EXPECT_EQ(n[5].type, RATE_MSG_NODE_NON);
  // At least one and not exactly one: the second V carries zone3_WEEK as well as W.
  EXPECT_GE(cap.count(vb::LOG_STREAM_PROGRAM, "Invalid zone format: zone3_WEEK"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Unknown key in message object: other"), 1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Expected array for message key: read_x"), 1);
  // A failed load also empties the list, so the four models loaded above must not stay in use.
  EXPECT_EQ(vb::rate::load_rate_cfg_text("{}"), -1);
  EXPECT_EQ(cap.count(vb::LOG_STREAM_PROGRAM, "Rate config JSON root is not an array"), 1);
  EXPECT_TRUE(rate_cfg_head.empty());
}

TEST(RateConfig, AMissingFileLeavesNoModel) {
  Site site;
  // A model is loaded first so that the failing get_rate_cfg below has something to clear; with an
  // empty list the lookup would return -1 anyway.
  ASSERT_EQ(vb::rate::load_rate_cfg_text(("[" + model("V", "") + "]").c_str()), 0);
  EXPECT_EQ(get_rate_cfg(), -1);
  EXPECT_EQ(check_rate_support("V", "TOU-W"), -1);
  // The same call succeeds once the file stands at this path under the site's root, so the earlier
  // failure came from the missing file.
  vb::test::spit(site.root.path("/app/config/rate_fig.json"), vb::test::slurp(kFixture + "rate_fig.json"));
  EXPECT_EQ(get_rate_cfg(), 0);
  EXPECT_EQ(check_rate_support("VantorSim", "TOU-W"), 2);
}

namespace {

// A meter on the far end of a socket pair: every frame that reaches it is
// kept (upper-case hex) and answered by the next scripted reply ("" sends
// nothing), late_ms after the frame when that is given.
class ScriptedMeter {
 public:
  explicit ScriptedMeter(std::vector<std::string> replies, int late_ms = 0) : replies_(std::move(replies)) {
    // A stream socket keeps no frame bounds. What one read returns counts as one frame, so a
    // request arriving in two pieces would be kept as two and use up two replies.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    thread_ = std::jthread([this, late_ms](std::stop_token stop) {
      uint8_t buf[1024];
      while (!stop.stop_requested()) {
        // The 50 ms limit lets the loop look at the stop token again; it also bounds how long
        // finish() waits on an idle meter.
        const int n = read_data_timeout(fds_[1], buf, sizeof buf, 50);
        if (n <= 0) continue;
        std::string reply;
        {
          std::lock_guard l(mu_);
          std::string hex(static_cast<std::size_t>(n) * 2, '\0');
          rate_GEN_ARRHEX2ASIC(buf, hex.data(), n, 0);
          frames_.push_back(hex);
          // Each frame uses up one reply, whatever the frame holds. Once the script is at its end
          // the meter stays silent but goes on recording.
          if (next_ < replies_.size()) reply = replies_[next_++];
        }
        const std::vector<uint8_t> b = bytes_of(reply);
        if (late_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));  // a slow meter
        // The result is dropped on purpose: whether the reply arrived shows in what the engine
        // returns.
        if (!b.empty()) (void)!write(fds_[1], b.data(), b.size());
      }
    });
  }
  ~ScriptedMeter() {
    // The thread has to be joined before the descriptors are closed, or it could read from a
    // number that has been closed or reused.
    finish();
    close(fds_[0]);
    close(fds_[1]);
  }
  // Lent, not handed over: the meter closes it, so whoever stores it in a channel must not use it
  // after the meter is gone.
  int fd() const { return fds_[0]; }
  // Every frame that reached the meter: the meter stops, and what it had not
  // taken yet counts too.
  std::string sent() {
    // After the join no other thread touches frames_, so it is read below without the mutex. The
    // join also ends the meter's answers, so call this only when the exchange is over.
    finish();
    uint8_t buf[1024];
    std::string all;
    for (const std::string &f : frames_) all += f;
    // A zero timeout takes what is already in the socket and stops at the first empty read. This
    // catches a frame written just before the thread saw the stop request.
    for (int n; (n = read_data_timeout(fds_[1], buf, sizeof buf, 0)) > 0;) {
      std::string hex(static_cast<std::size_t>(n) * 2, '\0');
      rate_GEN_ARRHEX2ASIC(buf, hex.data(), n, 0);
      all += hex;
    }
    return all;
  }

 private:
  std::vector<std::string> replies_;
  int fds_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  // Declared last so that the members the thread uses are built before it and destroyed after it.
  std::jthread thread_;
  // Called by sent() and again by the destructor; after the first join the thread is no longer
  // joinable and the second call does nothing.
  void finish() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
};

// The fixture's meter "TOU1" on a channel that is not started: the test
// lends the channel a descriptor.
class EngineSite {
 public:
  EngineSite() {
    // The template and the channel functions are put in place before the configuration that uses
    // them is loaded.
    site.write_template("rate_meter.json", vb::test::slurp(kFixture + "rate_meter.json"));
    meter_register_channel_functions();
    site.load(vb::test::slurp(kFixture + "device_config.json"));
    vantor_bridge_later_handle();
    chan = site.channel("RS485_9");
  }
  ~EngineSite() {
    // This runs before the member site is destroyed, so the channel no longer holds the borrowed
    // descriptor when it is torn down. In the tests the meter, declared later, has already closed
    // that number.
    if (chan != nullptr) chan->s.store(-1);
  }
  Site site;
  channel_t *chan = nullptr;
};

// A table of rows, each a start date and its segments (hour, minute, type).
struct Table {
  tags_matrix m{};
  // Each row needs at least its month and day. {1, 1, 8, 30, 3} is 1 January with one segment,
  // 08:30 of type 3, as (5 - 2) / 3 = 1; {7, 1} is a date without segments. The device is TOU1
  // throughout.
  explicit Table(const std::vector<std::vector<int>> &rows = {}) {
    std::snprintf(m.dev_no, sizeof m.dev_no, "TOU1");
    m.row_num = static_cast<int>(rows.size());
    // Zeroed memory leaves the fields not set here at 0, and the extra element avoids a request
    // for zero bytes when there are no rows.
    m.rows = static_cast<tags_matrix_row *>(std::calloc(rows.size() + 1, sizeof(tags_matrix_row)));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      m.rows[r].mon = rows[r][0];
      m.rows[r].day = rows[r][1];
      const int segs = static_cast<int>(rows[r].size() - 2) / 3;
      m.rows[r].Node_num = segs;
      m.rows[r].Node = static_cast<tags_matrix_Node *>(std::calloc(static_cast<std::size_t>(segs) + 1, sizeof(tags_matrix_Node)));
      for (int s = 0; s < segs; ++s)
        m.rows[r].Node[s] = {rows[r][2 + 3 * s], rows[r][3 + 3 * s], rows[r][4 + 3 * s]};
    }
  }
  // Rows and nodes go together through rate_matrix_free_rows. Do not copy a Table, since both
  // copies would free the same rows.
  ~Table() { rate_matrix_free_rows(&m); }
};

// With protocol AB each value takes two bytes, so 08:30 becomes 0008 001e and the frame is 01 10
// 2000 0002 04 0008 001e, with the CRC 6ba4 computed over it. The acknowledgement is compared as a
// fixed text, its CRC included.
const std::string kWriteAck = R"(,"write":{"send_w":["01","10","2000","0002","04","row0_col0_HOUR","row0_col0_MIN","md_rtu_crc"],"read_ack":["0110200000024A08"]})";
// The closing FFFF marks where the reply carries its CRC and is not compared literally: a reply
// ending in the right FBF9 is taken, one ending in FBF8 is refused.
const std::string kRead = R"(,"read":{"send_r":["010320000002CFCB"],"read_r":["010304","row0_col0_HOUR","row0_col0_MIN","FFFF"]})";
const std::string kDlt = R"(,"agreement":"DLT645")";
const std::string kLong(256, 'A');

// One exchange: the model is loaded, the table written or read against the scripted replies, then
// the result, the bytes on the bus and the log are compared. The trailing fields have defaults, so
// a row names them only when it needs them.
struct EngineCase {
  const char *name;
  std::string model;  // the entry of vendor "VantorSim" (the device's template)
  bool read;
  std::vector<std::vector<int>> table;  // written (write cases)
  std::vector<std::string> replies;
  // 0 is success. 1 means no open descriptor, or a value or reply that does not fit; 2 a text that
  // cannot become bytes; 4 no valid reply. -2 means no usable model, which includes reading
  // switched off, and -3 writing switched off.
  int want;
  // Empty means that the engine gave up before it touched the bus.
  std::string sent;                           // every frame the meter got, upper-case hex
  // Runs only after a result of 0, so it may rely on a filled table.
  std::function<void(const tags_matrix &)> check = {};  // the table read
  bool no_bus = false;                        // the channel has no open descriptor
  const char *log = nullptr;                  // a line the case must write
};

}  // namespace

TEST(RateEngine, ExchangesWithAScriptedMeter) {
  const std::vector<int> seg0830 = {1, 1, 8, 30, 3};
  // Less 0x33 per byte this reads 03 01 01 and 09 15 00: zone 0 is 1 March with day table 1, zone
  // 1 is 15 September with day table 0. Each date goes to the row its day table names, so row 0
  // gets 9/15 and row 1 gets 3/1.
  const std::string dlt_day_tables = with_sum("68" "36" "34" "34" "3C" "48" "33");
  // The two zone2_MON rows show a difference between the protocols. The table has two dates, so
  // index 2 is missing: a Modbus model refuses the write, while DL/T 645 writes a zero, which is
  // 33 on the wire, followed by month 7 as 3A.
  const EngineCase cases[] = {
      {"worked write", model("VantorSim", kWriteAck), false, {seg0830}, {"0110200000024A08"}, 0,
       "011020000002040008001E6BA4"},
      {"worked read", model("VantorSim", kRead), true, {}, {"0103040008001EFBF9"}, 0, "010320000002CFCB",
       [](const tags_matrix &m) {
         ASSERT_EQ(m.row_num, 1);
         ASSERT_EQ(m.rows[0].Node_num, 1);
         EXPECT_EQ(m.rows[0].Node[0].hour, 8);
         EXPECT_EQ(m.rows[0].Node[0].min, 30);
       }},
      {"no acknowledgement", model("VantorSim", kWriteAck), false, {seg0830}, {}, 4, "011020000002040008001E6BA4",
       nullptr, false, "dev_no[TOU1] read data error!: [0110200000024A08]"},
      {"half an acknowledgement", model("VantorSim", kWriteAck), false, {seg0830}, {"01102000"}, 4,
       "011020000002040008001E6BA4"},
      {"lower-case acknowledgement never matches",
       model("VantorSim", R"(,"write":{"send_w":["0110"],"read_ack":["0110200000024a08"]})"), false, {seg0830},
       {"0110200000024A08"}, 4, "0110"},
      {"no open descriptor", model("VantorSim", kWriteAck), false, {seg0830}, {}, 1, "", nullptr, true,
       "dev_no[TOU1] channel is not connected!"},
      {"no open descriptor (read)", model("VantorSim", kRead), true, {}, {}, 1, "", nullptr, true},
      {"order B writes c0", model("VantorSim", R"(,"write":{"send_w":["AA","row0_col0_HOUR"]})", "true", "true", "B"),
       false, {{0, 0, 12, 0, 0}}, {}, 0, "AAC0"},
      {"order B reads c0", model("VantorSim", R"(,"read":{"send_r":["AA"],"read_r":["row0_col0_HOUR","FFFF"]})", "true", "true", "B"),
       true, {}, {with_crc("C0")}, 0, "AA", [](const tags_matrix &m) { EXPECT_EQ(m.rows[0].Node[0].hour, 12); }},
      {"zone2_MON outside the words' table", model("VantorSim", R"(,"write":{"send_w":["AA","zone2_MON"]})"), false,
       {{1, 1}, {7, 1}}, {}, 1, "", nullptr, false, "Failed to get matrix node [2]"},
      {"zone2_MON under DL/T 645 writes 33", model("VantorSim", kDlt + R"(,"write":{"send_w":["68","zone2_MON","zone1_MON"]})", "true", "true", "A"),
       false, {{1, 1}, {7, 1}}, {}, 0, "68333A"},
      {"645_CR sums from the 68", model("VantorSim", kDlt + R"(,"write":{"send_w":["FEFEFEFE","68","11","zone0_MON","645_CR","16"]})", "true", "true", "A"),
       false, {{12, 1}}, {}, 0, "FEFEFEFE681145BE16"},
      {"DL/T 645 day tables exchange start dates",
       model("VantorSim", kDlt + R"(,"read":{"send_r":["68"],"read_r":["68","zone0_MON","zone0_DAY","tab645_0","zone1_MON","zone1_DAY","tab645_1","645_CR","16"]})", "true", "true", "A"),
       true, {}, {dlt_day_tables}, 0, "68", [](const tags_matrix &m) {
         ASSERT_EQ(m.row_num, 2);
         EXPECT_EQ(m.rows[0].mon, 9);
         EXPECT_EQ(m.rows[0].day, 15);
         EXPECT_EQ(m.rows[1].mon, 3);
         EXPECT_EQ(m.rows[1].day, 1);
       }},
      {"DL/T 645 reply with a wrong sum", model("VantorSim", kDlt + R"(,"read":{"send_r":["68"],"read_r":["68","zone0_MON","645_CR","16"]})", "true", "true", "A"),
       true, {}, {"68360016"}, 4, "68", nullptr, false, "refused: sum mismatch"},
      {"a value out of its field", model("VantorSim", kWriteAck, "true", "true", "A"), false, {{0, 0, 300, 0, 0}}, {}, 1, "",
       nullptr, false, "does not fit byte order"},
      {"a DL/T 645 value out of its field", model("VantorSim", kDlt + R"(,"write":{"send_w":["68","zone0_MON"]})", "true", "true", "A"),
       false, {{100, 1}}, {}, 1, ""},
      {"a 256-character frame text", model("VantorSim", R"(,"write":{"send_w":[")" + kLong + R"("]})"), false, {seg0830}, {}, 2, "",
       nullptr, false, "Failed to convert ASCII to HEX"},
      {"a 256-character acknowledgement", model("VantorSim", R"(,"write":{"send_w":["01"],"read_a":[")" + kLong + R"("]})"), false, {seg0830}, {}, 2, ""},
      {"an odd frame text", model("VantorSim", R"(,"write":{"send_w":["011"]})"), false, {seg0830}, {}, 2, ""},
      {"a short reply does not fit", model("VantorSim", kRead), true, {}, {"0103040008"}, 1, "010320000002CFCB", nullptr, false,
       "it does not fit"},
      {"a reply with a bad CRC", model("VantorSim", kRead), true, {}, {"0103040008001EFBF8"}, 4, "010320000002CFCB", nullptr,
       false, "refused: CRC mismatch"},
      {"no reply to a read", model("VantorSim", kRead), true, {}, {}, 4, "010320000002CFCB"},
      {"write disabled", model("VantorSim", kWriteAck, "true", "false"), false, {seg0830}, {}, -3, "", nullptr, false,
       "Device config write is disabled"},
      {"read disabled", model("VantorSim", kRead, "false", "true"), true, {}, {}, -2, "", nullptr, false,
       "No matching device config found"},
      {"no model for the template", model("Other", kWriteAck), false, {seg0830}, {}, -2, ""},
  };
  for (const EngineCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each case gives it a log of its own, so a line written by an earlier case
    // cannot satisfy this one.
    EngineSite s;
    ASSERT_NE(s.chan, nullptr);
    ASSERT_EQ(vb::rate::load_rate_cfg_text(("[" + c.model + "]").c_str()), 0);
    ScriptedMeter meter(c.replies);
    s.chan->s.store(c.no_bus ? -1 : meter.fd());
    Table t(c.table);
    // Zeroed, since a failing read may leave it untouched and it is freed below in every case,
    // write cases included.
    tags_matrix read{};
    const int rc = c.read ? rate_cfg_read("TOU1", &read) : rate_cfg_write("TOU1", &t.m);
    EXPECT_EQ(rc, c.want);
    // This stops the meter, so it has to come after the exchange. All bytes are compared, so an
    // extra or repeated frame fails the case as well.
    EXPECT_EQ(meter.sent(), c.sent);
    if (c.check && rc == 0) c.check(read);
    if (c.log != nullptr) {
      EXPECT_GE(s.site.program(c.log), 1) << c.log;
    }
    rate_matrix_free_rows(&read);
  }
  EngineSite s;
  tags_matrix m{};
  EXPECT_EQ(rate_cfg_write("NOPE", &m), -1);
  EXPECT_EQ(rate_cfg_read("NOPE", &m), -1);
  // One line from the write and one from the read.
  EXPECT_EQ(s.site.program("dev_no[NOPE] not found!"), 2);
}

TEST(RateEngine, AFailedBusWriteIs3AndThePasswordStaysOut) {
  EngineSite s;
  ASSERT_EQ(vb::rate::load_rate_cfg_text(("[" + model("VantorSim", R"(,"write":{"send_w":["01","PASSWD","02"]})") + "]").c_str()), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The number is a valid open descriptor, so the engine gets past its check for a missing one
  // (result 1) and fails in the write itself (result 3).
  s.chan->s.store(p[0]);  // the read end: every write fails
  Table t({{1, 1}});
  std::snprintf(t.m.passwd, sizeof t.m.passwd, "s3cr3t");
  EXPECT_EQ(rate_cfg_write("TOU1", &t.m), 3);
  EXPECT_EQ(s.site.program("dev_no[TOU1] write data error!: [0102]"), 1) << "PASSWD puts nothing into the frame";
  EXPECT_EQ(s.site.program("s3cr3t"), 0);
  // Taken back before the close, so the channel does not keep a number that the process may hand
  // out again.
  s.chan->s.store(-1);
  close(p[0]);
  close(p[1]);
}

TEST(RateEngine, ALateReplyIsDroppedBeforeTheBusIsReturned) {
  EngineSite s;
  ASSERT_EQ(vb::rate::load_rate_cfg_text(("[" + model("VantorSim", kWriteAck) + "]").c_str()), 0);
  // The reply comes 200 ms after the frame, so the engine has already given up on it and returns
  // 4.
  ScriptedMeter meter({"0110200000024A08"}, 200);  // after the 150 ms the model waits
  s.chan->s.store(meter.fd());
  Table t({{1, 1, 8, 30, 3}});
  EXPECT_EQ(rate_cfg_write("TOU1", &t.m), 4);
  pollfd p{meter.fd(), POLLIN, 0};
  // poll does not wait here, so the bytes must have been taken inside rate_cfg_write. A silent
  // line alone could also mean that the reply is still on its way; the log line below, with its 8
  // bytes, rules that out.
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the channel's next request finds a silent line";
  EXPECT_EQ(s.site.program("8 late bytes dropped after a failed tariff exchange"), 1);
}

namespace {

}  // namespace

TEST(RateMeter, WritesAndReadsTheTableOfAPolledRtuMeter) {
  PolledMeter m;
  ASSERT_NE(m.chan, nullptr);
  ASSERT_EQ(get_rate_cfg(), 0);
  // Waits for a first polled value, so that the 0 checked next was read from the meter and is not
  // just the starting value of the tag.
  ASSERT_TRUE(vb::test::eventually([&] { return m.site.tag("TOU1.SEG0_HOUR")->inited.load() != 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(m.value("TOU1.SEG0_HOUR"), 0);

  Table t({{1, 1, 8, 30, 3}});
  ASSERT_EQ(rate_cfg_write("TOU1", &t.m), 0);
  // The log holds the frame as built, in lower case, while the scripted meter records its bytes in
  // upper case.
  EXPECT_GE(m.site.program("dev_no[TOU1] write data: [011020000002040008001e6ba4]"), 1);
  // The channel polls again, and sees what the meter now holds.
  EXPECT_TRUE(vb::test::eventually([&] { return m.value("TOU1.SEG0_HOUR") == 8 && m.value("TOU1.SEG0_MIN") == 30; },
                                   std::chrono::seconds(10)));

  tags_matrix read{};
  ASSERT_EQ(rate_cfg_read("TOU1", &read), 0);
  // Taken once the tariff read has returned, so only a later poll counts as proof that the channel
  // got its bus back.
  const int64_t after_read = m.site.tag("TOU1.SEG0_MIN")->read_cache_time.load();
  ASSERT_EQ(read.row_num, 1);
  ASSERT_EQ(read.rows[0].Node_num, 1);
  EXPECT_EQ(read.rows[0].Node[0].hour, 8);
  EXPECT_EQ(read.rows[0].Node[0].min, 30);
  rate_matrix_free_rows(&read);
  EXPECT_TRUE(m.polled_after("TOU1.SEG0_MIN", after_read)) << "the channel polls again after the read";

  // With the peer gone the frame still goes out but nobody answers, hence 4 and not a failed
  // write.
  m.stop_peer();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rate_cfg_write("TOU1", &t.m), 4);
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "the reply is awaited delay_time";
  EXPECT_GE(m.site.program("dev_no[TOU1] read data error!: [0110200000024A08]"), 1);
}
