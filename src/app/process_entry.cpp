#include "app/process_entry.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/main_loop.h"
#include "app/startup.h"
#include "common/json.h"
#include "ems/ems_points.h"
#include "logs/business_log.h"
#include "logs/event_log.h"
#include "platform/cmd_client.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/shutdown.h"
#include "platform/utils.h"
#include "platform/worker.h"
#include "records/records.h"
#include "records/tsdb/tsdb.h"
#include "settings/cabinet.h"
#include "settings/language.h"
#include "settings/usercfg.h"
#include "strategy/self_diagnosis.h"
#include "tagdb/ui_tags.h"

namespace {

constexpr const char *kNorthCfg = "/app/config/north/mqtt_north_cfg.json";
constexpr const char *kNorthCfgCopy = "/app/config/north/mqtt_north_cfg_copy.json";
constexpr const char *kHistoryDb = "/app/database/opc-history.db";

vb::NamedWorker &signal_worker() {
  static vb::NamedWorker w;
  return w;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Copies text into a fixed field, cut to fit.
template <std::size_t N>
void copy_field(char (&dst)[N], const std::string &text) {
  std::snprintf(dst, N, "%s", text.c_str());
}

std::string first_line_of(const char *path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

}  // namespace

// ---- signals -----------------------------------------------------------------------------------

void sig_init(void) {
  if (signal_worker().running()) return;
  // Blocked here, before any other thread exists, so every thread inherits
  // the mask and only the signal thread takes them.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_worker().start("sig_wait", [](std::stop_token stop) {
    const sigset_t waited = stop_signals();
    const timespec slice{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int signo = sigtimedwait(&waited, nullptr, &slice);
      if (signo > 0) sig_handler(signo);
    }
  });
}

void sig_handler(int signo) {
  EMS_LOG(LOG_NOTICE, "========================================================= sig:%d", signo);
  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  var->rx_sig = 1;
  vb::request_shutdown();
  if (!var->enable_ems) {
    // A plain gateway has nothing to save: it ends at once.
    std::fflush(nullptr);
    _exit(0);
  }
}

void sig_stop(void) { signal_worker().stop(); }

// ---- command line ------------------------------------------------------------------------------

