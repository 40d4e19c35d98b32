// Events from an OPC UA server's Server object, received with node-opcua.
//
//   node ua_peer_events.js --url opc.tcp://127.0.0.1:P [--user U --password P] [--count N]
//                          [--source S --severity V --message M]
//
// By default expects the stack's test server started with --event MS: it
// triggers an event of its own type every MS ms (SourceName "Server",
// Message "alarm <n>", Severity 500). With --source, --severity and
// --message the events must carry exactly those, the message in locale
// "zh_CN" (the controller's events).
// Subscribes to the Server object (i=2253) with a select of EventId,
// EventType, SourceName, Time, Message and Severity, waits (bounded) for N
// events (default 2) and checks their fields. Prints "PASS events: ..." or
// "FAIL events: ...", then "DONE"; exit 0 only on PASS.
"use strict";

const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const args = { user: "admin", password: "admin-pw", count: "2", source: "Server", severity: "500" };
const argv = process.argv.slice(2);
for (let i = 0; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];

const pkiRoot = fs.mkdtempSync(path.join(os.tmpdir(), "ua-peer-events-"));
process.env.XDG_CONFIG_HOME = pkiRoot;
const finish = (ok, detail) => {
  process.stdout.write(`${ok ? "PASS" : "FAIL"} events: ${detail}\nDONE ${ok ? 1 : 0}/1\n`);
  fs.rmSync(pkiRoot, { recursive: true, force: true });
  process.exit(ok ? 0 : 1);
};

const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
  AttributeIds,
  TimestampsToReturn,
  ClientMonitoredItem,
  constructEventFilter
} = require("node-opcua");

const FIELDS = ["EventId", "EventType", "SourceName", "Time", "Message", "Severity"];

async function main() {
  const client = OPCUAClient.create({
    applicationName: "ua_peer_events",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 },
    keepSessionAlive: false
  });
  await client.connect(args.url);
  const session = await client.createSession({
    type: UserTokenType.UserName,
    userName: args.user,
    password: args.password
  });
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 200,
    requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 10,
    publishingEnabled: true
  });
  const events = [];
  const want = Number(args.count);
  const got = new Promise((resolve) => {
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
      { samplingInterval: 0, queueSize: 100, discardOldest: true, filter: constructEventFilter(FIELDS) },
      TimestampsToReturn.Neither
    );
    item.on("changed", (fields) => {
      events.push(fields);
      if (events.length >= want) resolve();
    });
    item.on("err", (e) => finish(false, "monitored item refused: " + e));
  });
  const timeout = new Promise((resolve) => setTimeout(resolve, 10000));
  await Promise.race([got, timeout]);
  await subscription.terminate().catch(() => {});
  await session.close().catch(() => {});
  await client.disconnect().catch(() => {});
  if (events.length < want) return finish(false, `${events.length} of ${want} events in 10 s`);
  const problems = [];
  const messages = [];
  for (const f of events) {
    const v = (name) => f[FIELDS.indexOf(name)].value;
    const id = v("EventId");
    if (!Buffer.isBuffer(id) || id.length === 0) problems.push("EventId not a ByteString");
    if (!v("EventType") || v("EventType").namespace !== 1) problems.push("EventType " + v("EventType"));
    if (v("SourceName") !== args.source) problems.push("SourceName " + v("SourceName"));
    if (!(v("Time") instanceof Date) || Math.abs(Date.now() - v("Time").getTime()) > 60000)
      problems.push("Time " + v("Time"));
    const msg = v("Message") && v("Message").text;
    const msgOk =
      args.message === undefined
        ? /^alarm \d+$/.test(msg || "")
        : msg === args.message && v("Message").locale === "zh_CN";
    if (!msgOk) problems.push("Message " + JSON.stringify(v("Message")));
    if (v("Severity") !== Number(args.severity)) problems.push("Severity " + v("Severity"));
    messages.push(msg);
  }
  const ids = new Set(events.map((f) => f[0].value.toString("hex")));
  if (ids.size !== events.length) problems.push("EventIds repeat");
  if (problems.length) return finish(false, problems.join("; "));
  return finish(true, messages.join(", "));
}

main().catch((e) => finish(false, e.message.split("\n")[0]));
