#!/usr/bin/env node
// Reads a few of the daemon's tags over and over, each line stamped with
// the time of its read, so that a shell test judges afterwards when a value
// or a status changed (next to the other records of the same run).
//
//   node ua_tag_watch.js --url opc.tcp://127.0.0.1:P --keys DEV.Tag,DEV.Tag2
//        [--user U --password P] [--every MS] [--seconds S]
//
// Every --every ms (default 200) it reads ns=1;s=<key> of each key in one
// Read and prints one line per key: "<time> <key> <status> <value>", the time
// in seconds since the epoch with milliseconds, taken when the answer came.
// It stops after --seconds (default 60), or when SIGTERM or SIGINT ends it
// (exit status 2 then; the lines printed so far stay). Exit 0 when the time
// ran out; 2 when the connection, the session or a read failed (the reason
// on stderr).
"use strict";

const { AttributeIds } = require("node-opcua");

async function watch(session, args, out) {
  const keys = args.keys.split(",").filter(Boolean);
  const every = Number(args.every || 200);
  const until = Date.now() + Number(args.seconds || 60) * 1000;
  const nodes = keys.map((k) => ({ nodeId: `ns=1;s=${k}`, attributeId: AttributeIds.Value }));
  while (Date.now() < until) {
    const dvs = await session.read(nodes);
    const now = (Date.now() / 1000).toFixed(3);
    dvs.forEach((dv, i) => {
      const v = dv.value ? dv.value.value : null;
      out(`${now} ${keys[i]} ${dv.statusCode.name.split("#")[0]} ${v === null || v === undefined ? "null" : v}`);
    });
    await new Promise((r) => setTimeout(r, every));
  }
}

require("./ua_peer_common.js").runSession(
  "ua_tag_watch",
  "--url opc.tcp://127.0.0.1:P --keys K1,K2 [--user U --password P] [--every MS] [--seconds S]",
  (args) => Boolean(args.keys),
  watch
);
