#!/usr/bin/env node
// What a server says of itself in its Server object, read with node-opcua:
// the capabilities and operation limits through node-opcua's own helpers
// (readServerCapabilities, which its client uses too), the BuildInfo both
// as its six variables and as the ServerStatus structure, EnabledFlag, and
// the children of the Server object by browse.
//
//   node ua_read_server_info.js --url opc.tcp://127.0.0.1:P [--user U --password P]
//
// Without --user the session is anonymous. Security None only.
//
// stdout, one line per value, "<key> <value>" (the value as JSON):
//   capabilities.<name>   each ServerCapabilities value that read Good
//   limits.<name>         each OperationLimits value that read Good
//   build.<field>         the BuildInfo variables (buildDate as ISO text)
//   status.build.<field>  the same fields from ServerStatus.BuildInfo
//   diagnostics.enabledFlag
//   server.<BrowseName>   ["<node id>", "<type definition>"] per forward
//                         hierarchical reference of the Server object
// then "DONE". Exit 0 once DONE is printed; 2 when the connection, the
// session or a read failed (the reason on stderr).
"use strict";

const {
  AttributeIds,
  BrowseDirection,
  ReferenceTypeIds,
  VariableIds,
  ObjectIds,
  readServerCapabilities
} = require("node-opcua");

const json = (v) =>
  JSON.stringify(v, (_k, x) => (typeof x === "bigint" ? x.toString() : x instanceof Date ? x.toISOString() : x));

const buildFields = ["ProductUri", "ManufacturerName", "ProductName", "SoftwareVersion", "BuildNumber", "BuildDate"];
const lowerFirst = (s) => s[0].toLowerCase() + s.slice(1);

async function report(session, args, out) {
  const caps = await readServerCapabilities(session);
  for (const [key, value] of Object.entries(caps)) {
    if (key === "operationLimits") continue;
    out(`capabilities.${key} ${json(value)}`);
  }
  for (const [key, value] of Object.entries(caps.operationLimits || {})) out(`limits.${key} ${json(value)}`);

  const ids = buildFields.map((f) => VariableIds["Server_ServerStatus_BuildInfo_" + f]);
  ids.push(VariableIds.Server_ServerStatus_BuildInfo, VariableIds.Server_ServerDiagnostics_EnabledFlag);
  const values = await session.read(ids.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
  values.forEach((dv, i) => {
    if (!dv.statusCode.isGood()) throw new Error(`read i=${ids[i]}: ${dv.statusCode.name}`);
  });
  buildFields.forEach((f, i) => out(`build.${lowerFirst(f)} ${json(values[i].value.value)}`));
  const whole = values[buildFields.length].value.value;
  for (const f of buildFields) out(`status.build.${lowerFirst(f)} ${json(whole[lowerFirst(f)])}`);
  out(`diagnostics.enabledFlag ${json(values[buildFields.length + 1].value.value)}`);

  const browsed = await session.browse({
    nodeId: ObjectIds.Server,
    referenceTypeId: ReferenceTypeIds.HierarchicalReferences,
    includeSubtypes: true,
    browseDirection: BrowseDirection.Forward,
    nodeClassMask: 0,
    resultMask: 63
  });
  if (!browsed.statusCode.isGood()) throw new Error(`browse Server: ${browsed.statusCode.name}`);
  for (const r of browsed.references || [])
    out(`server.${r.browseName.name} ${json([r.nodeId.toString(), r.typeDefinition.toString()])}`);
}

require("./ua_peer_common.js").runSession(
  "ua_read_server_info",
  "--url opc.tcp://127.0.0.1:P [--user U --password P]",
  () => true,
  async (session, args, out) => {
    await report(session, args, out);
    out("DONE");
  }
);
