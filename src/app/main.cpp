// vantor_bridge: the storage controller's daemon.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logs/business_log.h"
#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/utils.h"

namespace {

std::atomic<int> g_rx_sig{0};

void on_signal(int) { g_rx_sig.store(1); }

void print_help() {
  static const char *const text[] = {
      "",
      "--------------------------------------------------------------------------------",
      "Usage: vantor_bridge [OPTIONS]",
      "",
      "-v, --version         show this app version",
      "-m, --mqttclient[url]:[username]:[password]       open north mqtt with url :127.0.0.1:1883:username:password",
      "-n, --network interface[eth0]  interface ip used by opc, default use hostname",
      "-d, --delete          delete opc history data",
      "-e, --ems             enable ems logic",
      "-u, --disable security        disable ua security mbdeTLS",
      "-p, --persistence     rollback data from the last history",
      "-c, --console         default run with deamon witch not log print;if set print to the termal",
      "-g, --group control    default run with one PCS and BMS;if set to support dispatching and writing to mutil PCS",
      "-L, --prolevel [level]    vantor_bridge log level default:4",
      "-l, --emslevel [level]    ems log level default:4",
      "                                0:LOG_EMERG      system is unusable                 ",
      "                                1:LOG_ALERT      action must be taken immediately   ",
      "                                2:LOG_CRIT       critical conditions                ",
      "                                3:LOG_ERR        error conditions                   ",
      "                                4:LOG_WARNING    warning conditions                 ",
      "                                5:LOG_NOTICE     normal, but significant, condition ",
      "                                6:LOG_INFO       informational message              ",
      "                                7:LOG_DEBUG      debug-level message                ",
      "-h, --help            show this help",
      "",
      "--------------------------------------------------------------------------------",
  };
  for (const char *line : text) std::printf("%s\n", line);
}

void print_version() {
  std::printf("ver: %s\n", VB_BUILD_LABEL);
  std::printf("major version: %s, build at %s %s\n", VB_VERSION, VB_BUILD_DATE, VB_BUILD_TIME);
}

}  // namespace

int main(int argc, char **argv) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  brelox_loglevel_set(7, 0);
  log_module_server_init();
  server_add_new_log(LOG_CODE_EMS_START, "EMS", LOG_MODE_TRIG, 1, nullptr);

  bool want_version = false;
  bool console = false;
  int opt;
  while ((opt = getopt(argc, argv, "n:m:vhtcguepdl:L:")) != -1) {
    switch (opt) {
      case 'v': want_version = true; break;
      case 't': std::printf("board_name:%s", get_board_name() ? get_board_name() : ""); return 0;
      case 'c': console = true; break;
      case 'n': case 'm': case 'g': case 'u': case 'e': case 'p': case 'd': case 'l': case 'L': break;
      default: print_help(); return 0;
    }
  }
  vb::log_open(argv[0], console);
  if (want_version) {
    print_version();
    return 0;
  }

  EMS_LOG(LOG_NOTICE, "%s starting !!!", "vantor_bridge");
  while (g_rx_sig.load() == 0) vb::sleep_ms(200);
  EMS_LOG(LOG_WARNING, "接收到终止信号，进程退出!!!");
  business_log(4, START_ID_0008, __LINE__, nullptr, "接收到终止信号，进程退出!!!");
  return 0;
}
