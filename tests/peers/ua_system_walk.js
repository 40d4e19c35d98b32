#!/usr/bin/env node
// node-opcua client of the daemon's "System" object.
//
//   node ua_system_walk.js --url opc.tcp://127.0.0.1:P --user U --password P --mode walk
//     Walks ns=1;s=System depth first along its forward hierarchical
//     references, in the order the server gives them, and prints one line a
//     node:
//       <depth> <reference> <node id> <node class> <browse name> | <display name> | <type definition>
//     followed, for a variable, by "| <data type> | <access level>" and, for
//     a method, by "| in=<names, comma separated> | out=<names>" (from its
//     InputArguments and OutputArguments properties, which are not printed
//     as nodes themselves).
//   node ua_system_walk.js ... --mode read --nodes ID[,ID...]
//     Reads the value of each ns=1;s=<ID> and prints
//       <ID> <status name> <data type name> <value>
//
// Exit status: 0 done, 2 usage, connection or script failure (reason on
// stderr). Security None only.
"use strict";

const common = require("./ua_peer_common.js");
const { AttributeIds, BrowseDirection, NodeClass, resolveNodeId, DataType } = require("node-opcua");

const HIERARCHICAL = "ns=0;i=33";

function nodeIdText(id) {
  return id.toString();
}

async function readAttrs(session, nodeId, attrs) {
  const results = await session.read(attrs.map((a) => ({ nodeId, attributeId: a })));
  return results.map((r) => r.value.value);
}

async function argumentNames(session, methodId) {
  const br = await session.browse({
    nodeId: methodId,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "ns=0;i=46", // HasProperty
    includeSubtypes: true,
    resultMask: 63
  });
  const names = { InputArguments: "", OutputArguments: "" };
  for (const ref of br.references || []) {
    const key = ref.browseName.name;
    if (!(key in names)) continue;
    const dv = await session.read({ nodeId: ref.nodeId, attributeId: AttributeIds.Value });
    const list = (dv.value && dv.value.value) || [];
    names[key] = list.map((a) => a.name).join(",");
  }
  return names;
}

async function walk(session, nodeId, depth, reference, out) {
  const [nodeClass, browseName, displayName] = await readAttrs(session, nodeId, [
    AttributeIds.NodeClass,
    AttributeIds.BrowseName,
    AttributeIds.DisplayName
  ]);
  const br = await session.browse({
    nodeId,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "ns=0;i=40", // HasTypeDefinition
    includeSubtypes: false,
    resultMask: 63
  });
  const typeDef = br.references && br.references.length ? nodeIdText(br.references[0].nodeId) : "-";
  let line = `${depth} ${reference} ${nodeIdText(nodeId)} ${NodeClass[nodeClass]} ${browseName.namespaceIndex}:${browseName.name} | ${displayName.locale}:${displayName.text} | ${typeDef}`;
  if (nodeClass === NodeClass.Variable) {
    const [dataType, access] = await readAttrs(session, nodeId, [AttributeIds.DataType, AttributeIds.AccessLevel]);
    line += ` | ${nodeIdText(dataType)} | ${access}`;
  } else if (nodeClass === NodeClass.Method) {
    const names = await argumentNames(session, nodeId);
    line += ` | in=${names.InputArguments} | out=${names.OutputArguments}`;
  }
  out(line);
  if (nodeClass === NodeClass.Method) return;
  const children = await session.browse({
    nodeId,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: HIERARCHICAL,
    includeSubtypes: true,
    resultMask: 63
  });
  const referenceNames = { "ns=0;i=35": "Organizes", "ns=0;i=47": "HasComponent", "ns=0;i=46": "HasProperty" };
  for (const ref of children.references || []) {
    const refName = referenceNames[nodeIdText(ref.referenceTypeId)] || nodeIdText(ref.referenceTypeId);
    if (refName === "HasProperty") continue;
    await walk(session, ref.nodeId, depth + 1, refName, out);
  }
}

async function readValues(session, args, out) {
  for (const id of args.nodes.split(",")) {
    const dv = await session.read({ nodeId: resolveNodeId(`ns=1;s=${id}`), attributeId: AttributeIds.Value });
    const v = dv.value;
    out(`${id} ${dv.statusCode.name} ${DataType[v.dataType]} ${v.value}`);
  }
}

common.runSession(
  "ua_system_walk",
  "--url opc.tcp://HOST:PORT --user U --password P --mode walk|read [--nodes A,B]",
  (a) => a.mode === "walk" || (a.mode === "read" && a.nodes),
  async (session, args, out) => {
    if (args.mode === "walk") await walk(session, resolveNodeId("ns=1;s=System"), 0, "Organizes", out);
    else await readValues(session, args, out);
  }
);
