// Events from an OPC UA server's Server object, received with node-opcua.
//
//   node ua_peer_events.js --url opc.tcp://127.0.0.1:P [--user U --password P] [--count N]
//                          [--source S --severity V --message M]
//                          [--browse-type 1] [--where-severity V] [--event-type-name NAME]
//                          [--skip-others 1] [--ready FILE] [--timeout SECONDS]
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
// As a generic client does it: --browse-type selects every property browsed
// from BaseEventType (i=2041; the eight mandatory ones must be there, and
// SourceNode must then be the Server object, ReceiveTime recent);
// --where-severity adds the where clause "OfType BaseEventType And Severity
// >= V"; --event-type-name wants EventType to be the subtype of
// BaseEventType of that browse name. --skip-others ignores events of
// another SourceName than --source; --ready writes FILE once the event item
// is created (the caller then causes the events); --timeout (default 10 s)
// bounds the wait.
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
  constructEventFilter,
  BrowseDirection,
  ContentFilter,
  ContentFilterElement,
  FilterOperator,
  ElementOperand,
  LiteralOperand,
  SimpleAttributeOperand,
  Variant,
  DataType,
  resolveNodeId
} = require("node-opcua");

const BASE_EVENT_TYPE = "i=2041";
const MANDATORY = ["EventId", "EventType", "SourceNode", "SourceName", "Time", "ReceiveTime", "Message", "Severity"];
let FIELDS = ["EventId", "EventType", "SourceName", "Time", "Message", "Severity"];

// The browse names of the forward references of a type (HasProperty i=46,
// HasSubtype i=45), with their node ids.
async function browseType(session, referenceTypeId) {
  const r = await session.browse({
    nodeId: BASE_EVENT_TYPE,
    browseDirection: BrowseDirection.Forward,
    referenceTypeId,
    includeSubtypes: true,
    resultMask: 63
  });
  return (r.references || []).map((x) => ({ name: x.browseName.name, ns: x.browseName.namespaceIndex, id: x.nodeId }));
}

// "OfType BaseEventType And Severity >= V".
function severityWhere(v) {
  const literal = (dataType, value) => new LiteralOperand({ value: new Variant({ dataType, value }) });
  return new ContentFilter({
    elements: [
      new ContentFilterElement({
        filterOperator: FilterOperator.And,
        filterOperands: [new ElementOperand({ index: 1 }), new ElementOperand({ index: 2 })]
      }),
      new ContentFilterElement({
        filterOperator: FilterOperator.OfType,
        filterOperands: [literal(DataType.NodeId, resolveNodeId(BASE_EVENT_TYPE))]
      }),
      new ContentFilterElement({
        filterOperator: FilterOperator.GreaterThanOrEqual,
        filterOperands: [
          new SimpleAttributeOperand({
            typeDefinitionId: resolveNodeId(BASE_EVENT_TYPE),
            browsePath: [{ namespaceIndex: 0, name: "Severity" }],
            attributeId: AttributeIds.Value
          }),
          literal(DataType.UInt16, Number(v))
        ]
      })
    ]
  });
}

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
  if (args["browse-type"]) {
    const props = await browseType(session, "i=46");
    FIELDS = props.filter((p) => p.ns === 0).map((p) => p.name);
    const missing = MANDATORY.filter((n) => !FIELDS.includes(n));
    if (missing.length) return finish(false, "BaseEventType lacks " + missing.join(", "));
  }
  let eventType = null;
  if (args["event-type-name"]) {
    const sub = (await browseType(session, "i=45")).find((t) => t.name === args["event-type-name"]);
    if (!sub) return finish(false, `no subtype ${args["event-type-name"]} of BaseEventType`);
    eventType = sub.id.toString();
  }
  const where = args["where-severity"] !== undefined ? severityWhere(args["where-severity"]) : undefined;
  const events = [];
  const others = [];
  const want = Number(args.count);
  const seconds = Number(args.timeout || 10);
  const sourceOf = (fields) => fields[FIELDS.indexOf("SourceName")].value;
  const got = new Promise((resolve) => {
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
      { samplingInterval: 0, queueSize: 100, discardOldest: true, filter: constructEventFilter(FIELDS, where) },
      TimestampsToReturn.Neither
    );
    item.on("initialized", () => {
      if (args.ready) fs.writeFileSync(args.ready, "ready\n");
    });
    item.on("changed", (fields) => {
      if (args["skip-others"] && sourceOf(fields) !== args.source) {
        others.push(`${sourceOf(fields)}/${fields[FIELDS.indexOf("Severity")].value}`);
        return;
      }
      events.push(fields);
      if (events.length >= want) resolve();
    });
    item.on("err", (e) => finish(false, "monitored item refused: " + e));
  });
  const timeout = new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  await Promise.race([got, timeout]);
  await subscription.terminate().catch(() => {});
  await session.close().catch(() => {});
  await client.disconnect().catch(() => {});
  if (events.length < want)
    return finish(false, `${events.length} of ${want} events in ${seconds} s (others: ${others.join(", ")})`);
  const problems = [];
  const messages = [];
  const recent = (t) => t instanceof Date && Math.abs(Date.now() - t.getTime()) <= 60000;
  for (const f of events) {
    const v = (name) => f[FIELDS.indexOf(name)].value;
    const id = v("EventId");
    if (!Buffer.isBuffer(id) || id.length === 0) problems.push("EventId not a ByteString");
    const type = v("EventType");
    if (!type || (eventType ? type.toString() !== eventType : type.namespace !== 1)) problems.push("EventType " + type);
    if (FIELDS.includes("SourceNode") && String(v("SourceNode")) !== "ns=0;i=2253")
      problems.push("SourceNode " + v("SourceNode"));
    if (FIELDS.includes("ReceiveTime") && !recent(v("ReceiveTime"))) problems.push("ReceiveTime " + v("ReceiveTime"));
    if (v("SourceName") !== args.source) problems.push("SourceName " + v("SourceName"));
    if (!recent(v("Time"))) problems.push("Time " + v("Time"));
    const msg = v("Message") && v("Message").text;
    const msgOk =
      args.message === undefined
        ? /^alarm \d+$/.test(msg || "")
        : msg === args.message && v("Message").locale === "zh_CN";
    if (!msgOk) problems.push("Message " + JSON.stringify(v("Message")));
    if (v("Severity") !== Number(args.severity)) problems.push("Severity " + v("Severity"));
    messages.push(msg);
  }
  const ids = new Set(events.map((f) => f[FIELDS.indexOf("EventId")].value.toString("hex")));
  if (ids.size !== events.length) problems.push("EventIds repeat");
  if (problems.length) return finish(false, problems.join("; "));
  return finish(true, messages.join(", "));
}

main().catch((e) => finish(false, e.message.split("\n")[0]));
