/*
 * Holds the replaceable table of function pointers behind the self-diagnosis: a function-local
 * static, filled with the defaults on first use and handed out by reference, so an entry assigned
 * by one caller is what later callers get.
 */
#include "strategy/diagnosis_seams.h"

#include <atomic>

#include "platform/cmd_client.h"
#include "platform/log.h"

namespace vb::strategy {

namespace {

// exchange returns the earlier value, so one caller logs even when several arrive together.
std::string no_host(std::atomic<bool> &logged, const char *what) {
  if (!logged.exchange(true)) EMS_LOG(LOG_NOTICE, "self diagnosis: no %s host is known yet; it is skipped", what);
  return {};
}

std::string no_relay_host() {
  static std::atomic<bool> logged{false};
  return no_host(logged, "relay server");
}

std::string no_cloud_host() {
  static std::atomic<bool> logged{false};
  return no_host(logged, "cloud server");
}

int real_ping(const char *host, int timeout_s, std::stop_token stop) { return Ping_Test_IP(host, timeout_s, stop); }

}  // namespace

diagnosis_seams_t default_diagnosis_seams() { return {no_relay_host, no_cloud_host, real_ping}; }

diagnosis_seams_t &diagnosis_seams() {
  static diagnosis_seams_t s = default_diagnosis_seams();
  return s;
}

}  // namespace vb::strategy