void print_help(void) {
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

void print_version(void) {
  std::printf("ver: %s\n", VB_BUILD_LABEL);
  std::printf("major version: %s, build at %s %s\n", VB_VERSION, VB_BUILD_DATE, VB_BUILD_TIME);
}

void parse_mqtt_argument(const char *arg, north_mqtt_param *out) {
  *out = north_mqtt_param{};
  const std::string text = arg != nullptr ? arg : "";
  std::string parts[4];
  std::size_t start = 0;
  for (int i = 0; i < 4 && start <= text.size(); ++i) {
    const std::size_t colon = i < 3 ? text.find(':', start) : std::string::npos;
    parts[i] = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  copy_field(out->addr, parts[0]);
  out->port = std::atoi(parts[1].c_str());
  copy_field(out->user, parts[2]);
  std::string pass = parts[3];
  if (pass.empty()) {
    // Kept off the command line: a file wins over the environment.
    if (const char *file = std::getenv("VANTOR_MQTT_PASS_FILE"); file != nullptr && *file != '\0')
      pass = first_line_of(file);
    else if (const char *env = std::getenv("VANTOR_MQTT_PASS"); env != nullptr)
      pass = env;
  }
  copy_field(out->pass, pass);
}

int parse_command_line(pcs_ctrl_var_t *var, int argc, char **argv, cli_options *opts) {
  *opts = cli_options{};
  optind = 0;  // a fresh scan (the parser may run more than once in a process)
  int opt;
  while ((opt = getopt(argc, argv, kOptionString)) != -1) {
    switch (opt) {
      case 'n':
        copy_field(var->net_node, optarg);
        var->param.ua_base_data.someExInfo[3] = var->net_node;
        break;
      case 'm':
        var->north_mqtt_enable = true;
        parse_mqtt_argument(optarg, &var->mqttparam);
        // The password is never printed.
        std::printf("north mqtt addr:%s port:%d user:%s\n", var->mqttparam.addr, var->mqttparam.port,
                    var->mqttparam.user);
        break;
      case 'v': opts->version = true; break;
      case 't': {
        const char *board = get_board_name();
        std::printf("board_name:%s", board != nullptr ? board : "");
        std::fflush(stdout);
        return 0;
      }
      case 'c': opts->console = true; break;
      case 'g': break;
      case 'u': var->param.ua_base_data.en_encryption = false; break;
      case 'e': var->enable_ems = true; break;
      case 'p': var->param.ua_base_data.data_persistence = true; break;
      case 'd': opts->delete_history = true; break;
      case 'l': opts->ems_level = std::atoi(optarg); break;
      case 'L': opts->proto_level = std::atoi(optarg); break;
      default:
        print_help();
        std::fflush(stdout);
        return 0;
    }
  }
  if (var->net_node[0] == '\0') {
    copy_field(var->net_node, "eth0");
    var->param.ua_base_data.someExInfo[3] = var->net_node;
  }
  return -1;
}

// ---- files -------------------------------------------------------------------------------------

int check_and_handle_mqtt_config(void) {
  const std::string cfg = vb_path(kNorthCfg);
  const std::string copy = vb_path(kNorthCfgCopy);
  std::unique_ptr<char, decltype(&std::free)> text(read_file_data(cfg.c_str()), std::free);
  if (!text) {
    EMS_LOG(LOG_ERR, "读取文件失败: %s", cfg.c_str());
    return -1;
  }
  vb::JsonPtr root(cJSON_Parse(text.get()));
  if (!root) EMS_LOG(LOG_ERR, "解析 JSON 文件失败: %s", cfg.c_str());
  const cJSON *standard = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "standard") : nullptr;
  if (cJSON_IsArray(standard) && cJSON_GetArraySize(standard) > 1) {
    unlink(copy.c_str());
    return 0;
  }
  // The copy replaces a broken file; a missing copy changes nothing.
  rename(copy.c_str(), cfg.c_str());
  return 0;
}

int delete_history(void) {
  const std::string path = vb_path(kHistoryDb);
  if (unlink(path.c_str()) == 0) {
    EMS_LOG(LOG_NOTICE, "remove %s ok", path.c_str());
    return 0;
  }
  EMS_LOG(LOG_ERR, "remove %s error", path.c_str());
  return -1;
}

// ---- the process -------------------------------------------------------------------------------

namespace {

// A component's request to end the process stops the main loop as a
// signal does.
void stop_on_exit_request() { get_pcs_ctrl_var()->rx_sig = 1; }

// The status the process ends with: a component's request, else status.
int exit_status(int status) {
  const std::optional<int> requested = vb::requested_exit_status();
  if (!requested) return status;
  EMS_LOG(LOG_WARNING, "========================================================= exit(%d) requested", *requested);
  return *requested;
}

}  // namespace

int process_main(int argc, char **argv) {
  vb::set_exit_hook(stop_on_exit_request);
  sig_init();
  brelox_loglevel_set(7, 0);
  check_and_handle_mqtt_config();
  log_module_server_init();
  if (abnormal_log_init() != 0) EMS_LOG(LOG_ERR, "abnormal_log_init failed");
  load_cabinet_info_cfg(get_cabinet_info());
  set_point_desc();
  ems_register_table_translators();
  self_diagnosis_register_table_translators();
  init_multilanguage();
  server_add_new_log(LOG_CODE_EMS_START, "EMS", LOG_MODE_TRIG, 1, nullptr);

  pcs_ctrl_var_t *var = get_pcs_ctrl_var();
  pcs_ctrl_var_set_defaults(var);
  load_sys_cfg();
  vb::tsdb::set_directory(vb_path(var->param.tsdb_dir));
  var->param.ua_base_data.someExInfo[0] = get_cabinet_info();
  get_board_sn(var->sn_str);
  static char sn_copy[sizeof(var->sn_str)];
  std::memcpy(sn_copy, var->sn_str, sizeof(sn_copy));
  var->param.ua_base_data.someExInfo[4] = sn_copy;
  std::printf("g_usercfg_variant.cab_power:%d\n", static_cast<int>(g_usercfg_variant.cab_power));

  cli_options opts;
  if (const int status = parse_command_line(var, argc, argv, &opts); status >= 0) return status;
  if (opts.console) std::printf("set log out to the console\n");
  vb::log_open(argv[0], opts.console);
  if (opts.proto_level >= 0 && opts.proto_level <= 7) {
    g_proto_log_level = opts.proto_level;
    std::printf("set log level:%d\n", opts.proto_level);
  }
  if (opts.ems_level >= 0 && opts.ems_level <= 7) {
    g_ems_log_level = opts.ems_level;
    std::printf("set log level:%d\n", opts.ems_level);
  }
  if (opts.version) {
    print_version();
    return 0;
  }
  if (opts.delete_history) delete_history();
  std::fflush(stdout);

  cmd_client_init("cmdclient");
  const char *name = argc > 0 ? argv[0] : "vantor_bridge";
  if (var->rx_sig != 0) return exit_status(ems_stop(var, ems_exit_pass(var)));
  EMS_LOG(LOG_NOTICE, "%s starting !!!", name);
  ui_tag_cfg_init();
  const int init = ems_init(var);
  if (init != 0) return exit_status(ems_stop(var, init));
  return exit_status(ems_stop(var, ems_loop(var)));
}
