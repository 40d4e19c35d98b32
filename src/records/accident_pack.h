// The packing side of the accident recorder: the history read plan and the
// making of one record's package. Used by accident.cpp and the benchmark.
#pragma once

#include <string>

#include "records/accident.h"
#include "records/tsdb/tsdb.h"

namespace vb::records {

// Builds the read plan from root's devices (every channel, every device
// entry a slot; a device's historised read-write, read-only and system tags
// in that order). 0, or -1 without root.
int accident_data_list_init(vantor_bridge_t *root);
void accident_data_list_free(void);

// "<disk>/accident" and the record's package in it.
std::string accident_dir(const std::string &disk);
std::string accident_package_path(const std::string &disk, const Accident_dispose_t &rec);

// Packs rec from the history on history into its package under disk and
// stores the package's MD5 in rec (pack_cnt, PACK_RUN and CLOUD_UP set under
// accident_dispose_rwlock). 0 on success; -1 no disk or no description,
// 1 no package directory, -3 no work directory, -2 tar failed.
int accident_top_pack(Accident_dispose_t *rec, TAOS *history, const std::string &disk);

}  // namespace vb::records
