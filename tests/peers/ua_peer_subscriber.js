#!/usr/bin/env node
// OPC UA subscription peer for the tests of our own OPC UA server.
//
//   node ua_peer_subscriber.js --url opc.tcp://127.0.0.1:P [--user U --password P]
//                              [--bench N] [--rounds R] [--only a,b,...] [--timeout MS]
//
// Expects our test server started with --bench N --tick 1000 --counter 200
// (tests/opcua/ua_test_server.cpp): every second each ns=1;s=Bench.<i> takes
// round * 100000 + i, and ns=1;s=Test.Counter counts up five times a second,
// both with a source timestamp of the moment they were written. Security None
// only. The checks run side by side; two share one session, keep_alive has a
// session of its own so that nothing but its Publish requests keeps it open.
//
//   thousand_items   N items (default 1000) in one subscription (1000 ms),
//                    sampled every 250 ms, queue 1: every item gets every
//                    round after its initial value, R rounds (default 5) at
//                    least, each within two publishing intervals of its
//                    source timestamp
//   no_lost_change   Test.Counter sampled every 50 ms, queue 10, in a second
//                    subscription (1000 ms): about 5 s of counter values, all
//                    of them, in order, none flagged as an overflow
//   keep_alive       Test.ReadOnly in a subscription of 500 ms with a
//                    keep-alive count of 3: keep-alives come every 1.5 s,
//                    with the right sequence number, nothing else and no
//                    error, for longer than the session timeout, and the
//                    session is still there afterwards
//   close            the shared session closes
//
// stdout, one line per check, in order:   PASS <name>[: <detail>]
//                                         FAIL <name>: <detail>
// then                                    DONE <passed>/<total>
// Exit status: 0 when every check passed, 1 when one failed, 2 when the
// connection failed or was lost, or the script crashed (reason on stderr).
"use strict";

// node-opcua logs through console.log; stdout carries only the check lines.
const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();
const out = (line) => process.stdout.write(line + "\n");

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

function usage(msg) {
  if (msg) process.stderr.write(`ua_peer_subscriber: ${msg}\n`);
  process.stderr.write(
    "usage: node ua_peer_subscriber.js --url opc.tcp://127.0.0.1:P [--user U --password P]" +
      " [--bench N] [--rounds R] [--only a,b,...] [--timeout MS]\n"
  );
  process.exit(2);
}

function parseArgs(argv) {
  const o = { url: null, user: "admin", password: "admin-pw", bench: 1000, rounds: 5, only: null, timeout: 30000 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--url") o.url = next();
    else if (a === "--user") o.user = next();
    else if (a === "--password") o.password = next();
    else if (a === "--bench") o.bench = Number(next());
    else if (a === "--rounds") o.rounds = Number(next());
    else if (a === "--only") o.only = ["close", ...next().split(",").filter(Boolean)];
    else if (a === "--timeout") o.timeout = Number(next());
    else usage(`unknown argument ${a}`);
  }
  if (!o.url || !/^opc\.tcp:\/\//.test(o.url)) usage("--url opc.tcp://host:port is required");
  if (!Number.isInteger(o.bench) || o.bench < 1 || o.bench > 99999) usage("--bench takes a count from 1 to 99999");
  if (!Number.isInteger(o.rounds) || o.rounds < 1) usage("--rounds takes a count >= 1");
  if (!Number.isFinite(o.timeout) || o.timeout <= 0) usage("--timeout takes milliseconds > 0");
  return o;
}

const opts = parseArgs(process.argv.slice(2));

// The client's own certificate (node-opcua makes one even for security None)
// lives in a scratch folder (node-opcua puts its PKI under $XDG_CONFIG_HOME).
const { root: pkiRoot, remove: removePki } = common.scratchPki("ua_peer_subscriber");

const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
  AttributeIds,
  TimestampsToReturn,
  ClientMonitoredItem,
  ClientMonitoredItemGroup
} = require("node-opcua");

// ---------------------------------------------------------------- helpers

// What the test server does with --tick 1000 --counter 200.
const TICK_MS = 1000;
const COUNTER_MS = 200;
const PUBLISHING_MS = 1000;
// Lets the event loops and the scheduler of a loaded machine have their say
// in the arrival bounds.
const MARGIN_MS = 300;

function makeClient(sessionTimeout) {
  return OPCUAClient.create({
    applicationName: "ua_peer_subscriber",
    clientName: "ua_peer_subscriber",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 },
    transportTimeout: opts.timeout,
    defaultTransactionTimeout: opts.timeout,
    requestedSessionTimeout: sessionTimeout,
    keepSessionAlive: false
  });
}

