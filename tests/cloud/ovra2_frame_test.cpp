// The cloud clients' settings, registry and alarm queues, and the framing:
// envelope, replies, result messages, received payloads and Base64.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cloud/ovra2_client.h"
#include "cloud/ovra2_frame.h"
#include "common/json.h"
#include "common/lz4_text.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/root.h"
#include "settings/process.h"
#include "support/test_support.h"
#include "cloud_rig.h"

namespace {

using vb::test::cloud::CloudRig;
using vb::test::cloud::kSn;

// ---- settings ----

struct settings_case {
  const char *name;
  const char *file;       // nullptr: no file
  const char *operation;  // "/app/temp/operation", nullptr: none
  // Expected return of load_mqtt_ovra2_info: 0 for a parsed file, -1 when there is none, -2 when
  // it is not JSON.
  int load;
  int port, report, change, save, tls, lz4, deadband, op;
  // For host, user and url, nullptr means the optional must hold no value, which is not the same
  // as an empty text.
  const char *host;  // expected addr, nullptr: none
  const char *user;
  const char *url;
};

// The rows show which defaults depend on a parsed file. With no file or a broken one the deadband
// stays 0, and the operation stays 0 although the operation file says 1. Once the file parses, a
// missing or wrongly typed change_deadband gives 5. The upload URL is built from the host unless
// uploadConfigUrl names one, so a row without either expects none.
const settings_case kSettings[] = {
    {"no file", nullptr, R"({"mqtt_ovra2": 1})", -1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr},
    {"not JSON", R"({"host": "a", )", R"({"mqtt_ovra2": 1})", -2, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr},
    {"only host", R"({"host": "broker.example"})", nullptr, 0, 0, 0, 0, 0, 0, 0, 5, 0, "broker.example", nullptr,
     "https://broker.example/api/ovrav2/manager/config/upload"},
    {"every key, comments",
     "/* site */ {\"host\": \"h\", \"port\": 8883, \"user\": \"u\", \"pass\": \"p\", // login\n"
     "\"reportInterval\": 900, \"changeReportInterval\": 60, \"saveDisconnectData\": 1, \"enable_tls\": 2,"
     "\"disable_lz4\": 1, \"change_deadband\": 7, \"uploadConfigUrl\": \"https://up/x\"}",
     R"({"mqtt_ovra2": 3, "mqtt_stactrl": 9})", 0, 8883, 900, 60, 1, 2, 1, 7, 3, "h", "u", "https://up/x"},
    {"keys match exactly", R"({"Host": "h", "PORT": 1, "host": 5, "change_deadband": "x"})", nullptr, 0, 0, 0, 0, 0,
     0, 0, 5, 0, nullptr, nullptr, nullptr},
    {"operation member not a number", R"({})", R"({"mqtt_ovra2": "1"})", 0, 0, 0, 0, 0, 0, 0, 5, 0, nullptr, nullptr,
     nullptr},
};

TEST(CloudSettings, LoadTable) {
  for (const settings_case &c : kSettings) {
    SCOPED_TRACE(c.name);
    // The rig is built anew for every row because files must not carry over: "only host" expects
    // operation 0 although the two rows before it wrote 1.
    CloudRig rig;
    if (c.file != nullptr) rig.settings("mqtt_ovra2", c.file);
    if (c.operation != nullptr) vb::test::spit(rig.root.path(MQTT_OPERATION_FILE), c.operation);
    mqtt_ovra2_client_s var;
    var.station_id = "mqtt_ovra2";
    EXPECT_EQ(load_mqtt_ovra2_info(&var, "mqtt_ovra2"), c.load);
    const mqtt_ovra2_param &p = var.base_param;
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.reportInterval, c.report);
    EXPECT_EQ(p.changeReportInterval, c.change);
    EXPECT_EQ(p.saveDisconnectData, c.save);
    EXPECT_EQ(p.tls, c.tls);
    EXPECT_EQ(p.disable_lz4, c.lz4);
    EXPECT_EQ(p.change_deadband, c.deadband);
    EXPECT_EQ(p.operation, c.op);
    // Both sides map absence to the same marker, so an optional holding an empty text would still
    // fail against an expected nullptr.
    EXPECT_EQ(p.addr.value_or("<none>"), c.host != nullptr ? c.host : "<none>");
    EXPECT_EQ(p.user.value_or("<none>"), c.user != nullptr ? c.user : "<none>");
    EXPECT_EQ(p.config_url.value_or("<none>"), c.url != nullptr ? c.url : "<none>");
  }
}

