// The tariff fixture meter "TOU1" (tests/peers/rate_meter) on a polled
// Modbus RTU channel: pymodbus serial RTU on one end of a socat pair, the
// board's "RS485_9" on the other, the channel thread running.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "meter/modbus_channel.h"
#include "meter/rate.h"
#include "modbus/peer_process.h"
#include "platform/root.h"
#include "support/test_support.h"
#include "tagdb/binding.h"
#include "tagdb/device_config.h"
#include "tagdb/dispatch.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tagdb.h"

namespace vb::test {

inline const std::string kRateFixture = std::string(VB_SOURCE_DIR) + "/tests/peers/rate_meter/";
inline const std::string kRateModbusPeer = std::string(VB_SOURCE_DIR) + "/tests/peers/modbus_peer.py";

// The fixture meter on the board's "RS485_9" ($VANTOR_ROOT/dev/ttytqx9, one
// end of a socat pair; pymodbus serial RTU on the other), its channel
// polling it.
class PolledMeter {
 public:
  PolledMeter()
      : dev_((spit(site.root.path("/dev/.keep"), ""), 0)),
        socat_({"/usr/bin/socat", "pty,raw,echo=0,link=" + site.root.path("/dev/ttytqx9"),
                "pty,raw,echo=0,link=" + site.root.path("/far-end")},
               true) {
    EXPECT_TRUE(eventually([&] {
      return exists(site.root.path("/dev/ttytqx9")) && exists(site.root.path("/far-end"));
    }));
    peer_ = std::make_unique<modbus::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", kRateModbusPeer, "servers", "--serial", site.root.path("/far-end")});
    EXPECT_FALSE(peer_->wait_line("ready ").empty());
    spit(site.root.path("/app/config/port_config.json"),
                   R"({"dev_cfg":{"uart":{"attr":[{"name":"RS485_9","baud":9600,"data_bit":8,"stop_bit":1,"parity":"N"}]}}})");
    spit(site.root.path("/app/config/rate_fig.json"), slurp(kRateFixture + "rate_fig.json"));
    spit(site.root.path("/app/config/device_config.json"), slurp(kRateFixture + "device_config.json"));
    site.write_template("rate_meter.json", slurp(kRateFixture + "rate_meter.json"));
    meter_register_channel_functions();
    load_device_cfg(site.var, vb_path("/app/config/device_config.json").c_str(), 1);
    vantor_bridge_later_handle();
    chan = site.channel("RS485_9");
    EXPECT_NE(chan, nullptr);
    if (chan != nullptr) {
      EXPECT_EQ(vb::tagdb::start_channel_thread(chan), 0);
    }
  }
  ~PolledMeter() {
    if (chan != nullptr) vb::tagdb::stop_channel_thread(chan);
  }
  void stop_peer() { peer_.reset(); }
  int64_t value(const char *key) const { return site.tag(key)->read_cache.to_int(); }
  // The tag is polled again after now.
  bool polled_after(const char *key, int64_t stamp) const {
    return eventually([&] { return site.tag(key)->read_cache_time.load() > stamp; }, std::chrono::seconds(10));
  }

  Site site;
  channel_t *chan = nullptr;

 private:
  int dev_;  // the board's device folder, made before socat links into it
  modbus::PeerProcess socat_;
  std::unique_ptr<modbus::PeerProcess> peer_;
};

}  // namespace vb::test
