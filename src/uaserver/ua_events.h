// The server's OPC UA events: one event type of its own, "SimpleEventType",
// and one event instance of it that every firing fills in again and sends
// from the Server object (Time, SourceName, Severity and Message).
//
// Threading. Firings come from the main loop and the EMS control threads
// while "UAServerthread" serves clients. The four field writes and the
// trigger of one firing are one step under the stack server's lock(), so
// two firings at the same time never carry each other's fields.
#pragma once

#include "common/ua_types.h"
#include "opcua/ua_server.h"
#include "uaserver/ua_server.h"
#include "uaserver/uaserver.h"

// Adds the object type eventName below BaseEventType (its id to eventType)
// and one event instance of it below the Server object (its id to outId).
// A failed step is logged and the next one still runs; the status of the
// instance's creation (Good = 0).
vb::ua::StatusCode addBaseEventType(vb::ua::Server *server, const char *eventName, UA_NodeId *eventType,
                                    UA_NodeId *outId);

// Writes Time (now), SourceName, Severity (modulo 65536) and Message
// (locale "zh_CN") on the event instance and fires it from the Server
// object; 0, or -1 when the event could not be fired (logged).
int callTotleEvent(vb::ua::Server *server, UA_NodeId *eventNodeId, const char *source, int Severity,
                   const char *message);

// Fires the server's event instance (the record of get_ua_server_param())
// with these fields; nothing without a server, a logged failed trigger
// before UA_Event_Init.
void callBaseEvent(const char *source, int Severity, const char *message);