TEST(CloudSettings, StationFilesAndUnknownIds) {
  CloudRig rig;
  rig.settings("mqtt_stactrl", R"({"port": 1884})");
  mqtt_ovra2_client_s var;
  var.station_id = "mqtt_stactrl";
  EXPECT_EQ(load_mqtt_ovra2_info(&var, "mqtt_stactrl"), 0);
  EXPECT_EQ(var.base_param.port, 1884);
  // An unknown id returns -1, the same code as a missing file; only the log line checked next
  // tells the two apart.
  EXPECT_EQ(load_mqtt_ovra2_info(&var, "mqtt_other"), -1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "station_id error, station_id:mqtt_other"), 1);
}

TEST(CloudSettings, DefaultBrokerFromInstallationSettingsNeverLogged) {
  CloudRig rig;
  const std::string secrets = rig.root.path("/app/config/install_secrets.json");
  vb::test::spit(secrets, R"({"cloud_broker_host": "cloud.example", "cloud_password": "Secret-77"})");
  // The mode matters: the same file is refused further down once it is 0644, so without this step
  // the result would depend on the umask.
  ASSERT_EQ(::chmod(secrets.c_str(), 0600), 0);
  // These settings name a user but no host, which is what makes the client fall back to the
  // installation's broker.
  rig.settings("mqtt_ovra2", R"({"user": "site"})");
  mqtt_ovra2_var_t *v = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(vb::cloud::client_broker_host(v), "cloud.example");
  EXPECT_EQ(vb::cloud::cloud_server_host(), "cloud.example");
  // The upload URL is derived from the fallback host too, just as it is from a host in the
  // settings file.
  EXPECT_EQ(v->base_param.config_url.value_or(""), "https://cloud.example/api/ovrav2/manager/config/upload");
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "Secret-77"), 0);
  // A file others may read is ignored as a whole.
  ASSERT_EQ(::chmod(secrets.c_str(), 0644), 0);
  // The host was readable a moment ago and the client is still registered, so the file's mode is
  // checked at the time of the call and not just at init.
  EXPECT_EQ(vb::cloud::cloud_server_host(), "");
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "must be 0600"), 1);
}

// ---- registry ----

TEST(CloudRegistry, FourClientsAtMostAndLookupByExactId) {
  CloudRig rig;
  // A null or empty id is refused without using up a slot: four clients still fit afterwards.
  EXPECT_EQ(mqtt_ovra2_client_init(nullptr), nullptr);
  EXPECT_EQ(mqtt_ovra2_client_init(""), nullptr);
  mqtt_ovra2_var_t *cloud = mqtt_ovra2_client_init("mqtt_ovra2");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(get_mqtt_ovra2_var_by_id("mqtt_stactrl"), nullptr);
  EXPECT_EQ(get_mqtt_ovra2_var_by_id("mqtt_ovra2"), cloud);
  mqtt_ovra2_var_t *st = mqtt_ovra2_client_init("mqtt_stactrl");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(get_mqtt_ovra2_var_by_id("mqtt_stactrl"), st);
  // One character short of a registered id, so a prefix comparison would wrongly find the station
  // client.
  EXPECT_EQ(get_mqtt_ovra2_var_by_id("mqtt_stactr"), nullptr);
  EXPECT_EQ(std::string(cloud->topic_sn), kSn);
  EXPECT_EQ(cloud->seq.load(), 1u);
  EXPECT_EQ(cloud->ovra2_status.load(), OVRA2_LOGINING);
  // Init picks the timing by id: the cloud client starts with a wait of 10 s and a backoff count
  // of 6, the station client with 1 and 3.
  EXPECT_EQ(cloud->cond_wait_sec, 10);
  EXPECT_EQ(cloud->backoff_count, 6);
  EXPECT_EQ(st->cond_wait_sec, 1);
  EXPECT_EQ(st->backoff_count, 3);
  EXPECT_NE(mqtt_ovra2_client_init("mqtt_ovra2_b"), nullptr);
  EXPECT_NE(mqtt_ovra2_client_init("mqtt_ovra2_c"), nullptr);
  EXPECT_EQ(mqtt_ovra2_client_init("mqtt_ovra2_d"), nullptr);
  EXPECT_EQ(vb::cloud::client_count(), 4);
  mqtt_ovra2_start(nullptr);  // does nothing
}

