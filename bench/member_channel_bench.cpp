// A group master's member channel (the "opcua" family) against a member on
// loopback: the node-opcua fake agent (tests/peers/ua_fake_agent.js) with a
// member device of 8,000 tags beside a PCS with a set-point, the channel
// built from a device configuration and run on its thread as the start-up
// runs it:
// - set-up: the time from the channel's start until the last of the 8,000
//   tags holds the agent's value, and the requests the agent served for it
//   (CreateMonitoredItems, Read);
// - writes: the time from a write of the PCS's set-point through the tag
//   interface (as the master's power sharing writes it) until the agent
//   has taken it, median and 95th percentile of N writes one after the
//   other.
// Left out: the daemon's other threads (the set-up competes with nothing),
// security (None; the agent is node-opcua, whose own speed is part of
// every figure), and a real network.
//
//   member_channel_bench [--writes N]
//
// N (default 100). Exit 1 on an error (the agent, the set-up or a write).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "opcua_bench_util.h"
#include "group/group.h"
#include "settings/lc_list.h"
#include "settings/ua_accounts.h"
#include "tagdb/dev_lookup.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/tag_interface.h"
#include "tagdb/tagdb.h"

namespace {

using vb_bench::Clock;
constexpr int kTags = 8000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string points(const std::string &prefix, int from, int to, const char *type) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (!out.empty()) out += ",";
    out += R"({"tag":")" + prefix + std::to_string(i) + R"(","name":"p","type":")" + type +
           R"(","property":"realdata","scale":1,"prot":""})";
  }
  return out;
}