class CheckFailure extends Error {}
const fail = (msg) => {
  throw new CheckFailure(msg);
};
const expect = (cond, msg) => {
  if (!cond) fail(msg);
};

const sc = (s) => (s && s.name ? s.name : String(s));
const isGood = (s) => sc(s) === "Good";
const list = (xs, n = 5) => xs.slice(0, n).join("; ") + (xs.length > n ? `; ... (${xs.length} in all)` : "");

// Resolves once the returned poke() finds cond() true, or after ms.
function until(cond, ms) {
  let done;
  let timer;
  const promise = new Promise((resolve) => {
    done = (met) => {
      clearTimeout(timer);
      resolve(met);
    };
    timer = setTimeout(() => done(cond()), ms);
  });
  let settled = false;
  const poke = () => {
    if (!settled && cond()) {
      settled = true;
      done(true);
    }
  };
  return { promise, poke };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function login(client) {
  return client.createSession({ type: UserTokenType.UserName, userName: opts.user, password: opts.password });
}

// Records what goes wrong on a subscription outside the checks' own calls.
function watch(subscription, what, problems) {
  subscription.on("internal_error", (err) => problems.push(`${what}: internal error ${err && err.message}`));
  subscription.on("error", (err) => problems.push(`${what}: error ${err && err.message ? err.message : err}`));
  subscription.on("status_changed", (status) => problems.push(`${what}: status change ${sc(status)}`));
  subscription.on("terminated", () => {
    if (!subscription.endedByUs) problems.push(`${what}: terminated`);
  });
  // The sequence numbers of the messages with notifications, in arrival order.
  const sequence = [];
  subscription.on("raw_notification", (m) => {
    if ((m.notificationData || []).length > 0) sequence.push(m.sequenceNumber);
  });
  return sequence;
}

// Messages with notifications are numbered 1, 2, 3, ... with none skipped.
function sequenceProblems(sequence) {
  const bad = [];
  sequence.forEach((n, k) => {
    if (n !== k + 1) bad.push(`message ${k + 1} has sequence number ${n}`);
  });
  return bad;
}

async function endSubscription(subscription) {
  subscription.endedByUs = true;
  await subscription.terminate();
}

function newSubscription(session, publishingInterval, keepAliveCount, lifetimeCount) {
  return session.createSubscription2({
    requestedPublishingInterval: publishingInterval,
    requestedMaxKeepAliveCount: keepAliveCount,
    requestedLifetimeCount: lifetimeCount,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 0
  });
}

// Waits until the monitored item (or group) is created on the server.
function created(item) {
  return new Promise((resolve, reject) => {
    item.once("initialized", resolve);
    item.once("terminated", (err) => reject(new CheckFailure(`monitored items not created: ${err && err.message}`)));
  });
}

// ---------------------------------------------------------------- checks

const state = { client: null, session: null, connectionLost: null };

const needSession = () => {
  if (!state.session) fail("no session");
  return state.session;
};

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

check("thousand_items", async () => {
  const session = needSession();
  const n = opts.bench;
  const problems = [];
  const subscription = await newSubscription(session, PUBLISHING_MS, 10, 60);
  const sequence = watch(subscription, "subscription", problems);
  expect(
    subscription.publishingInterval === PUBLISHING_MS,
    `publishing interval revised to ${subscription.publishingInterval} ms, asked ${PUBLISHING_MS}`
  );

  // Per item: the round of its initial value, then every round after it.
  const items = Array.from({ length: n }, () => ({ initial: null, rounds: [], late: [] }));
  const wrong = [];
  let worst = 0;
  const firstRound = () => {
    let r = -Infinity;
    for (const it of items) {
      if (it.initial === null) return null;
      r = Math.max(r, it.initial);
    }
    return r + 1;
  };
  const enough = () => {
    const r0 = firstRound();
    if (r0 === null) return false;
    return items.every((it) => it.rounds.length > 0 && it.rounds[it.rounds.length - 1] >= r0 + opts.rounds - 1);
  };
  // The first values come before the second round has been sampled; the
  // rounds follow one a second, each within two publishing intervals.
  const wait = until(enough, (opts.rounds + 2) * TICK_MS + 2 * PUBLISHING_MS + MARGIN_MS + 3000);

  const group = ClientMonitoredItemGroup.create(
    subscription,
    Array.from({ length: n }, (_, i) => ({ nodeId: `ns=1;s=Bench.${i}`, attributeId: AttributeIds.Value })),
    { samplingInterval: 250, queueSize: 1, discardOldest: true },
    TimestampsToReturn.Both
  );
  group.on("changed", (_item, dv, i) => {
    const now = Date.now();
    const it = items[i];
    const v = dv.value ? dv.value.value : undefined;
    if (!isGood(dv.statusCode) || typeof v !== "number") {
      wrong.push(`Bench.${i}: ${sc(dv.statusCode)} ${v}`);
      return;
    }
    if (it.initial === null) {
      // Bench.<i> starts at i + 0.5 before the first round.
      it.initial = v === i + 0.5 ? 0 : (v - i) / 100000;
      if (!Number.isInteger(it.initial)) wrong.push(`Bench.${i}: initial value ${v}`);
      return;
    }
    const round = (v - i) / 100000;
    if (!Number.isInteger(round) || round < 1) {
      wrong.push(`Bench.${i}: value ${v} is no round's value for it`);
      return;
    }
    it.rounds.push(round);
    const ts = dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : NaN;
    const latency = now - ts;
    if (!(latency >= -10 && latency <= 2 * PUBLISHING_MS + MARGIN_MS)) {
      it.late.push(`round ${round} ${Number.isNaN(latency) ? "without source timestamp" : `after ${latency} ms`}`);
    } else {
      worst = Math.max(worst, latency);
    }
    wait.poke();
  });
  await created(group);
  const refused = [];
  group.monitoredItems.forEach((item, i) => {
    const r = item.result;
    if (!isGood(item.statusCode)) refused.push(`Bench.${i}: ${sc(item.statusCode)}`);
    else if (r.revisedSamplingInterval !== 250 || r.revisedQueueSize !== 1) {
      refused.push(`Bench.${i}: sampling ${r.revisedSamplingInterval} ms, queue ${r.revisedQueueSize}`);
    }
  });
  expect(refused.length === 0, `CreateMonitoredItems: ${list(refused)}`);

  const met = await wait.promise;
  await endSubscription(subscription);

  const r0 = firstRound();
  if (!met) {
    const behind = items
      .map((it, i) => [i, it])
      .filter(([, it]) => it.initial === null || !it.rounds.length || it.rounds[it.rounds.length - 1] < r0 + opts.rounds - 1)
      .map(([i, it]) => `Bench.${i} initial ${it.initial} last ${it.rounds.length ? it.rounds[it.rounds.length - 1] : "none"}`);
    problems.push(`not every item got ${opts.rounds} rounds after round ${r0 - 1}: ${list(behind)}`);
  }
  if (wrong.length) problems.push(list(wrong));
  const gaps = [];
  const late = [];
  items.forEach((it, i) => {
    let expected = it.initial + 1;
    for (const r of it.rounds) {
      if (r !== expected) {
        gaps.push(`Bench.${i} got round ${r} where round ${expected} was due`);
        break;
      }
      expected++;
    }
    if (it.late.length) late.push(`Bench.${i} ${it.late.join(", ")}`);
  });
  if (gaps.length) problems.push(`rounds missing or repeated: ${list(gaps)}`);
  if (late.length) problems.push(`later than ${2 * PUBLISHING_MS + MARGIN_MS} ms after the source timestamp: ${list(late)}`);
  const badSeq = sequenceProblems(sequence);
  if (badSeq.length) problems.push(list(badSeq));
  expect(problems.length === 0, problems.join("; "));
  return `${n} items, rounds ${r0}..${r0 + opts.rounds - 1} complete, slowest ${worst} ms after its source timestamp, ${sequence.length} messages`;
});

check("no_lost_change", async () => {
  const session = needSession();
  const problems = [];
  const subscription = await newSubscription(session, PUBLISHING_MS, 10, 60);
  const sequence = watch(subscription, "subscription", problems);
  expect(
    subscription.publishingInterval === PUBLISHING_MS,
    `publishing interval revised to ${subscription.publishingInterval} ms, asked ${PUBLISHING_MS}`
  );
  const span = Math.round(5000 / COUNTER_MS); // about 5 s of counting
  const values = [];
  const flagged = [];
  let perMessage = 0;
  let mostPerMessage = 0;
  subscription.on("raw_notification", () => {
    perMessage = 0;
  });
  const wait = until(() => values.length > 0 && values[values.length - 1] - values[0] >= span, span * COUNTER_MS + 2 * PUBLISHING_MS + MARGIN_MS + 3000);
  const item = ClientMonitoredItem.create(
    subscription,
    { nodeId: "ns=1;s=Test.Counter", attributeId: AttributeIds.Value },
    { samplingInterval: 50, queueSize: 10, discardOldest: true },
    TimestampsToReturn.Both
  );
  item.on("changed", (dv) => {
    // A value the queue lost neighbours of carries the overflow bit.
    if (!isGood(dv.statusCode)) flagged.push(`${dv.value && dv.value.value} ${dv.statusCode.toString()}`);
    values.push(dv.value ? dv.value.value : undefined);
    mostPerMessage = Math.max(mostPerMessage, ++perMessage);
    wait.poke();
  });
  await created(item);
  expect(isGood(item.statusCode), `CreateMonitoredItems: ${sc(item.statusCode)}`);
  expect(
    item.result.revisedSamplingInterval === 50 && item.result.revisedQueueSize === 10,
    `revised to sampling ${item.result.revisedSamplingInterval} ms, queue ${item.result.revisedQueueSize}`
  );
  const met = await wait.promise;
  await endSubscription(subscription);

  if (!met) problems.push(`${values.length} values in all, [${values.slice(0, 10)}${values.length > 10 ? ",..." : ""}]`);
  const broken = [];
  for (let k = 1; k < values.length; k++) {
    if (values[k] !== values[k - 1] + 1) broken.push(`${values[k - 1]} then ${values[k]}`);
  }
  if (broken.length) problems.push(`values missing or out of order: ${list(broken)}`);
  if (flagged.length) problems.push(`not Good: ${list(flagged)}`);
  // Five changes a publishing interval travel together; one a message would
  // mean the subscription publishes faster than it was asked to.
  if (met && mostPerMessage < 2) problems.push(`never more than ${mostPerMessage} value in a message`);
  const badSeq = sequenceProblems(sequence);
  if (badSeq.length) problems.push(list(badSeq));
  expect(problems.length === 0, problems.join("; "));
  return `${values[0]}..${values[values.length - 1]} in ${sequence.length} messages, up to ${mostPerMessage} in one`;
});

check("keep_alive", async () => {
  // A session of its own: nothing but this subscription's Publish requests
  // keeps it open, for longer than its timeout.
  const client = makeClient(10000);
  let lost = null;
  client.on("connection_lost", () => (lost = "connection lost"));
  await client.connect(opts.url);
  try {
    const session = await login(client);
    const problems = [];
    const interval = 500;
    const keepAliveCount = 3; // node-opcua asks no fewer
    const subscription = await newSubscription(session, interval, keepAliveCount, 20);
    const sequence = watch(subscription, "subscription", problems);
    expect(
      subscription.publishingInterval === interval && subscription.maxKeepAliveCount === keepAliveCount,
      `revised to ${subscription.publishingInterval} ms and keep-alive count ${subscription.maxKeepAliveCount}, asked ${interval} and ${keepAliveCount}`
    );
    const period = interval * keepAliveCount;
    const keepAlives = [];
    const keepAliveSeq = [];
    subscription.on("raw_notification", (m) => {
      if ((m.notificationData || []).length === 0) keepAliveSeq.push(m.sequenceNumber);
    });
    subscription.on("keepalive", () => keepAlives.push(Date.now()));
    const values = [];
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId: "ns=1;s=Test.ReadOnly", attributeId: AttributeIds.Value },
      { samplingInterval: 100, queueSize: 1, discardOldest: true },
      TimestampsToReturn.Both
    );
    let initialAt = null;
    item.on("changed", (dv) => {
      if (initialAt === null) initialAt = Date.now();
      values.push(`${sc(dv.statusCode)} ${dv.value && dv.value.value}`);
    });
    await created(item);
    expect(isGood(item.statusCode), `CreateMonitoredItems: ${sc(item.statusCode)}`);
    const started = Date.now();
    // Watched for longer than the session would live without requests.
    const watchMs = session.timeout + 2 * period;
    await pause(watchMs);

    // The initial value goes in the first message; the keep-alives follow
    // it, one every keep-alive count of intervals.
    const marks = [initialAt === null ? started : initialAt, ...keepAlives];
    const gaps = marks.slice(1).map((t, k) => t - marks[k]);
    const widest = gaps.length ? Math.max(...gaps) : Infinity;
    const wanted = Math.floor(watchMs / period) - 2;
    if (keepAlives.length < wanted) problems.push(`${keepAlives.length} keep-alives in ${watchMs} ms, expected ${wanted} at least`);
    const closest = gaps.length ? Math.min(...gaps) : Infinity;
    if (widest > period + MARGIN_MS || closest < period - MARGIN_MS) {
      problems.push(`keep-alives ${closest} to ${widest} ms apart, one is due every ${period} ms`);
    }
    if (values.length !== 1 || values[0] !== "Good 42") problems.push(`notifications [${values.join(", ")}], expected the initial value (Good 42) only`);
    // A keep-alive names the number the next message will have.
    const next = sequence.length + 1;
    const odd = keepAliveSeq.filter((s) => s !== next);
    if (odd.length) problems.push(`keep-alives with sequence numbers [${odd.slice(0, 5)}], expected ${next}`);
    const badSeq = sequenceProblems(sequence);
    if (badSeq.length) problems.push(list(badSeq));
    if (lost) problems.push(lost);

    // The session is still there.
    const dv = await session.read({ nodeId: "ns=1;s=Test.ReadOnly", attributeId: AttributeIds.Value });
    if (!isGood(dv.statusCode) || !dv.value || dv.value.value !== 42) {
      problems.push(`read after ${watchMs} ms: ${sc(dv.statusCode)} ${dv.value && dv.value.value}`);
    }
    await endSubscription(subscription);
    await client.closeSession(session, true);
    expect(problems.length === 0, problems.join("; "));
    return `${keepAlives.length} keep-alives in ${watchMs} ms (session timeout ${session.timeout} ms), ${closest} to ${widest} ms apart`;
  } finally {
    await client.disconnect().catch(() => {});
  }
});