// One mqtt_add_alarm_report_s call queues the alarm for both registered clients, and each client
// drains its own queue. A full queue is not reported to the caller: the 1001st call returns 0 like
// the others.
TEST(CloudRegistry, AlarmQueueHoldsAThousandPerClient) {
  CloudRig rig;
  mqtt_ovra2_var_t *a = mqtt_ovra2_client_init("mqtt_ovra2");
  mqtt_ovra2_var_t *b = mqtt_ovra2_client_init("mqtt_stactrl");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  alarm_real_t alarm{};
  for (int i = 0; i < 1001; ++i) {
    // Entities run from D1000 to D2000. The last one arrives at full queues, so D1999 is the
    // newest that can be popped.
    alarm.entity = "D" + std::to_string(1000 + i);
    EXPECT_EQ(mqtt_add_alarm_report_s(&alarm), 0);
  }
  EXPECT_EQ(get_alarm_report_queue_size(a), 1000);
  EXPECT_EQ(get_alarm_report_queue_size(b), 1000);
  // Oldest first; the 1001st was dropped.
  EXPECT_EQ(pop_alarm_from_report_queue(a)->entity, "D1000");
  // Popping from one client leaves the other's queue at 1000, so the queues share no read
  // position.
  EXPECT_EQ(get_alarm_report_queue_size(a), 999);
  EXPECT_EQ(get_alarm_report_queue_size(b), 1000);
  std::string last;
  while (auto n = pop_alarm_from_report_queue(b)) last = n->entity;
  EXPECT_EQ(last, "D1999");
  // An empty queue gives nullptr, which is also what ends the loop above.
  EXPECT_EQ(pop_alarm_from_report_queue(b), nullptr);
}

// ---- framing ----

TEST(CloudFrame, EnvelopeByteForByte) {
  CloudRig rig;
  // The 123 ms are there to show that the envelope's time is in whole seconds, cut to 1767225600.
  rig.clk->set_epoch_ms(1767225600123);
  mqtt_ovra2_client_s var;
  var.station_id = "mqtt_ovra2";
  // This client is built on the stack and not by mqtt_ovra2_client_init, so the serial number has
  // to be filled in by hand.
  std::strcpy(var.topic_sn, kSn);
  // A sequence argument of 0 means "take the next number from the client's counter", here 1 and
  // then 2. The body is passed as bare members without braces and is spliced in after the time.
  EXPECT_EQ(package_based_field(&var, "Login", 0, "\"a\":1"),
            R"({"funcId":"Login","lcSN":"SN4711","seq": 1,"time":1767225600,"a":1})");
  EXPECT_EQ(package_based_field(&var, "HeartBeat", 0, "\"b\":2"),
            R"({"funcId":"HeartBeat","lcSN":"SN4711","seq": 2,"time":1767225600,"b":2})");
  // An answer carries the request's number and leaves the counter alone.
  EXPECT_EQ(package_based_field(&var, "Telecontrol", 12, "\"result\":0"),
            R"({"funcId":"Telecontrol","lcSN":"SN4711","seq": 12,"time":1767225600,"result":0})");
  // Two calls with 0 moved the counter from 1 to 3; the answer with 12 in between did not touch
  // it.
  EXPECT_EQ(var.seq.load(), 3u);
  // Only 0 draws from the counter; a negative number is written as it stands.
  EXPECT_EQ(package_based_field(&var, "X", -5, "\"c\":3"),
            R"({"funcId":"X","lcSN":"SN4711","seq": -5,"time":1767225600,"c":3})");
}

