// The tag variables as a client reads and writes them: the quality of a
// read from the device's online state, the tag's staleness and forcing;
// the writes refused and accepted with their queued write, event-log and
// operation-log entries; and the value writers and readers of plain
// variables through the server's own session.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logs/event_log.h"
#include "settings/cabinet.h"
#include "tagdb/channel.h"
#include "uaserver/log_lines.h"
#include "uaserver/ua_site.h"
#include "uaserver/ua_tag_bridge.h"

using namespace vb::test;  // NOLINT: the fixtures of these tests
namespace ua = vb::ua;

namespace {

struct Event {
  int code;
  std::string source, text;
  int value;
};
std::vector<Event> events() {
  std::vector<Event> out;
  client_get_log_with_offset(
      -1, 1, LOG_MODULE_MAX_NUM,
      [](ONE_LOG_INFO *i, void *ctx) {
        static_cast<std::vector<Event> *>(ctx)->push_back(
            {static_cast<int>(i->log_code), i->no ? i->no : "", i->add ? i->add : "", i->value});
        return 0;
      },
      &out);
  return out;
}

struct OptEntry {
  std::string who, opt, optdev, what, content;
  bool operator==(const OptEntry &) const = default;
};
std::vector<OptEntry> g_opt_entries;
int record_opt(opt_log_t *, const char *who, const char *opt, const char *optdev, const char *what,
               const char *content) {
  g_opt_entries.push_back({who, opt, optdev, what, content});
  return 0;
}

// A site with one device (points template) online on a running server, an
// operation log that records its entries here, and an empty event log.
class TagBridge : public ::testing::Test {
 protected:
  TagBridge() : saved_opt_(vb::uaserver::tag_write_opt_log()), saved_log_(s.site.var->opt_log) {
    no = s.add_device("PCS01");
    s.set_online(no, 1);
    chan = s.site.channel(UaSite::kChannel);
    drain();
    vb::event_log_reset_for_test();
    g_opt_entries.clear();
    vb::uaserver::tag_write_opt_log() = record_opt;
    s.site.var->opt_log = &opt_log_;
    s.start();
  }
  ~TagBridge() override {
    drain();
    vb::uaserver::tag_write_opt_log() = saved_opt_;
    s.site.var->opt_log = saved_log_;
  }
  tag_t *tag(const std::string &name) { return s.site.tag(no + "." + name); }
  UA_NodeId id(const std::string &name) { return ns1(no + "." + name); }
  // The writes queued on the channel, taken off it.
  std::vector<std::unique_ptr<write_list_t>> drain() {
    std::vector<std::unique_ptr<write_list_t>> out;
    while (auto e = get_data_from_list(chan)) out.push_back(std::move(e));
    return out;
  }
  // Each tag as it was before a case: fresh, not forced, caches 0.
  void reset(tag_t *t) {
    t->state_code = 0;
    t->force_set_cache.valid = false;
    t->read_cache.set_int(0);
    t->write_cache.set_int(0);
  }

  UaSite s;
  std::string no;
  channel_t *chan = nullptr;

 private:
  vb::uaserver::opt_log_add_fn saved_opt_;
  void *saved_log_;
  int opt_log_ = 0;  // stands for the root's operation log
};

}  // namespace

TEST_F(TagBridge, AReadGivesTheCachedValueWithTheQualityOfTheDeviceAndTag) {
  struct Row {
    int online, state_code;
    bool forced;
    ua::StatusCode status;
  };
  const Row rows[] = {
      {1, 0, false, ua::status::Good}, {0, 0, false, ua::status::Bad},  // offline: the last value, Bad
      {1, 1, false, ua::status::Bad},                                     // stale
      {0, 0, true, ua::status::Good},  {1, 1, true, ua::status::Good},   // forced
  };
  auto c = s.client();
  ASSERT_TRUE(c);
  tag_t *p = tag("P"), *f = tag("F");
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "online " << r.online << " state " << r.state_code << " forced " << r.forced);
    for (tag_t *t : {p, f}) {
      reset(t);
      t->state_code = r.state_code;
      t->force_set_cache.valid = r.forced;
    }
    s.set_online(no, r.online);
    p->read_cache.set_int((int64_t{1} << 32) + 7);  // an Int32 shows the low 32 bits
    f->read_cache.set_float(1.25);
    const ua::DataValue pv = read_attr(*c, id("P"));
    EXPECT_EQ(status_of(pv), r.status);
    EXPECT_EQ(scalar_of<int32_t>(pv), 7);
    const ua::DataValue fv = read_attr(*c, id("F"));
    EXPECT_EQ(status_of(fv), r.status);
    EXPECT_EQ(scalar_of<double>(fv), 1.25);
  }
}

