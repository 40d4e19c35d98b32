// The value-kind and value-type words of the DL/T 645, UPS and BMS
// binary-flow templates.
#include <cstring>

#include "platform/log.h"
#include "tagdb/proto_bmser.h"
#include "tagdb/proto_dlt645.h"
#include "tagdb/proto_ups.h"

namespace {

// A null first argument matches nothing, so a missing template word falls through to the callers'
// fallback value. The second argument must not be null.
bool same(const char *a, const char *b) { return a != nullptr && std::strcmp(a, b) == 0; }

}  // namespace

dlt645_ext_t dlt645_get_ext_type_by_string(const char *str) {
  if (same(str, "unsigned")) return DLT645_EXT_UNSIGNED;
  if (same(str, "signed")) return DLT645_EXT_SIGNED;
  PROTO_LOG(LOG_WARNING, "dlt645 get extract type error, %s!!!", str ? str : "(null)");
  return DLT645_EXT_MAX;
}

ups_data_t analysis_ups_type(const char *t) {
  if (same(t, "num")) return UPS_DATA_FLOAT;
  if (same(t, "bits")) return UPS_DATA_BIT;
  return UPS_DATA_MAX;
}

bmser_data_t bmser_protocol_to_type(const char *str) {
  // The index found is the enum value returned, so the words must keep the order of bmser_data_t:
  // "U32" stands at 2 and gives value 2.
  static const char *const names[BMSER_DATA_MAX] = {"U16", "S16", "U32", "S32", "FLOAT", "BIT16"};
  for (int i = 0; i < BMSER_DATA_MAX; ++i)
    if (same(str, names[i])) return static_cast<bmser_data_t>(i);
  return BMSER_DATA_MAX;
}
