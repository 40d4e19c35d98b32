// The start-up step of the tag history: one super-table per device in
// "opchistory", made when missing; nothing is dropped or changed.
#include <cstdio>

#include "records/records.h"
#include "records/tsdb/tsdb.h"
#include "tagdb/tag.h"

int init_taos_database_tables(vantor_bridge_t *root) {
  TAOS *tp = tdengine_connect(nullptr, 0, nullptr, nullptr, "opchistory");
  if (tp == nullptr) return -1;
  if (root != nullptr)
    for (std::size_t c = 0; c < root->channels.size(); ++c) {
      channel_t *chan = root->channels[c];
      for (std::size_t d = 0; d < chan->devs.size(); ++d) {
        const device_t *dev = chan->devs[d];
        // A failure is written to the standard error stream; the walk goes on.
        tdengine_create_table(tp, vb::tsdb::table_name(dev->no).c_str(), 0);
      }
    }
  tdengine_disconnect(tp);
  return 0;
}
