// The daily export of the legacy OPC UA history file
// ("/app/database/opc-history.db", one table per tag) to a compressed CSV
// archive a day on the data disk, with its thread. Start-up does not start
// the thread; export_history_init does.
//
// Every command goes through the command client; the cabinet number, the
// table names and the file names enter it only as quoted arguments, after
// checking their form: a table whose name is not a tag table's (letters,
// digits and "_", at most 95 of them) is left out, logged, as it would
// name a file outside the export; a "/" of the cabinet number becomes "_"
// in the archive's name.
#pragma once

#include "settings/cabinet.h"

// One test of the export on the clock in force: inside 00:00 to 00:10
// (local time) and not yet done today, with the data disk mounted, the
// previous day's rows of every table go to
// "<disk>/history/history-<cabinet>-YYYY-MM-DD.tar.gz" (one CSV a table:
// datatype, result, time in s since 1970, ordered by time), and a disk
// above 90 % loses up to 10 of its oldest archives (the first names of the
// "history" folder).
void check_and_export_history(const cabinet_info_t *cabinet);
// The thread body: every 60 s of the clock, one test; ends at the process
// stop.
void export_history_task(const cabinet_info_t *cabinet);
// Starts export_history_task on the thread "exHistoryTask" (once).
void export_history_init(const cabinet_info_t *cabinet);

namespace vb::ems {

// Stops the thread and clears the done-today flag (tests).
void history_export_reset_for_test();

}  // namespace vb::ems