TEST_F(TagBridge, WritesAreQueuedOnlyForAnOnlineDeviceAndAFreeTag) {
  struct Row {
    const char *name;
    int online, state_code;
    bool forced;
    int pending;  // writes already waiting on the channel
    ua::StatusCode status;
    int warnings, errors, forced_lines;
  };
  const Row rows[] = {
      {"online", 1, 0, false, 0, ua::status::Good, 0, 0, 0},
      {"stale", 1, 1, false, 0, ua::status::Good, 0, 0, 0},
      {"offline", 0, 0, false, 0, ua::status::Bad, 0, 0, 0},
      {"forced", 1, 0, true, 0, ua::status::Bad, 0, 0, 1},
      {"1024 waiting", 1, 0, false, 1024, ua::status::Good, 0, 0, 0},
      {"1025 waiting", 1, 0, false, 1025, ua::status::Bad, 2, 1, 0},
  };
  auto c = s.client();
  ASSERT_TRUE(c);
  tag_t *p = tag("P"), *other = tag("F");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    reset(p);
    p->state_code = r.state_code;
    p->force_set_cache.valid = r.forced;
    s.set_online(no, r.online);
    for (int i = 0; i < r.pending; ++i) awake_dev_sync(other);
    vb::event_log_reset_for_test();
    g_opt_entries.clear();
    s.site.cap.clear();

    EXPECT_EQ(c->write_value(id("P"), ua::Variant::scalar<int32_t>(5)), r.status);
    const bool taken = r.status == ua::status::Good;
    auto queued = drain();
    std::size_t mine = 0;
    for (const auto &e : queued) mine += e->pw_tag == p;
    EXPECT_EQ(mine, taken ? 1u : 0u);
    EXPECT_EQ(p->write_cache.to_int(), taken ? 5 : 0);
    EXPECT_EQ(events().size(), taken ? 1u : 0u);
    EXPECT_EQ(g_opt_entries.size(), taken ? 1u : 0u);
    EXPECT_EQ(program_lines(s.site.cap, LOG_WARNING, "warning:[Power set] list have to many message write wait next write!!"),
              r.warnings);
    EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "error:[Power set] list have to many message write error!!"),
              r.errors);
    EXPECT_EQ(program_lines(s.site.cap, LOG_WARNING, "tag Power set have force set!"), r.forced_lines);
  }
}

TEST_F(TagBridge, AnAcceptedWriteIsRecordedInTheEventAndOperationLogs) {
  struct Row {
    const char *tag;
    ua::Variant value;
    const char *text;
    const char *disp;
  };
  const Row rows[] = {
      {"P", ua::Variant::scalar<int32_t>(5), "5", "Power set"},
      {"F", ua::Variant::scalar<double>(1.5), "1.500000", "Factor set"},
  };
  auto c = s.client();
  ASSERT_TRUE(c);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.tag);
    vb::event_log_reset_for_test();
    g_opt_entries.clear();
    ASSERT_EQ(c->write_value(id(r.tag), r.value), ua::status::Good);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, LOG_CODE_OPC_CLIENT_WTIRE);
    EXPECT_EQ(ev[0].source, no);
    EXPECT_EQ(ev[0].value, 1);
    EXPECT_EQ(ev[0].text, std::string(":") + r.tag + "/" + r.text);
    ASSERT_EQ(g_opt_entries.size(), 1u);
    EXPECT_EQ(g_opt_entries[0], (OptEntry{"admin", no, "Set", r.disp, r.text}));
    auto queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->pw_tag, tag(r.tag));
    EXPECT_EQ(queued[0]->w_tag.write_cache.get().to_int, tag(r.tag)->write_cache.get().to_int);
  }
  EXPECT_EQ(tag("P")->write_cache.to_int(), 5);
  EXPECT_EQ(tag("F")->write_cache.to_float(), 1.5);
  // A value of another type than the variable's is refused by the server.
  EXPECT_EQ(c->write_value(id("P"), ua::Variant::scalar<double>(5)), ua::status::BadTypeMismatch);
  EXPECT_TRUE(drain().empty());
}

