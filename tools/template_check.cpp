// Parses a device template for one device, as the controller does at
// start-up, and prints the parsed record as JSON. Exit status: 0 parsed,
// 1 refused (the reasons are on standard error), 2 wrong usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/codec.h"
#include "fieldbus/fieldbus.h"
#include "group/group.h"
#include "meter/modbus_channel.h"
#include "platform/log.h"
#include "tagdb/tagdb.h"
#include "tagdb/template.h"
#include "tagdb/template_dump.h"

namespace {

// The caller picks the stream: requested help goes to stdout, while a usage error goes to stderr
// and leaves stdout free for the JSON.
void usage(FILE *out) {
  std::fprintf(out,
               "Usage: vb_template_check [-n DEV_NO] [-b BASE_ADDR] [-a ADDR] [-v] PROTOCOL TEMPLATE\n"
               "  PROTOCOL   the device's protocol as the device configuration names it\n"
               "             (modbus_tcp, modbus_rtu, dlt645_2007, dlt698, can_raw, ydt1363_2014, ...)\n"
               "  TEMPLATE   the template file (JSON)\n"
               "  -n DEV_NO  device number (default DEV)\n"
               "  -b BASE    base address added to Modbus addresses (default 0)\n"
               "  -a ADDR    device address, the value of \"$ADR\" in YD/T 1363 poll entries (default 1)\n"
               "  -v         print the debug lines of the parse as well\n");
}

}  // namespace

int main(int argc, char **argv) {
  const char *no = "DEV";
  int base = 0;
  uint32_t addr = 1;
  bool verbose = false;
  int c;
  while ((c = getopt(argc, argv, "n:b:a:vh")) != -1) {
    switch (c) {
      case 'n': no = optarg; break;
      case 'b': {
        char *end = nullptr;
        // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "-5" gives
        // -5.
        const long v = std::strtol(optarg, &end, 0);
        // An argument without digits leaves end at optarg, and trailing text such as "12x" leaves
        // it short of the terminator. Values too large for long are clamped by strtol and so fail
        // the range test, which also keeps the cast to int lossless.
        if (end == optarg || *end != '\0' || v < -65536 || v > 65536) {
          std::fprintf(stderr, "vb_template_check: bad base address: %s\n", optarg);
          return 2;
        }
        base = static_cast<int>(v);
        break;
      }
      case 'a': addr = analysis_addr(optarg); break;
      case 'v': verbose = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  // getopt leaves optind at the first operand, so exactly PROTOCOL and TEMPLATE must remain.
  if (argc - optind != 2) {
    usage(stderr);
    return 2;
  }
  const char *proto_name = argv[optind];
  const char *file = argv[optind + 1];
  const protocol_type_t proto = get_protocal_type(proto_name);
  // PROTOCOL_TYPE_NONE alone does not prove a bad name, because "none" is itself accepted; the
  // string comparison tells the two apart.
  if (proto == PROTOCOL_TYPE_NONE && std::strcmp(proto_name, "none") != 0) {
    std::fprintf(stderr, "vb_template_check: unknown protocol: %s\n", proto_name);
    return 2;
  }

  vb::log_open("vb_template_check", true);
  g_proto_log_level = verbose ? LOG_DEBUG : LOG_WARNING;
  meter_register_channel_functions();
  fieldbus_register_channel_functions();
  group_register_channel_functions();
  vantor_bridge_t *var = vb::tagdb::make_root();
  device_t dev;
  // A device number longer than the field is cut to fit and stays terminated.
  std::snprintf(dev.no, sizeof dev.no, "%s", no);
  dev.proto_type = proto;
  dev.base_addr = base;
  // Borrows the local addr, which must stay alive as long as dev is used; it is set for every
  // protocol, with 1 when -a is absent.
  dev.proto_ptr = &addr;

  template_t *t = nullptr;
  if (parse_template_cfg(var, &dev, proto, file, &t) != 0) return 1;
  vb::JsonPtr out = template_to_json(t, proto);
  vb::JsonText text(cJSON_Print(out.get()));
  // cJSON_Print returns null when it cannot allocate, and a null must not reach %s.
  std::printf("%s\n", text ? text.get() : "{}");
  free_template(t);
  return 0;
}