TEST(CloudFrame, ResultMessageAndItsLimit) {
  CloudRig rig;
  rig.clk->set_epoch_ms(1767225600000);
  // This message is built from the serial number alone, without a client, so the sequence number
  // is always the caller's. Its spacing differs from the envelope's (a blank after lcSN and
  // result), and a null member name adds nothing after the result.
  EXPECT_EQ(simple_result_text(kSn, "FrpcUpdate", 7, -2, nullptr, nullptr),
            R"({"funcId":"FrpcUpdate","lcSN": "SN4711","seq": 7,"time":1767225600,"result": -2})");
  vb::JsonPtr info(cJSON_Parse(R"({"k": "v"})"));
  // The extra member is written in cJSON's formatted style, with its newlines and tabs, inside an
  // otherwise single-line message.
  EXPECT_EQ(simple_result_text(kSn, "Config", 3, 0, "info", info.get()),
            "{\"funcId\":\"Config\",\"lcSN\": \"SN4711\",\"seq\": 3,\"time\":1767225600,\"result\": 0,\"info\":{\n"
            "\t\"k\":\t\"v\"\n}}");
  // An info member that does not fit is left out; the message stays JSON.
  vb::JsonPtr big(cJSON_CreateObject());
  // 2000 characters cannot fit in a message of at most 1023 bytes, so this member forces the
  // limit.
  cJSON_AddStringToObject(big.get(), "k", std::string(2000, 'x').c_str());
  const std::string cut = simple_result_text(kSn, "Config", 3, 0, "info", big.get());
  EXPECT_LE(cut.size(), 1023u);
  // Parsing the text again proves the member was dropped whole: a message merely cut at the limit
  // would lack its closing braces.
  vb::JsonPtr parsed(cJSON_Parse(cut.c_str()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(cJSON_GetObjectItem(parsed.get(), "info"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(parsed.get(), "result")->valueint, 0);
}

struct topic_case {
  const char *topic;
  bool ok;
  const char *type, *sn, *func;
};

TEST(CloudFrame, TopicPartsOfReceivedMessages) {
  CloudRig rig;
  // The parts are copied into 64-byte arrays, so 63 characters and the NUL just fit while 64 must
  // be refused.
  const std::string long64(64, 'F');
  const std::string long63(63, 'F');
  const std::string t64 = "ovra2/Set/SN4711/" + long64;
  const std::string t63 = "ovra2/Set/SN4711/" + long63;
  // The same limit for the serial number, this time on the compressed path.
  const std::string s64 = "ovra2/Set/" + long64 + "/Telecontrol/lz4";
  // The rows hold pointers into the strings above, which must outlive the loop. A topic with
  // another first part is still accepted, but its parts come back empty. In an lz4 topic the
  // function ends before "/lz4" and whatever follows is ignored.
  const topic_case cases[] = {
      {"ovra2/Set/SN4711/Telecontrol", true, "Set", "SN4711", "Telecontrol"},
      {"ovra2/Set/SN4711/Telecontrol/lz4", true, "Set", "SN4711", "Telecontrol"},
      {"ovra2/LcPostResp/SN4711/Login/lz4/99", true, "LcPostResp", "SN4711", "Login"},
      {"ovra2/Get/SN4711/a/b", true, "Get", "SN4711", "a/b"},  // plain: the rest of the topic
      {"ovra2/Get/SN4711", true, "Get", "SN4711", ""},
      {"other/Get/SN4711/x", true, "", "", ""},
      {t63.c_str(), true, "Set", "SN4711", long63.c_str()},
      {t64.c_str(), false, "", "", ""},
      {s64.c_str(), false, "", "", ""},
  };
  for (const topic_case &c : cases) {
    SCOPED_TRACE(c.topic);
    // The payload has to match the topic, since get_payload_data decides from the topic whether to
    // decompress.
    const bool z = std::strstr(c.topic, "lz4") != nullptr;
    const std::vector<char> block = vb::lz4_compress_text("{}", 2);
    char type[64], func[64], sn[64];
    // Mind the order of the output arrays: type, func, sn here, but type, sn, func in the table.
    const auto text = z ? get_payload_data(c.topic, block.data(), static_cast<int>(block.size()), type, func, sn)
                        : get_payload_data(c.topic, "{}", 2, type, func, sn);
    ASSERT_EQ(text.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(*text, "{}");
    EXPECT_STREQ(type, c.type);
    EXPECT_STREQ(sn, c.sn);
    EXPECT_STREQ(func, c.func);
  }
}

TEST(CloudFrame, CompressedPayloadsTriedAtTenHundredThousandTimesWithinTheLimit) {
  CloudRig rig;
  char type[64], func[64], sn[64];
  auto decode = [&](const std::string &text) {
    const std::vector<char> block = vb::lz4_compress_text(text.data(), static_cast<int>(text.size()));
    // Clearing the log first makes the counts below belong to a single decode.
    rig.log.clear();
    return get_payload_data("ovra2/Get/SN4711/X/lz4", block.data(), static_cast<int>(block.size()), type, func, sn);
  };
  // About 40 times its block: decoded at the second attempt; about 250
  // times (near the most LZ4 reaches): at the third.
  std::string forty;
  // 300 runs of 200 equal letters with a changing number between them, 60790 characters in all.
  // The numbers break up the matches and so keep the ratio above 10 but below 100.
  for (int i = 0; i < 300; ++i) forty += std::string(200, 'a') + std::to_string(i);
  auto got = decode(forty);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, forty);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "Buffer too small"), 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "retrying with multiplier: 1000"), 0);
  // One unbroken run compresses beyond 100 to 1, so the buffers of 10 and 100 times the block both
  // fail and the third attempt, at 1000, succeeds.
  const std::string most(60000, 'a');
  got = decode(most);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, most);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "Buffer too small"), 2);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "retrying with multiplier: 1000"), 1);
  // Beyond the payload limit (16 MiB) the last attempt stops there.
  EXPECT_FALSE(decode(std::string(20 * 1024 * 1024, 'a')));
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "Not enough space!!!"), 1);
  EXPECT_EQ(rig.log.count(vb::LOG_STREAM_PROGRAM, "expands beyond 16777216 bytes"), 1);
  // Not a block at all.
  EXPECT_FALSE(get_payload_data("ovra2/Get/SN4711/X/lz4", "\xff\xff\xff\xff", 4, type, func, sn));
}

