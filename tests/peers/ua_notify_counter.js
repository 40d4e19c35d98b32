#!/usr/bin/env node
// Counts the data changes a node-opcua client gets from a server, for the
// notification benchmark (bench/opcua_notify_bench.cpp).
//
//   node ua_notify_counter.js --url opc.tcp://127.0.0.1:P [--items N] [--seconds S]
//
// Logs in anonymously (security None), subscribes to ns=1;s=Bench.0 ..
// Bench.<N-1> (default 10000) in one subscription (publishing 1000 ms),
// each sampled every 250 ms with a queue of 1, and waits until every item
// has had its initial value. From then on it counts, for S seconds (default
// 8), the data changes that arrive, and prints one line on stdout:
//
//   NOTIFICATIONS <count> <seconds>
//
// <seconds> is the time counted for, as measured. Exit status 0 on success,
// 1 when a monitored item was refused or the initial values did not all
// come, 2 when the connection failed or the script crashed (reason on stderr).
"use strict";

// node-opcua logs through console.log; stdout carries only the result line.
const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

function usage(msg) {
  if (msg) process.stderr.write(`ua_notify_counter: ${msg}\n`);
  process.stderr.write("usage: node ua_notify_counter.js --url opc.tcp://127.0.0.1:P [--items N] [--seconds S]\n");
  process.exit(2);
}

function parseArgs(argv) {
  const o = { url: null, items: 10000, seconds: 8 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--url") o.url = next();
    else if (a === "--items") o.items = Number(next());
    else if (a === "--seconds") o.seconds = Number(next());
    else usage(`unknown argument ${a}`);
  }
  if (!o.url || !/^opc\.tcp:\/\//.test(o.url)) usage("--url opc.tcp://host:port is required");
  if (!Number.isInteger(o.items) || o.items < 1) usage("--items takes a count >= 1");
  if (!Number.isFinite(o.seconds) || o.seconds <= 0) usage("--seconds takes a time > 0");
  return o;
}

const opts = parseArgs(process.argv.slice(2));

// The client's own certificate (node-opcua makes one even for security None)
// lives in a scratch folder (node-opcua puts its PKI under $XDG_CONFIG_HOME).
const { root: pkiRoot, remove: removePki } = common.scratchPki("ua_notify_counter");

const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  AttributeIds,
  TimestampsToReturn,
  ClientMonitoredItemGroup
} = require("node-opcua");

const PUBLISHING_MS = 1000;
const TIMEOUT_MS = 60000;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const fail = (code, msg) => {
  process.stderr.write(`ua_notify_counter: ${msg}\n`);
  return code;
};

async function count(session) {
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: PUBLISHING_MS,
    requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 60,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 0
  });
  const n = opts.items;
  const seen = new Uint8Array(n); // 1 once the initial value came
  let initials = 0;
  let counting = false;
  let counted = 0;
  let allInitial = null; // resolves once every item had its initial value
  const initialDone = new Promise((resolve) => (allInitial = resolve));

  const group = ClientMonitoredItemGroup.create(
    subscription,
    Array.from({ length: n }, (_, i) => ({ nodeId: `ns=1;s=Bench.${i}`, attributeId: AttributeIds.Value })),
    { samplingInterval: 250, queueSize: 1, discardOldest: true },
    TimestampsToReturn.Both
  );
  group.on("changed", (_item, _dv, i) => {
    if (!seen[i]) {
      seen[i] = 1;
      if (++initials === n) allInitial();
      return;
    }
    if (counting) counted++;
  });
  await new Promise((resolve, reject) => {
    group.once("initialized", resolve);
    group.once("terminated", (err) => reject(new Error(`monitored items not created: ${err && err.message}`)));
  });
  const refused = group.monitoredItems.filter((item) => !item.statusCode.isGood()).length;
  if (refused) return fail(1, `${refused} of ${n} monitored items refused`);

  const timedOut = Symbol("timeout");
  if ((await Promise.race([initialDone, pause(TIMEOUT_MS).then(() => timedOut)])) === timedOut) {
    return fail(1, `${initials} of ${n} initial values in ${TIMEOUT_MS} ms`);
  }
  counting = true;
  const start = process.hrtime.bigint();
  await pause(opts.seconds * 1000);
  counting = false;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(`NOTIFICATIONS ${counted} ${seconds.toFixed(3)}\n`);
  await subscription.terminate().catch(() => {});
  return 0;
}

async function main() {
  const client = OPCUAClient.create({
    applicationName: "ua_notify_counter",
    clientName: "ua_notify_counter",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 },
    transportTimeout: TIMEOUT_MS,
    defaultTransactionTimeout: TIMEOUT_MS,
    requestedSessionTimeout: TIMEOUT_MS,
    keepSessionAlive: false
  });
  let lost = false;
  client.on("connection_lost", () => (lost = true));
  let session;
  try {
    await client.connect(opts.url);
    session = await client.createSession();
  } catch (err) {
    return fail(2, `cannot connect to ${opts.url} and log in: ${err && err.message ? err.message : err}`);
  }
  let code = await count(session);
  if (lost) code = fail(2, "connection to the server lost");
  await client.closeSession(session, true).catch(() => {});
  await client.disconnect().catch(() => {});
  return code;
}

main().then(
  (code) => {
    removePki();
    process.exit(code);
  },
  (err) => {
    process.stderr.write(`ua_notify_counter: crashed: ${err && err.stack ? err.stack : err}\n`);
    removePki();
    process.exit(2);
  }
);
