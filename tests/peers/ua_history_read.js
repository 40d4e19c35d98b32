#!/usr/bin/env node
// The raw history of one variable, read with node-opcua's HistoryRead and
// followed through every continuation point the server hands out.
//
//   node ua_history_read.js --url opc.tcp://127.0.0.1:P --node "ns=1;s=DEV.Tag"
//        [--user U --password P] [--per N]
//
// --per asks for at most N values per answer (0 or absent: the server's cap).
// The read spans the whole time line (from 1970 to an hour from now).
//
// stdout: one line "page <n> <count> <status> <more>" per answer (more: 1
// when a continuation point came with it), one line "value <iso time>
// <value>" per value in order, then "DONE <values> <pages>". Exit 0 once
// DONE is printed; 2 when the connection, the session or a read failed
// (the reason on stderr).
"use strict";

const {
  HistoryReadRequest,
  ReadRawModifiedDetails,
  TimestampsToReturn,
  resolveNodeId
} = require("node-opcua");

async function readAll(session, args, out) {
  const nodeId = resolveNodeId(args.node);
  const details = new ReadRawModifiedDetails({
    isReadModified: false,
    startTime: new Date(0),
    endTime: new Date(Date.now() + 3600 * 1000),
    numValuesPerNode: Number(args.per || 0),
    returnBounds: false
  });
  let continuationPoint = null;
  let pages = 0;
  let values = 0;
  for (;;) {
    const response = await session.historyRead(
      new HistoryReadRequest({
        historyReadDetails: details,
        timestampsToReturn: TimestampsToReturn.Both,
        releaseContinuationPoints: false,
        nodesToRead: [{ nodeId, continuationPoint }]
      })
    );
    if (!response.responseHeader.serviceResult.isGood())
      throw new Error(`HistoryRead: ${response.responseHeader.serviceResult.name}`);
    const result = response.results[0];
    if (result.statusCode.isBad()) throw new Error(`HistoryRead ${args.node}: ${result.statusCode.name}`);
    const dvs = (result.historyData && result.historyData.dataValues) || [];
    const more = result.continuationPoint && result.continuationPoint.length > 0;
    ++pages;
    out(`page ${pages} ${dvs.length} ${result.statusCode.name} ${more ? 1 : 0}`);
    for (const dv of dvs) {
      out(`value ${dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : "-"} ${dv.value.value}`);
      ++values;
    }
    if (!more) break;
    continuationPoint = result.continuationPoint;
  }
  out(`DONE ${values} ${pages}`);
}

require("./ua_peer_common.js").runSession(
  "ua_history_read",
  "--url opc.tcp://127.0.0.1:P --node ID [--user U --password P] [--per N]",
  (args) => Boolean(args.node),
  readAll
);
