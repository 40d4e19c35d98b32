/*
 * Passes each protocol family's descriptor to the tag database in turn, then installs the serial
 * seams, so both are in place when the one start-up call returns.
 */
#include "fieldbus/fieldbus.h"
#include "fieldbus/proto_bmser.h"
#include "fieldbus/proto_can.h"
#include "fieldbus/proto_custom.h"
#include "fieldbus/proto_iec104.h"
#include "fieldbus/proto_ups.h"
#include "fieldbus/proto_ydt1363.h"
#include "fieldbus/serial_handle.h"
#include "tagdb/dispatch.h"

void fieldbus_register_channel_functions(void) {
  for (const protocol_family *f :
       {ups_family(), bmser_family(), can_family(), iec104_family(), custom_family(), ydt1363_family()})
    tagdb_register_protocol_family(f);
  vb::fieldbus::install_serial_seams();
}