TEST(CloudFrame, ThePayloadLimitIsAProcessSetting) {
  CloudRig rig;
  // The buffers for such a block are about 4000, 40000 and 400000 bytes, so only the third holds
  // the text. With the limit at 65536 that attempt is cut below the 100000 needed and the decode
  // fails.
  const std::string text(100000, 'a');  // a block of about 400 bytes
  const std::vector<char> block = vb::lz4_compress_text(text.data(), static_cast<int>(text.size()));
  char type[64], func[64], sn[64];
  auto decoded = [&] {
    return get_payload_data("ovra2/Get/SN4711/X/lz4", block.data(), static_cast<int>(block.size()), type, func, sn)
        .has_value();
  };
  EXPECT_TRUE(decoded());
  vb::test::spit(rig.root.path("/app/config/proto_sys.json"), R"({"mqtt_payload_limit": 65536})");
  // The file has no effect until load_sys_cfg reads it.
  ASSERT_EQ(load_sys_cfg(), 0);
  EXPECT_EQ(mqtt_payload_limit_bytes(), 65536);
  EXPECT_FALSE(decoded());
  vb::test::spit(rig.root.path("/app/config/proto_sys.json"), R"({"mqtt_payload_limit": 1000})");
  ASSERT_EQ(load_sys_cfg(), 0);
  // The out-of-range 1000 gives the default; it is neither clamped nor does the earlier 65536 stay
  // in force.
  EXPECT_EQ(mqtt_payload_limit_bytes(), 16 * 1024 * 1024);  // out of range: the default
  // The limit belongs to the process and not to the rig, so it is put back here for the tests that
  // follow.
  std::remove(rig.root.path("/app/config/proto_sys.json").c_str());
  load_sys_cfg();  // every key back to its default
  EXPECT_TRUE(decoded());
}