check("close", async () => {
  const session = needSession();
  const client = state.client;
  state.session = null;
  expect(!state.connectionLost, "the connection was lost before the session was closed");
  await client.closeSession(session, true);
  state.client = null;
  await client.disconnect();
});

// ------------------------------------------------------------------ main

function withBound(promise, ms) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new CheckFailure(`did not finish within ${ms} ms`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

const describe = (err) => (err instanceof CheckFailure ? err.message : `${err && err.message ? err.message.trim() : err}`);

async function main() {
  state.client = makeClient(60000);
  state.client.on("connection_lost", () => {
    state.connectionLost = state.connectionLost || "connection to the server lost";
    process.stderr.write(`ua_peer_subscriber: ${state.connectionLost}\n`);
  });
  try {
    await state.client.connect(opts.url);
    state.session = await login(state.client);
  } catch (err) {
    process.stderr.write(`ua_peer_subscriber: cannot connect to ${opts.url} and log in: ${describe(err)}\n`);
    return 2;
  }

  // Every check but close runs at once; the lines come in the list's order.
  const selected = checks.filter((c) => !opts.only || opts.only.includes(c.name));
  const running = selected
    .filter((c) => c.name !== "close")
    .map((c) => ({ c, result: withBound(Promise.resolve().then(c.fn), 4 * opts.timeout).then((d) => ({ d }), (e) => ({ e })) }));
  let passed = 0;
  const report = (c, r) => {
    if (r.e === undefined) {
      passed++;
      out(`PASS ${c.name}${r.d ? `: ${r.d}` : ""}`);
    } else {
      out(`FAIL ${c.name}: ${describe(r.e).replace(/\s*\n\s*/g, " ")}`);
    }
  };
  for (const { c, result } of running) report(c, await result);
  const close = selected.find((c) => c.name === "close");
  if (close) {
    report(close, await withBound(Promise.resolve().then(close.fn), 4 * opts.timeout).then((d) => ({ d }), (e) => ({ e })));
  }
  out(`DONE ${passed}/${selected.length}`);

  if (state.session) await state.session.close().catch(() => {});
  if (state.client) await state.client.disconnect().catch(() => {});
  if (state.connectionLost) return 2;
  return passed === selected.length ? 0 : 1;
}

process.on("uncaughtException", (err) => {
  process.stderr.write(`ua_peer_subscriber: crashed: ${err && err.stack ? err.stack : err}\n`);
  removePki();
  process.exit(2);
});

main().then(
  (code) => {
    removePki();
    process.exit(code);
  },
  (err) => {
    process.stderr.write(`ua_peer_subscriber: crashed: ${err && err.stack ? err.stack : err}\n`);
    removePki();
    process.exit(2);
  }
);