TEST_F(TagBridge, WhoTheOperationLogNamesAndWhenASlaveKeepsNoEntry) {
  struct Row {
    std::string user;
    int is_slave;
    int entries;
    std::string who;
  };
  const Row rows[] = {
      {"host", 1, 0, ""},                         // the master writing into its slave
      {"admin", 1, 1, "admin"},
      {"host", 0, 1, "host"},
      {"", 0, 1, "unknown"},                      // anonymous
      {std::string(127, 'u'), 0, 1, std::string(127, 'u')},
      {std::string(128, 'u'), 0, 1, "unknown"},
  };
  cabinet_info_tm *cab = get_cabinet_info();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.user.size() > 10 ? std::to_string(r.user.size()) + " bytes" : r.user);
    cab->is_slave = r.is_slave;
    auto c = s.client(r.user);
    ASSERT_TRUE(c);
    vb::event_log_reset_for_test();
    g_opt_entries.clear();
    ASSERT_EQ(c->write_value(id("P"), ua::Variant::scalar<int32_t>(3)), ua::status::Good);
    EXPECT_EQ(events().size(), 1u);  // kept in every case
    ASSERT_EQ(g_opt_entries.size(), static_cast<std::size_t>(r.entries));
    if (r.entries == 1) {
      EXPECT_EQ(g_opt_entries[0].who, r.who);
    }
    drain();
  }
}

TEST_F(TagBridge, TheServersOwnSessionGetsNoValueAndChangesNothing) {
  ua::Server &srv = *s.param.ua_server;
  tag_t *p = tag("P");
  p->read_cache.set_int(9);
  s.site.cap.clear();
  int v = -5;
  EXPECT_EQ(get_a_value_int(&srv, id("P"), &v), -1);
  EXPECT_EQ(v, -5);
  EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "get_a_value_int type err"), 1);
  float f = -5;
  EXPECT_EQ(get_a_value_float(&srv, id("F"), &f), -1);
  EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "get_a_value_float type err"), 1);
  ua::DataValue dv;
  dv.value = ua::Variant::scalar<int32_t>(4);
  EXPECT_EQ(srv.write(id("P"), dv), ua::status::Good);
  set_int_to_node(&srv, id("P"), 4, 0);
  EXPECT_EQ(p->write_cache.to_int(), 0);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(g_opt_entries.empty());
}