TEST(CloudFrame, ATextFillingTheFirstBufferEndsAtItsNul) {
  // A text whose length with its NUL is exactly ten times its block.
  CloudRig rig;
  // The fixed seed makes the search repeat the same texts on every run.
  std::mt19937 gen(7);
  std::string found;
  // Tries lengths from 20 to 3999, 40 texts each. Every further attempt scatters one more letter
  // into the run of 'a', which tends to lengthen the block, until the wanted ratio turns up.
  for (int n = 20; n < 4000 && found.empty(); ++n) {
    for (int attempt = 0; attempt < 40 && found.empty(); ++attempt) {
      std::string text(static_cast<std::size_t>(n), 'a');
      for (int k = 0; k < 1 + attempt; ++k) text[gen() % text.size()] = static_cast<char>('b' + gen() % 20);
      const std::vector<char> block = vb::lz4_compress_text(text.data(), n);
      // For example, a block of 30 bytes needs a text of 299 characters: with the NUL that is 300,
      // exactly the first buffer's size.
      if (block.size() * 10 == static_cast<std::size_t>(n) + 1) found = text;
    }
  }
  // If the compressor's output ever changes so that no text fits, the test stops here instead of
  // passing without having tried the edge.
  ASSERT_FALSE(found.empty());
  const std::vector<char> block = vb::lz4_compress_text(found.data(), static_cast<int>(found.size()));
  char type[64], func[64], sn[64];
  const auto got =
      get_payload_data("ovra2/Get/SN4711/X/lz4", block.data(), static_cast<int>(block.size()), type, func, sn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, found);
}

