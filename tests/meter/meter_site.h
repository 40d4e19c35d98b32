// A scratch site of meter channels for the tests: the board's RS485 ports
// in the port table, meter simulators linked at the ports' paths under the
// root, the channel threads started and stopped, the program log at its
// most verbose (dumped on failure with DUMP set).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "meter/dlt645_channel.h"
#include "meter/modbus_channel.h"
#include "modbus/peer_process.h"
#include "platform/log.h"
#include "settings/cabinet.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_interface.h"

namespace vb::test {

// The pseudo-terminal a simulator's ready line names ("" when none).
inline std::string pty_of(modbus::PeerProcess &sim) {
  const std::string ready = sim.wait_line("ready ");
  const std::size_t at = ready.find("\"pty\": \"");
  return at == std::string::npos ? "" : ready.substr(at + 8, ready.find('"', at + 8) - at - 8);
}

// A device entry of a meter at addr (more: further members, with a leading comma).
inline std::string meter_entry(const std::string &no, const std::string &chan, const std::string &protocol,
                               const std::string &tmpl, const std::string &addr, const std::string &more = "") {
  return dev_entry(no, chan, protocol, tmpl, ",\"addr\":\"" + addr + "\"" + more);
}

// A scratch site of meters on the RK3568 board: its RS485 ports in the port table,
// meters linked to them, the group string set; the channel threads of the
// site stopped at the end.
class MeterSite {
 public:
  explicit MeterSite(const char *group = "G645") {
    saved_level_ = g_proto_log_level;
    g_proto_log_level = LOG_DEBUG;
    saved_group_ = get_cabinet_info()->cnt_id;
    std::snprintf(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, "%s", group);
    std::string ports;
    for (int i = 1; i <= 12; ++i)
      ports += std::string(i > 1 ? "," : "") + "{\"name\":\"RS485_" + std::to_string(i) +
               "\",\"baud\":9600,\"data_bit\":8,\"stop_bit\":1,\"parity\":\"N\"}";
    vb::test::spit(site.root.path("/app/config/port_config.json"),
                   "{\"dev_cfg\":{\"uart\":{\"attr\":[" + ports + "]}}}");
    std::filesystem::create_directories(site.root.path("/dev"));
    meter_register_channel_functions();
  }
  ~MeterSite() {
    if (::testing::Test::HasFailure() && std::getenv("DUMP"))
      for (const vb::LogLine &l : site.cap.lines(vb::LOG_STREAM_PROGRAM)) std::fprintf(stderr, "%s\n", l.text.c_str());
    for (channel_t *c : started_) vb::tagdb::stop_channel_thread(c);
    dlt645_receivers_stop();
    g_proto_log_level = saved_level_;
    std::snprintf(get_cabinet_info()->cnt_id, sizeof get_cabinet_info()->cnt_id, "%s", saved_group_.c_str());
  }
  // The port RS485_<n> reaches the line.
  void link(int n, const std::string &line) {
    const std::string dev = site.root.path("/dev/ttytqx" + std::to_string(n));
    std::filesystem::remove(dev);
    std::filesystem::create_symlink(line, dev);
  }
  void load(const std::vector<std::string> &meters) {
    site.load(vb::test::one_class("METER", meters));
    vantor_bridge_later_handle();
  }
  channel_t *start(const std::string &name) {
    channel_t *c = site.channel(name);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return nullptr;
    EXPECT_EQ(vb::tagdb::start_channel_thread(c), 0);
    started_.push_back(c);
    return c;
  }
  double real(const std::string &key) const {
    const tag_t *t = site.tag(key);
    return t == nullptr ? NAN : t->read_cache.to_float();
  }
  int64_t integer(const std::string &key) const {
    const tag_t *t = site.tag(key);
    return t == nullptr ? INT64_MIN : t->read_cache.to_int();
  }
  bool shows(const std::string &key, double want) const {
    return vb::test::eventually([&] { return std::fabs(real(key) - want) < 1e-6; });
  }
  int write(const std::string &key, int64_t v) {
    tag_value_t tv{};
    tv.value.to_int = v;
    return write_data_to_tag_by_name(site.var, key.c_str(), &tv);
  }
  int program(const std::string &needle) const { return site.program(needle); }
  // Program-log lines with needle between the first and the second line
  // with mark (to the end when there is no second).
  int between(const std::string &mark, const std::string &needle) const {
    int marks = 0, n = 0;
    for (const vb::LogLine &l : site.cap.lines(vb::LOG_STREAM_PROGRAM)) {
      if (l.text.find(mark) != std::string::npos && ++marks == 2) break;
      if (marks == 1 && l.text.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  vb::test::ScopedEnv board{"VANTOR_BOARD_NAME", "TARQVEX_RK3568"};
  Site site;

 private:
  int saved_level_;
  std::string saved_group_;
  std::vector<channel_t *> started_;
};

}  // namespace vb::test