TEST_F(TagBridge, ValueWritersAndReadersOfPlainVariables) {
  ua::Server &srv = *s.param.ua_server;
  auto plain = [&](const char *name, uint32_t type, ua::Variant v) {
    ua::Server::VariableSpec spec;
    spec.id = ns1(name);
    spec.browse_name = {1, name};
    spec.data_type = ua::ns0_id(type);
    spec.value = std::move(v);
    EXPECT_EQ(srv.add_variable(spec, ua::ns0_id(ua::ns0::ObjectsFolder), ua::ns0_id(ua::ns0::Organizes)),
              ua::status::Good);
  };
  plain("Plain.Int", ua::ns0::Int32, ua::Variant::scalar<int32_t>(0));
  plain("Plain.Double", ua::ns0::Double, ua::Variant::scalar<double>(0));
  plain("Plain.Text", ua::ns0::String, ua::Variant::scalar<std::string>(""));
  auto c = s.client();
  ASSERT_TRUE(c);

  struct Row {
    int state_code;
    ua::StatusCode status;
  };
  for (const Row &r : {Row{0, ua::status::Good}, Row{3, ua::status::Bad}}) {
    SCOPED_TRACE(r.state_code);
    set_int_to_node(&srv, ns1("Plain.Int"), -42, r.state_code);
    set_double_to_node(&s.param, ns1("Plain.Double"), r.state_code, 2.75);
    const ua::DataValue i = read_attr(*c, ns1("Plain.Int"));
    EXPECT_EQ(status_of(i), r.status);
    EXPECT_EQ(scalar_of<int32_t>(i), -42);
    const ua::DataValue d = read_attr(*c, ns1("Plain.Double"));
    EXPECT_EQ(status_of(d), r.status);
    EXPECT_EQ(scalar_of<double>(d), 2.75);
    int iv = 0;
    float fv = 0;
    EXPECT_EQ(get_a_value_int(&srv, ns1("Plain.Int"), &iv), 0);
    EXPECT_EQ(iv, -42);
    EXPECT_EQ(get_a_value_float(&srv, ns1("Plain.Double"), &fv), 0);
    EXPECT_EQ(fv, 2.75f);
  }
  set_char_to_node(&srv, ns1("Plain.Text"), "abc");
  const ua::DataValue t = read_attr(*c, ns1("Plain.Text"));
  EXPECT_EQ(scalar_of<std::string>(t), "abc");
  EXPECT_EQ(status_of(t), ua::status::Good);

  s.site.cap.clear();
  int iv = 0;
  float fv = 0;
  EXPECT_EQ(get_a_value_int(&srv, ns1("Plain.Missing"), &iv), -1);
  EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "get_a_value_int err code:"), 1);
  EXPECT_EQ(get_a_value_float(&srv, ns1("Plain.Int"), &fv), -1);  // not a Double
  EXPECT_EQ(program_lines(s.site.cap, LOG_ERR, "get_a_value_float type err"), 1);
  // Without a server nothing happens.
  set_double_to_node(nullptr, ns1("Plain.Double"), 0, 1);
  set_int_to_node(nullptr, ns1("Plain.Int"), 1, 0);
  set_char_to_node(nullptr, ns1("Plain.Text"), "x");
  EXPECT_EQ(get_a_value_int(nullptr, ns1("Plain.Int"), &iv), -1);
}

// A value writer on another thread (as the status updater runs) while a
// client reads the same variable: every read sees one whole value written,
// and the last write stays. Under ThreadSanitizer this is the check that
// the writer and the server loop share the server only under its lock.
TEST_F(TagBridge, AValueWriterOnAnotherThreadRacesNoClientRead) {
  ua::Server &srv = *s.param.ua_server;
  ua::Server::VariableSpec spec;
  spec.id = ns1("Plain.Racing");
  spec.browse_name = {1, "Plain.Racing"};
  spec.data_type = ua::ns0_id(ua::ns0::Double);
  spec.value = ua::Variant::scalar<double>(0);
  ASSERT_EQ(srv.add_variable(spec, ua::ns0_id(ua::ns0::ObjectsFolder), ua::ns0_id(ua::ns0::Organizes)),
            ua::status::Good);
  auto c = s.client();
  ASSERT_TRUE(c);
  constexpr int kWrites = 2000;
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) set_double_to_node(&s.param, ns1("Plain.Racing"), 0, i);
  });
  double last = 0;
  for (int n = 0; n < 200; ++n) {
    const ua::DataValue d = read_attr(*c, ns1("Plain.Racing"));
    ASSERT_EQ(status_of(d), ua::status::Good) << n;
    const double v = scalar_of<double>(d);
    EXPECT_GE(v, last) << "a read went back in time";
    EXPECT_LE(v, kWrites);
    EXPECT_EQ(v, static_cast<int>(v)) << "a value no writer wrote";
    last = v;
  }
  writer.join();
  EXPECT_EQ(scalar_of<double>(read_attr(*c, ns1("Plain.Racing"))), kWrites);
}
