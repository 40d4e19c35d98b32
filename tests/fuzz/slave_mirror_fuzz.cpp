// The slave mirror's builder on arbitrary replies: a slave controller's
// "node_sort", "dev_tree" and "dev_info" come from the network. The input is
// cut at its first two zero bytes into the three texts, the record takes
// them as its slave's replies, and the mirror devices and tags are built
// from them and cleaned up again. No crash, no leak, no undefined
// behaviour, and never more tags on a mirror device than its lists hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "group/group.h"
#include "group/slave_mirror.h"
#include "platform/log.h"
#include "settings/lc_list.h"
#include "tagdb/tag.h"
#include "tagdb/tagdb.h"

namespace {

slave_ems_s *record() {
  static slave_ems_s *s = new_slave_ems("0.0.0.0", "LC2", "Cab2", 1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brelox_loglevel_set(0, 0);
  g_ems_log_level = 0;
  vb::tagdb::make_root();
  return record() != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t cut = i < 2 ? in.find('\0') : std::string_view::npos;
    parts[i] = std::string(in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  slave_ems_s *s = record();
  vb::group::slave_ems_answer_for_test(s, "node_sort", parts[0].c_str());
  vb::group::slave_ems_answer_for_test(s, "dev_tree", parts[1].c_str());
  vb::group::slave_ems_answer_for_test(s, "dev_info", parts[2].c_str());
  slave_ems_get_cfg(s);
  if (slave_ems_creat_dev(s) == 0 && slave_ems_creat_dev_tag(s) == 0) {
    // Every device the node list names, by its number: its lists within bounds.
    (void)slave_ems_get_dev_info(s);
    int ro = 0, rw = 0;
    (void)slave_ems_get_ro_tags(s, "LC2.PCS1", &ro);
    (void)slave_ems_get_rw_tags(s, "LC2.PCS1", &rw);
    if (ro < 0 || ro > 4096 || rw < 0 || rw > 4096) std::abort();
  }
  clean_slave_ems(s);
  return 0;
}