TEST(CloudFrame, PlainPayloadEndsAtItsFirstNul) {
  char type[64], func[64], sn[64];
  // Five bytes with no NUL at the end, so the length passed along is the only bound; the bytes
  // after the inner NUL must not show up in the text.
  const char raw[] = {'{', '}', '\0', 'x', 'y'};
  const auto got = get_payload_data("ovra2/Get/SN4711/X", raw, sizeof raw, type, func, sn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{}");
  // A null payload of length 0 is an empty message and not a failure, so the optional holds a
  // text.
  const auto empty = get_payload_data("ovra2/Get/SN4711/X", nullptr, 0, type, func, sn);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// ---- small services ----

TEST(CloudServices, Base64Table) {
  struct {
    const char *text;
    // Expected return: the number of decoded bytes, or -1 for refused input.
    int len;
    // Worked through for "+/+/": the values 62, 63, 62, 63 are the bits 111110 111111 111110
    // 111111, regrouped into the bytes fb ff bf.
    const char *bytes;
  } cases[] = {
      {"", 0, ""},
      {"TQ==", 1, "M"},
      {"TWE=", 2, "Ma"},
      {"TWFu", 3, "Man"},
      {"cGFzcy13b3JkKzE=", 11, "pass-word+1"},
      {"+/+/", 3, "\xfb\xff\xbf"},
      {"TWF", -1, nullptr},    // three characters
      {"TW!u", -1, nullptr},   // outside the alphabet
      {"TQ==TWFu", -1, nullptr},  // padding before the last group
      {"T===", -1, nullptr},
      {"TWFu ", -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[64];
    // Filled with a non-zero byte so that the NUL checked below can only come from the decoder.
    std::memset(out, 0x55, sizeof out);
    const int n = base64_decode(c.text, out);
    EXPECT_EQ(n, c.len);
    if (n < 0) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<std::size_t>(n)), c.bytes);
    // The decoder writes a NUL after the data, so a caller's buffer needs one byte more than the
    // decoded length.
    EXPECT_EQ(out[n], '\0');
  }
  EXPECT_EQ(base64_decode(nullptr, nullptr), -1);
}

TEST(CloudServices, SqlStatementErrorsByKind) {
  CloudRig rig;
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec_command(db, "CREATE TABLE t(ID INTEGER PRIMARY KEY)"), 0);
  EXPECT_EQ(sqlite3_exec_command(db, "INSERT INTO t VALUES(1)"), 0);
  // The same key again breaks the PRIMARY KEY. The caller sees -1 as for any other error; only the
  // log priority differs.
  EXPECT_EQ(sqlite3_exec_command(db, "INSERT INTO t VALUES(1)"), -1);  // constraint
  EXPECT_EQ(sqlite3_exec_command(db, "SELEKT 1"), -1);
  EXPECT_EQ(sqlite3_exec_command(nullptr, "SELECT 1"), -1);
  sqlite3_close(db);
  // Both flags start false, so a missing log line fails the test as surely as one with the wrong
  // priority.
  bool constraint_notice = false, other_error = false;
  for (const vb::LogLine &l : rig.log.lines(vb::LOG_STREAM_PROGRAM)) {
    // The low three bits of a syslog priority are the severity; the mask removes the facility. A
    // broken constraint is logged as a notice, other errors as LOG_ERR.
    if (l.text.find("sqlite3_exec_command error: UNIQUE") != std::string::npos) constraint_notice = (l.priority & 7) == LOG_NOTICE;
    // The 1 is SQLITE_ERROR, which SQLite returns for the misspelt SELEKT.
    if (l.text.find("sqlite3_exec_command error: 1, ") != std::string::npos) other_error = (l.priority & 7) == LOG_ERR;
  }
  EXPECT_TRUE(constraint_notice);
  EXPECT_TRUE(other_error);
}

TEST(CloudServices, ForbiddenCodesSkipNonNumbers) {
  CloudRig rig;
  vb::JsonPtr codes(cJSON_Parse(R"([101, "x", 202, null, 303.0])"));
  save_forbidden_alarm_codes(codes.get());
  const std::string file = vb::test::slurp(rig.root.path("/app/config/ovra2_alarm_disable_list.json"));
  vb::JsonPtr saved(cJSON_Parse(file.c_str()));
  ASSERT_TRUE(saved) << file;
  // The std::string copies the printed text before the temporary JsonText goes away at the end of
  // the statement.
  const std::string printed = vb::JsonText(cJSON_PrintUnformatted(saved.get())).get();
  EXPECT_NE(printed.find("101"), std::string::npos) << printed;
  EXPECT_NE(printed.find("202"), std::string::npos) << printed;
  EXPECT_NE(printed.find("303"), std::string::npos) << printed;
  // An empty list is saved as well and replaces the earlier codes; it does not leave the old file
  // standing.
  vb::JsonPtr none(cJSON_Parse("[]"));
  save_forbidden_alarm_codes(none.get());
  const std::string cleared = vb::test::slurp(rig.root.path("/app/config/ovra2_alarm_disable_list.json"));
  EXPECT_EQ(cleared.find("101"), std::string::npos) << cleared;
}

}  // namespace