std::string point(const char *name) {
  return std::string(R"({"tag":")") + name + R"(","name":"p","type":"float","property":"realdata","scale":1,"prot":""})";
}

std::string tmpl(const std::string &reads, const std::string &writes) {
  return R"({"info":{"protocol":["opcua"],"vendor":"Vantor","model":"B","type":"X"},"read_reg":[)" + reads +
         R"(],"write_reg":[)" + writes + "]}";
}

int run(int writes) {
  vb_bench::ScratchDir root("member-channel-bench");
  setenv("VANTOR_ROOT", root.path.c_str(), 1);
  std::filesystem::create_directories(root.path + "/app/template");
  std::filesystem::create_directories(root.path + "/app/config");
  // The member's own device, a PCS with its set-point, and a device of
  // 8,000 tags (a list holds at most 4,096: half read-only, half read-write).
  vb_bench::write_text(root.path + "/app/template/lc.json", tmpl(point("Soc"), ""));
  vb_bench::write_text(root.path + "/app/template/pcs.json", tmpl(point("P"), point("SetP")));
  vb_bench::write_text(root.path + "/app/template/bulk.json",
                       tmpl(points("T", 0, kTags / 2, "int"), points("T", kTags / 2, kTags, "int")));
  std::string variables = R"({"name":"LC.Soc","type":"Double","value":50},{"name":"LC.Online","type":"Int32","value":1},)"
                          R"({"name":"PCS1.P","type":"Double","value":1},{"name":"PCS1.SetP","type":"Double","value":0},)"
                          R"({"name":"PCS1.Online","type":"Int32","value":1},{"name":"BULK.Online","type":"Int32","value":1},)"
                          R"({"name":"LC.ChannelLock","type":"Int32","value":0},)"
                          R"({"name":"PCS1.ChannelLock","type":"Int32","value":0},)"
                          R"({"name":"BULK.ChannelLock","type":"Int32","value":0})";
  const std::string spec = std::string(R"({"users":{"host":")") + vb::settings::ua_peer_password() +
                           R"("},"variables":[)" + variables + R"(],"bulk":[{"prefix":"BULK","count":)" +
                           std::to_string(kTags) + R"(,"type":"Int32"}]})";
  vb_bench::write_text(root.path + "/agent.json", spec);

  vb_bench::Child agent({"/usr/bin/node", std::string(VB_SOURCE_DIR) + "/tests/peers/ua_fake_agent.js", "--spec",
                         root.path + "/agent.json"},
                        -1);
  std::string line;
  do line = agent.read_line(vb_bench::after(60), "the fake agent"); while (line.rfind("LISTENING ", 0) != 0);
  const std::string channel = "127.0.0.1:" + line.substr(10);

  lc_it m{};
  std::snprintf(m.no, sizeof m.no, "LC3");
  std::snprintf(m.name, sizeof m.name, "LC3");
  std::snprintf(m.ipaddr, sizeof m.ipaddr, "127.0.0.1");
  m.type = eLC_TYPE_LC;
  vb::lc_list_publish({m});
  group_register_channel_functions();
  auto dev = [&](const char *cls, const char *no, const char *user_def, const char *t) {
    return std::string(R"({"type":")") + cls + R"(","devs":[{"no":")" + no + R"(","name":")" + no +
           R"(","type":")" + cls + R"(","channel":")" + channel + R"(","protocol":"opcua","user_def":")" + user_def +
           R"(","template":")" + t + R"("}]})";
  };
  const std::string cfg = R"({"dev_class":[)" + dev("LC", "LC3", "is_lc=1;", "lc.json") + "," +
                          dev("PCS", "LC3.PCS1", "is_lc_dev=1;", "pcs.json") + "," +
                          dev("BULK", "LC3.BULK", "is_lc_dev=1;", "bulk.json") + "]}";
  vantor_bridge_t *var = vb::tagdb::make_root();
  if (load_device_cfg(var, cfg.c_str(), 0) < 0) throw std::runtime_error("the device configuration did not load");
  channel_t *chan = nullptr;
  device_t *d = nullptr;
  if (find_dev_channel_pr_by_dev_no(var, "LC3", &chan, &d) != 0) throw std::runtime_error("no member channel");

  // ---- set-up ----
  const std::string last = "LC3.BULK.T" + std::to_string(kTags - 1);
  tag_t *last_tag = find_tag_by_name(var, last.c_str());
  if (last_tag == nullptr) throw std::runtime_error("no tag " + last);
  const auto t0 = Clock::now();
  if (vb::tagdb::start_channel_thread(chan) != 0) throw std::runtime_error("the channel thread did not start");
  while (last_tag->read_cache.to_int() != kTags - 1) {
    if (ms_since(t0) > 120000) throw std::runtime_error("the 8,000 tags were not mirrored within 120 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double setup_ms = ms_since(t0);
  agent.write_line("counts");
  do line = agent.read_line(vb_bench::after(10), "the fake agent"); while (line.rfind("COUNTS ", 0) != 0);
  std::printf("member channel set-up, %d tags on one member device: %.0f ms until the last holds its value\n",
              kTags, setup_ms);
  std::printf("  requests the agent served meanwhile: %s\n", line.substr(7).c_str());

  // ---- writes ----
  std::vector<double> lat;
  for (int i = 0; i < writes; ++i) {
    const double v = 1000 + i + 0.5;
    tag_value_t tv{};
    tv.type = 1;
    tv.value.to_float = v;
    char want[64];
    std::snprintf(want, sizeof want, "WRITE PCS1.SetP %g", v);
    const auto w0 = Clock::now();
    if (write_data_to_tag_by_name(var, "LC3.PCS1.SetP", &tv) != 0) throw std::runtime_error("the write was not queued");
    for (;;) {
      line = agent.read_line(vb_bench::after(10), "the fake agent");
      if (line == want) break;
    }
    lat.push_back(ms_since(w0));
  }
  std::sort(lat.begin(), lat.end());
  std::printf("member tag write to the agent's change: median %.1f ms, 95th percentile %.1f ms (%d writes)\n",
              lat[lat.size() / 2], lat[std::min(lat.size() - 1, lat.size() * 95 / 100)], writes);
  vb::tagdb::stop_channel_thread(chan);
  agent.stop(SIGTERM);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int writes = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--writes" && i + 1 < argc) {
      writes = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: member_channel_bench [--writes N]\n");
      return 2;
    }
  }
  if (writes < 1) writes = 1;
  try {
    return run(writes);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "member_channel_bench: %s\n", e.what());
    return 1;
  }
}
