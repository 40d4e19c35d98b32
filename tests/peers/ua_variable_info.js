#!/usr/bin/env node
// node-opcua client that describes single variables of the daemon's
// address space, found by browsing: for each key it browses the folder
// FOLDER (ns=1;s=<FOLDER>) for a forward reference to ns=1;s=<key>, then
// reads the variable and, when its data type is an enumeration of
// namespace 1, that type's "EnumValues".
//
//   node ua_variable_info.js --url opc.tcp://127.0.0.1:P [--user U --password P]
//        --folder FOLDER --keys K1,K2
//
// stdout, one line per key:
//   <key> listed=<yes|no> <status> <value> type=<data type node id> access=<access level> enum=<rows>
// where rows are "<value>:<text>" joined by ";" ("-" when the data type has
// no EnumValues). A key the folder does not list still gets its reads.
// Exit status: 0 done, 2 usage, connection or script failure (reason on
// stderr). Security None only.
"use strict";

const { AttributeIds, BrowseDirection, resolveNodeId } = require("node-opcua");

const sameId = (a, b) => resolveNodeId(a.toString()).toString() === resolveNodeId(b.toString()).toString();

async function forward(session, nodeId) {
  const r = await session.browse({
    nodeId,
    referenceTypeId: null,
    browseDirection: BrowseDirection.Forward,
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63
  });
  return r.references || [];
}

async function enumRows(session, dataType) {
  if (dataType.namespace !== 1) return "-";
  const prop = (await forward(session, dataType)).find((r) => sameId(r.referenceTypeId, "i=46"));
  if (!prop || prop.browseName.name !== "EnumValues") return "-";
  const rows = (await session.read({ nodeId: prop.nodeId, attributeId: AttributeIds.Value })).value.value;
  if (!Array.isArray(rows)) return "-";
  return rows.map((r) => `${Number(r.value[1] !== undefined ? r.value[1] : r.value)}:${r.displayName.text}`).join(";");
}

require("./ua_peer_common.js").runSession(
  "ua_variable_info",
  "--url opc.tcp://127.0.0.1:P [--user U --password P] --folder FOLDER --keys K1,K2",
  (args) => Boolean(args.folder && args.keys),
  async (session, args, out) => {
    const listed = await forward(session, `ns=1;s=${args.folder}`);
    for (const key of args.keys.split(",").filter(Boolean)) {
      const id = `ns=1;s=${key}`;
      const inFolder = listed.some((r) => r.isForward && sameId(r.nodeId, id));
      const [value, type, access] = await session.read([
        { nodeId: id, attributeId: AttributeIds.Value },
        { nodeId: id, attributeId: AttributeIds.DataType },
        { nodeId: id, attributeId: AttributeIds.AccessLevel }
      ]);
      const v = value.value ? value.value.value : null;
      const dt = type.value ? type.value.value : null;
      const rows = dt ? await enumRows(session, dt) : "-";
      out(
        `${key} listed=${inFolder ? "yes" : "no"} ${value.statusCode.name.split("#")[0]} ` +
          `${v === null || v === undefined ? "null" : v} type=${dt ? dt.toString() : "-"} ` +
          `access=${access.value ? access.value.value : "-"} enum=${rows}`
      );
    }
    return 0;
  }
);
