#!/usr/bin/env node
// OPC UA client peer for the tests of our own OPC UA server.
//
//   node ua_peer_client.js --url opc.tcp://127.0.0.1:P [--user U --password P]
//                          [--layout stack|peer] [--bench N] [--only a,b,...]
//                          [--timeout MS]
//
// Runs a fixed list of checks against a server with the test layout (see
// ua_peer_server.js; the "stack" layout is our own test server, which also has
// ns=1;s=Locked, ns=1;s=Test.Enum with its enumeration type, 250 variables under
// ns=1;s=Bench and refuses anonymous sessions). Security None only.
//
// stdout, one line per check, in order:   PASS <name>[: <detail>]
//                                         FAIL <name>: <detail>
// then                                    DONE <passed>/<total>
// Exit status: 0 when every check passed, 1 when one failed, 2 when the
// connection failed or was lost, or the script crashed (reason on stderr).
//
// --user/--password default to admin/admin-pw. --bench N runs browse_next
// expecting N variables under ns=1;s=Bench (the stack layout implies 250).
// --only runs the named checks only (with login and close, which the others need). --timeout bounds each service call
// (default 30000 ms); a check still running after four times that fails.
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
  if (msg) process.stderr.write(`ua_peer_client: ${msg}\n`);
  process.stderr.write(
    "usage: node ua_peer_client.js --url opc.tcp://127.0.0.1:P [--user U --password P]" +
      " [--layout stack|peer] [--bench N] [--only a,b,...] [--timeout MS]\n"
  );
  process.exit(2);
}

function parseArgs(argv) {
  const o = { url: null, user: "admin", password: "admin-pw", layout: "stack", bench: null, only: null, timeout: 30000 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--url") o.url = next();
    else if (a === "--user") o.user = next();
    else if (a === "--password") o.password = next();
    else if (a === "--layout") o.layout = next();
    else if (a === "--bench") o.bench = Number(next());
    else if (a === "--only") o.only = ["login", "close", ...next().split(",").filter(Boolean)];
    else if (a === "--timeout") o.timeout = Number(next());
    else usage(`unknown argument ${a}`);
  }
  if (!o.url || !/^opc\.tcp:\/\//.test(o.url)) usage("--url opc.tcp://host:port is required");
  if (o.layout !== "stack" && o.layout !== "peer") usage("--layout takes stack or peer");
  if (o.bench === null) o.bench = o.layout === "stack" ? 250 : 0;
  if (!Number.isInteger(o.bench) || o.bench < 0) usage("--bench takes a count >= 0");
  if (!Number.isFinite(o.timeout) || o.timeout <= 0) usage("--timeout takes milliseconds > 0");
  return o;
}

const opts = parseArgs(process.argv.slice(2));

// The client's own certificate (node-opcua makes one even for security None)
// lives in a scratch folder (node-opcua puts its PKI under $XDG_CONFIG_HOME).
const { root: pkiRoot, remove: removePki } = common.scratchPki("ua_peer_client");

const {
  OPCUAClient,
  MessageSecurityMode,
  SecurityPolicy,
  UserTokenType,
  AnonymousIdentityToken,
  AttributeIds,
  BrowseDirection,
  DataType,
  VariantArrayType,
  NodeClass,
  ReferenceTypeIds,
  resolveNodeId
} = require("node-opcua");

// ---------------------------------------------------------------- helpers

const MAX_MESSAGE = 64 * 1024 * 1024;

function makeClient() {
  return OPCUAClient.create({
    applicationName: "ua_peer_client",
    clientName: "ua_peer_client",
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 },
    transportSettings: {
      maxMessageSize: MAX_MESSAGE,
      maxChunkCount: 9000,
      receiveBufferSize: 65536,
      sendBufferSize: 65536
    },
    transportTimeout: opts.timeout,
    defaultTransactionTimeout: opts.timeout,
    requestedSessionTimeout: 60000,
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

const idStr = (n) => (n && n.toString ? n.toString() : String(n));
const sameId = (a, b) => !!a && idStr(resolveNodeId(idStr(a))) === idStr(resolveNodeId(idStr(b)));
const sc = (s) => (s && s.name ? s.name : String(s));
const isGood = (s) => sc(s) === "Good";
const qn = (q) => (q ? `${q.namespaceIndex}:${q.name}` : String(q));
const dtName = (v) => (v ? DataType[v.dataType] : "none");
const int64 = (v) => (Array.isArray(v) ? v[0] * 4294967296 + v[1] : Number(v));

// The status a refused request carried: a ServiceFault or a bad ResponseHeader
// both end up in the error node-opcua raises.
function statusOfError(err) {
  const sr = err && err.response && err.response.responseHeader && err.response.responseHeader.serviceResult;
  if (sr && sr.name) return sr.name;
  const m = /\b(Bad[A-Za-z]+)\b/.exec(String(err && err.message));
  return m ? m[1] : null;
}

async function readOne(session, nodeId, attributeId) {
  return session.read({ nodeId, attributeId });
}

async function readValue(session, nodeId) {
  const dv = await readOne(session, nodeId, AttributeIds.Value);
  expect(isGood(dv.statusCode), `read ${nodeId} Value: ${sc(dv.statusCode)}`);
  return dv.value;
}

function browseDescription(nodeId, referenceTypeId, direction) {
  return {
    nodeId,
    referenceTypeId: referenceTypeId === null ? null : referenceTypeId,
    browseDirection: direction === undefined ? BrowseDirection.Forward : direction,
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63
  };
}

// Browse and follow continuation points to the end.
async function browseAll(session, description) {
  const first = await session.browse(description);
  expect(isGood(first.statusCode), `browse ${idStr(description.nodeId)}: ${sc(first.statusCode)}`);
  const refs = [...(first.references || [])];
  let cp = first.continuationPoint;
  for (let rounds = 0; cp && cp.length > 0; rounds++) {
    expect(rounds < 1000, `browse ${idStr(description.nodeId)}: continuation points never end`);
    const next = await session.browseNext(cp, false);
    expect(isGood(next.statusCode), `browseNext ${idStr(description.nodeId)}: ${sc(next.statusCode)}`);
    refs.push(...(next.references || []));
    cp = next.continuationPoint;
  }
  return refs;
}

function findChild(refs, ns, name) {
  return refs.filter((r) => r.browseName && r.browseName.namespaceIndex === ns && r.browseName.name === name);
}

async function call(session, methodId, inputArguments) {
  return session.call({ objectId: "ns=1;s=TestObject", methodId, inputArguments });
}

// Deterministic pseudo-random bytes (xorshift32), so a failure reproduces.
function pseudoRandomBytes(n, seed) {
  const buf = Buffer.alloc(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i += 4) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    for (let k = 0; k < 4 && i + k < n; k++) buf[i + k] = (x >>> (8 * k)) & 0xff;
  }
  return buf;
}

// ------------------------------------------------------------ identities

// Connects a client of its own, tries to activate a session with the given
// identity and reports how it went; the client is disconnected afterwards.
async function tryIdentity(identity, forceAnonymous) {
  const client = makeClient();
  const outcome = { accepted: false, status: null, message: null, forced: false };
  if (forceAnonymous) {
    // node-opcua refuses by itself to send an anonymous token when the
    // endpoint offers no anonymous policy; send one anyway so that the server
    // is the one to refuse it.
    const original = client.createUserIdentityToken;
    client.createUserIdentityToken = function (context, info, callback) {
      const tokens = (context.endpoint && context.endpoint.userIdentityTokens) || [];
      const anonymous = tokens.find((t) => t.tokenType === UserTokenType.Anonymous);
      if (info && info.type === UserTokenType.Anonymous && !anonymous) {
        outcome.forced = true;
        return callback(null, {
          userIdentityToken: new AnonymousIdentityToken({ policyId: "anonymous" }),
          userTokenSignature: { algorithm: undefined, signature: undefined }
        });
      }
      return original.call(this, context, info, callback);
    };
  }
  await client.connect(opts.url);
  try {
    const session = await client.createSession(identity);
    outcome.accepted = true;
    await session.close().catch(() => {});
  } catch (err) {
    outcome.status = statusOfError(err);
    outcome.message = err && err.message ? err.message.trim() : String(err);
  } finally {
    await client.disconnect().catch(() => {});
  }
  return outcome;
}

// ---------------------------------------------------------------- checks

const state = { client: null, session: null, connectionLost: null };

const needSession = () => {
  if (!state.session) fail("no session (login failed)");
  return state.session;
};

const checks = [];
const check = (name, fn, applies = () => true) => checks.push({ name, fn, applies });
const stackOnly = () => opts.layout === "stack";

check("wrong_password", async () => {
  const r = await tryIdentity({ type: UserTokenType.UserName, userName: opts.user, password: "wrong" }, false);
  expect(!r.accepted, "a session was activated with a wrong password");
  const ok = ["BadUserAccessDenied", "BadIdentityTokenRejected"];
  expect(ok.includes(r.status), `refused with ${r.status || "no status"} (${r.message}), expected ${ok.join(" or ")}`);
  return r.status;
});

check(
  "anonymous_refused",
  async () => {
    const r = await tryIdentity({ type: UserTokenType.Anonymous }, true);
    expect(!r.accepted, "an anonymous session was activated");
    const how = r.forced ? "endpoint offers no anonymous policy, token sent anyway" : "endpoint offers an anonymous policy";
    expect(r.status !== null, `refused by the client, not the server: ${r.message} (${how})`);
    const ok = ["BadIdentityTokenInvalid", "BadIdentityTokenRejected", "BadUserAccessDenied"];
    expect(ok.includes(r.status), `server refused with ${r.status}, expected ${ok.join(", ")} (${how})`);
    return `server refused with ${r.status} (${how})`;
  },
  stackOnly
);

check("login", async () => {
  state.session = await state.client.createSession({
    type: UserTokenType.UserName,
    userName: opts.user,
    password: opts.password
  });
  return `as ${opts.user}`;
});

check("browse_path", async () => {
  const session = needSession();
  const rootRefs = await browseAll(session, browseDescription("i=84", ReferenceTypeIds.HierarchicalReferences));
  const objects = findChild(rootRefs, 0, "Objects");
  expect(objects.length === 1, `RootFolder has ${objects.length} children named 0:Objects`);
  const objectsRefs = await browseAll(session, browseDescription(objects[0].nodeId, ReferenceTypeIds.HierarchicalReferences));
  const testObject = findChild(objectsRefs, 1, "TestObject");
  expect(testObject.length === 1, `Objects has ${testObject.length} children named 1:TestObject`);
  expect(sameId(testObject[0].nodeId, "ns=1;s=TestObject"), `1:TestObject is ${idStr(testObject[0].nodeId)}`);
  expect(testObject[0].nodeClass === NodeClass.Object, `1:TestObject has NodeClass ${NodeClass[testObject[0].nodeClass]}`);

  const children = await browseAll(session, browseDescription(testObject[0].nodeId, ReferenceTypeIds.HierarchicalReferences));
  const expected = [
    ["Test.Double", NodeClass.Variable],
    ["Test.Int32", NodeClass.Variable],
    ["Test.ReadOnly", NodeClass.Variable],
    ["Test.String", NodeClass.Variable],
    ["Concat", NodeClass.Method],
    ["Blob", NodeClass.Method]
  ];
  if (opts.layout === "stack") expected.push(["Test.Enum", NodeClass.Variable], ["Locked", NodeClass.Method]);
  const problems = [];
  for (const [name, nodeClass] of expected) {
    const found = findChild(children, 1, name);
    if (found.length !== 1) problems.push(`${found.length} children named 1:${name}`);
    else if (!sameId(found[0].nodeId, `ns=1;s=${name}`)) problems.push(`1:${name} is ${idStr(found[0].nodeId)}`);
    else if (found[0].nodeClass !== nodeClass) problems.push(`1:${name} has NodeClass ${NodeClass[found[0].nodeClass]}`);
  }
  expect(problems.length === 0, problems.join("; "));
});

check("translate", async () => {
  const session = needSession();
  // "/1:TestObject/1:Test.Double", built element by element: in the text
  // form the dot of Test.Double would be read as a separator.
  const step = (name) => ({
    referenceTypeId: ReferenceTypeIds.HierarchicalReferences,
    isInverse: false,
    includeSubtypes: true,
    targetName: { namespaceIndex: 1, name }
  });
  const r = await session.translateBrowsePath({
    startingNode: resolveNodeId("i=85"),
    relativePath: { elements: [step("TestObject"), step("Test.Double")] }
  });
  expect(isGood(r.statusCode), `status ${sc(r.statusCode)}`);
  const targets = r.targets || [];
  expect(targets.length === 1, `${targets.length} targets`);
  expect(sameId(targets[0].targetId, "ns=1;s=Test.Double"), `target ${idStr(targets[0].targetId)}`);
  expect(targets[0].remainingPathIndex === 0xffffffff, `remainingPathIndex ${targets[0].remainingPathIndex}`);
});

// Reads every listed attribute of a node in one Read; each must be Good and of
// the attribute's own type.
async function readAttributes(session, nodeId, list) {
  const results = await session.read(list.map(([attr]) => ({ nodeId, attributeId: AttributeIds[attr] })));
  expect(results.length === list.length, `${results.length} results for ${list.length} attributes`);
  const values = {};
  const problems = [];
  list.forEach(([attr, type, nullable], i) => {
    const dv = results[i];
    if (!isGood(dv.statusCode)) {
      problems.push(`${attr}: ${sc(dv.statusCode)}`);
      return;
    }
    const v = dv.value;
    const isNull = !v || v.dataType === DataType.Null || v.value === null || v.value === undefined;
    if (isNull && nullable) {
      values[attr] = null;
      return;
    }
    if (type !== undefined && (!v || v.dataType !== type)) {
      problems.push(`${attr}: type ${dtName(v)}, expected ${DataType[type]}`);
      return;
    }
    values[attr] = v.value;
  });
  expect(problems.length === 0, problems.join("; "));
  return values;
}

check("attributes_variable", async () => {
  const session = needSession();
  const v = await readAttributes(session, "ns=1;s=Test.Double", [
    ["NodeId", DataType.NodeId],
    ["NodeClass", DataType.Int32],
    ["BrowseName", DataType.QualifiedName],
    ["DisplayName", DataType.LocalizedText],
    ["Description", DataType.LocalizedText, true],
    ["WriteMask", DataType.UInt32],
    ["UserWriteMask", DataType.UInt32],
    ["Value", DataType.Double],
    ["DataType", DataType.NodeId],
    ["ValueRank", DataType.Int32],
    ["ArrayDimensions", DataType.UInt32, true],
    ["AccessLevel", DataType.Byte],
    ["UserAccessLevel", DataType.Byte],
    ["MinimumSamplingInterval", DataType.Double],
    ["Historizing", DataType.Boolean]
  ]);
  const problems = [];
  if (!sameId(v.NodeId, "ns=1;s=Test.Double")) problems.push(`NodeId ${idStr(v.NodeId)}`);
  if (v.NodeClass !== NodeClass.Variable) problems.push(`NodeClass ${v.NodeClass}`);
  if (qn(v.BrowseName) !== "1:Test.Double") problems.push(`BrowseName ${qn(v.BrowseName)}`);
  if (!v.DisplayName || !v.DisplayName.text) problems.push("DisplayName has no text");
  if (v.Value !== 1.5) problems.push(`Value ${v.Value}`);
  if (!sameId(v.DataType, "i=11")) problems.push(`DataType ${idStr(v.DataType)}`);
  if (v.ValueRank !== -1) problems.push(`ValueRank ${v.ValueRank}`);
  if (v.ArrayDimensions !== null && v.ArrayDimensions.length !== 0) {
    problems.push(`ArrayDimensions [${Array.from(v.ArrayDimensions)}]`);
  }
  if (v.AccessLevel !== 3) problems.push(`AccessLevel ${v.AccessLevel}`);
  if (v.UserAccessLevel !== 3) problems.push(`UserAccessLevel ${v.UserAccessLevel}`);
  if (v.Historizing !== false) problems.push(`Historizing ${v.Historizing}`);
  expect(problems.length === 0, problems.join("; "));
});

check("attributes_readonly", async () => {
  const session = needSession();
  const v = await readAttributes(session, "ns=1;s=Test.ReadOnly", [
    ["AccessLevel", DataType.Byte],
    ["UserAccessLevel", DataType.Byte]
  ]);
  expect(v.AccessLevel === 1 && v.UserAccessLevel === 1, `AccessLevel ${v.AccessLevel}, UserAccessLevel ${v.UserAccessLevel}`);
});

// The Argument array of a method's InputArguments or OutputArguments property.
async function readArguments(session, properties, name) {
  const found = findChild(properties, 0, name);
  expect(found.length === 1, `${found.length} properties named 0:${name}`);
  const value = await readValue(session, found[0].nodeId);
  expect(
    value.dataType === DataType.ExtensionObject && value.arrayType === VariantArrayType.Array,
    `${name} is ${dtName(value)} ${VariantArrayType[value.arrayType]}, expected an ExtensionObject array`
  );
  return Array.from(value.value || []);
}

function describeArguments(args) {
  return args.map((a) => (a && a.name !== undefined ? `${a.name}:${idStr(a.dataType)}` : "?")).join(",");
}

check("attributes_method", async () => {
  const session = needSession();
  const v = await readAttributes(session, "ns=1;s=Concat", [
    ["NodeClass", DataType.Int32],
    ["Executable", DataType.Boolean],
    ["UserExecutable", DataType.Boolean]
  ]);
  const problems = [];
  if (v.NodeClass !== NodeClass.Method) problems.push(`NodeClass ${v.NodeClass}`);
  if (v.Executable !== true) problems.push(`Executable ${v.Executable}`);
  if (v.UserExecutable !== true) problems.push(`UserExecutable ${v.UserExecutable}`);
  const properties = await browseAll(session, browseDescription("ns=1;s=Concat", ReferenceTypeIds.HasProperty));
  const inputs = await readArguments(session, properties, "InputArguments");
  const isString = (a) => a && sameId(a.dataType, "i=12");
  if (inputs.length !== 2 || inputs[0].name !== "a" || inputs[1].name !== "b" || !inputs.every(isString)) {
    problems.push(`InputArguments [${describeArguments(inputs)}], expected [a:String,b:String]`);
  }
  const outputs = await readArguments(session, properties, "OutputArguments");
  if (outputs.length !== 1 || outputs[0].name !== "r" || !isString(outputs[0])) {
    problems.push(`OutputArguments [${describeArguments(outputs)}], expected [r:String]`);
  }
  expect(problems.length === 0, problems.join("; "));
});

check(
  "attributes_locked",
  async () => {
    const session = needSession();
    const v = await readAttributes(session, "ns=1;s=Locked", [
      ["Executable", DataType.Boolean],
      ["UserExecutable", DataType.Boolean]
    ]);
    expect(v.Executable === true && v.UserExecutable === false, `Executable ${v.Executable}, UserExecutable ${v.UserExecutable}`);
    const r = await call(session, "ns=1;s=Locked", []);
    const ok = ["BadNotExecutable", "BadUserAccessDenied"];
    expect(ok.includes(sc(r.statusCode)), `call gave ${sc(r.statusCode)}, expected ${ok.join(" or ")}`);
    return `call refused with ${sc(r.statusCode)}`;
  },
  stackOnly
);

check(
  "enum_values",
  async () => {
    const session = needSession();
    const enumType = "ns=1;s=Test.Online_enum";
    const dt = await readAttributes(session, "ns=1;s=Test.Enum", [["DataType", DataType.NodeId]]);
    expect(sameId(dt.DataType, enumType), `Test.Enum has DataType ${idStr(dt.DataType)}`);
    const nc = await readAttributes(session, enumType, [["NodeClass", DataType.Int32]]);
    expect(nc.NodeClass === NodeClass.DataType, `${enumType} has NodeClass ${nc.NodeClass}`);

    const supers = await browseAll(session, browseDescription(enumType, ReferenceTypeIds.HasSubtype, BrowseDirection.Inverse));
    expect(
      supers.some((r) => sameId(r.nodeId, "i=29")),
      `no inverse HasSubtype to Enumeration (i=29): [${supers.map((r) => idStr(r.nodeId))}]`
    );

    const properties = await browseAll(session, browseDescription(enumType, ReferenceTypeIds.HasProperty));
    const found = properties.filter((r) => r.browseName && r.browseName.name === "EnumValues");
    expect(found.length === 1, `${found.length} properties named EnumValues`);
    const p = await readAttributes(session, found[0].nodeId, [
      ["Value", DataType.ExtensionObject],
      ["DataType", DataType.NodeId],
      ["ValueRank", DataType.Int32],
      ["ArrayDimensions", DataType.UInt32]
    ]);
    const problems = [];
    if (!sameId(p.DataType, "i=7594")) problems.push(`DataType ${idStr(p.DataType)}`);
    if (p.ValueRank !== 1) problems.push(`ValueRank ${p.ValueRank}`);
    const dims = Array.from(p.ArrayDimensions || []);
    if (dims.length !== 1 || dims[0] !== 2) problems.push(`ArrayDimensions [${dims}]`);
    const values = Array.isArray(p.Value) ? p.Value : [p.Value];
    const want = [
      [0, "Offline"],
      [1, "Online"]
    ];
    if (values.length !== 2) problems.push(`${values.length} EnumValues`);
    values.slice(0, 2).forEach((ev, i) => {
      const text = ev && ev.displayName ? ev.displayName.text : undefined;
      const locale = ev && ev.displayName ? ev.displayName.locale : undefined;
      if (!ev || ev.value === undefined || !ev.displayName) {
        problems.push(`EnumValues[${i}] is not an EnumValueType (${ev && ev.constructor ? ev.constructor.name : ev})`);
      } else if (int64(ev.value) !== want[i][0] || text !== want[i][1] || locale !== "en-US") {
        problems.push(`EnumValues[${i}] = {${int64(ev.value)}, "${text}" ${locale}}, expected {${want[i][0]}, "${want[i][1]}" en-US}`);
      }
    });
    expect(problems.length === 0, problems.join("; "));
  },
  stackOnly
);

// Writes, reads back, then puts the value found before back, so that the
// checks can run again against the same server.
async function writeAndReadBack(session, nodeId, dataType, value) {
  const before = await readValue(session, nodeId);
  const status = await session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
  expect(isGood(status), `write ${DataType[dataType]} ${value}: ${sc(status)}`);
  const after = await readValue(session, nodeId);
  expect(after.dataType === dataType && after.value === value, `read back ${dtName(after)} ${after.value}`);
  const restore = await session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: before } });
  expect(isGood(restore), `writing back ${before.value}: ${sc(restore)}`);
}

check("write_double", async () => writeAndReadBack(needSession(), "ns=1;s=Test.Double", DataType.Double, 3.25));
check("write_int32", async () => writeAndReadBack(needSession(), "ns=1;s=Test.Int32", DataType.Int32, -5));
check("write_enum", async () => writeAndReadBack(needSession(), "ns=1;s=Test.Enum", DataType.Int32, 1), stackOnly);

// A write the server must refuse with one of the given statuses, leaving the
// value as it was.
async function writeRefused(session, nodeId, dataType, value, statuses) {
  const before = await readValue(session, nodeId);
  const status = await session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
  expect(statuses.includes(sc(status)), `write ${DataType[dataType]} ${value}: ${sc(status)}, expected ${statuses.join(" or ")}`);
  const after = await readValue(session, nodeId);
  expect(
    after.dataType === before.dataType && after.value === before.value,
    `value changed from ${before.value} to ${dtName(after)} ${after.value}`
  );
  return sc(status);
}

check("write_type_mismatch", async () =>
  writeRefused(needSession(), "ns=1;s=Test.Int32", DataType.Double, 2.5, ["BadTypeMismatch"])
);
check("write_readonly", async () =>
  writeRefused(needSession(), "ns=1;s=Test.ReadOnly", DataType.Int32, 43, ["BadNotWritable", "BadUserAccessDenied"])
);

check("call_strings", async () => {
  const r = await call(needSession(), "ns=1;s=Concat", [
    { dataType: DataType.String, value: "ab" },
    { dataType: DataType.String, value: "cd" }
  ]);
  expect(isGood(r.statusCode), `status ${sc(r.statusCode)}`);
  const outs = r.outputArguments || [];
  expect(outs.length === 1, `${outs.length} output arguments`);
  expect(outs[0].dataType === DataType.String && outs[0].value === "ab|cd", `output ${dtName(outs[0])} "${outs[0].value}"`);
});

check("call_5mb", async () => {
  const size = 5 * 1024 * 1024;
  const data = pseudoRandomBytes(size, 0x5eed1234);
  const r = await call(needSession(), "ns=1;s=Blob", [{ dataType: DataType.ByteString, value: data }]);
  expect(isGood(r.statusCode), `status ${sc(r.statusCode)}`);
  const outs = r.outputArguments || [];
  expect(outs.length === 2, `${outs.length} output arguments`);
  expect(outs[0].dataType === DataType.UInt32 && outs[0].value === size, `size ${dtName(outs[0])} ${outs[0].value}`);
  const echoed = outs[1].value;
  expect(outs[1].dataType === DataType.ByteString && Buffer.isBuffer(echoed), `data is ${dtName(outs[1])}`);
  expect(echoed.length === size, `echoed ${echoed.length} bytes`);
  expect(echoed.equals(data), "echoed bytes differ");
});

check(
  "browse_next",
  async () => {
    const session = needSession();
    const perNode = 100;
    const saved = session.requestedMaxReferencesPerNode;
    session.requestedMaxReferencesPerNode = perNode;
    try {
      const seen = new Map();
      const problems = [];
      const take = (result, what) => {
        expect(isGood(result.statusCode), `${what}: ${sc(result.statusCode)}`);
        const refs = result.references || [];
        if (refs.length > perNode) problems.push(`${what} returned ${refs.length} references, more than ${perNode}`);
        for (const r of refs) {
          if (sameId(r.referenceTypeId, "i=40")) continue; // HasTypeDefinition
          const m = /^ns=1;s=Bench\.(\d+)$/.exec(idStr(r.nodeId));
          if (m) seen.set(m[1], (seen.get(m[1]) || 0) + 1);
        }
        return result.continuationPoint && result.continuationPoint.length > 0 ? result.continuationPoint : null;
      };
      let cp = take(await session.browse(browseDescription("ns=1;s=Bench", null)), "browse");
      let rounds = 0;
      expect(opts.bench <= perNode || cp, `no continuation point with more than ${perNode} children`);
      while (cp) {
        expect(++rounds < 1000, "continuation points never end");
        cp = take(await session.browseNext(cp, false), `browseNext ${rounds}`);
      }
      const missing = [];
      for (let i = 0; i < opts.bench; i++) if (!seen.has(String(i))) missing.push(i);
      const twice = [...seen].filter(([, n]) => n > 1).map(([i]) => i);
      const extra = [...seen.keys()].filter((i) => Number(i) >= opts.bench);
      if (missing.length) problems.push(`missing Bench.${missing.slice(0, 10).join(", Bench.")}${missing.length > 10 ? " ..." : ""}`);
      if (twice.length) problems.push(`more than once: Bench.${twice.slice(0, 10).join(", Bench.")}`);
      if (extra.length) problems.push(`unexpected: Bench.${extra.slice(0, 10).join(", Bench.")}`);

      // A continuation point released by BrowseNext is gone afterwards.
      const again = await session.browse(browseDescription("ns=1;s=Bench", null));
      expect(isGood(again.statusCode), `second browse: ${sc(again.statusCode)}`);
      const held = again.continuationPoint;
      expect(held && held.length > 0, "second browse gave no continuation point");
      const released = await session.browseNext(held, true);
      expect(isGood(released.statusCode), `BrowseNext releasing the continuation point: ${sc(released.statusCode)}`);
      const reused = await session.browseNext(held, false);
      if (sc(reused.statusCode) !== "BadContinuationPointInvalid") {
        problems.push(`a released continuation point still gives ${sc(reused.statusCode)}, expected BadContinuationPointInvalid`);
        if (reused.continuationPoint && reused.continuationPoint.length) {
          await session.browseNext(reused.continuationPoint, true).catch(() => {});
        }
      }
      expect(problems.length === 0, problems.join("; "));
      return `${opts.bench} variables in ${rounds + 1} responses`;
    } finally {
      session.requestedMaxReferencesPerNode = saved;
    }
  },
  () => opts.bench > 0
);

check("close", async () => {
  const session = needSession();
  const client = state.client;
  state.session = null;
  // node-opcua's session.close() swallows every error and skips the request on
  // a dead channel; closeSession reports a refused CloseSession.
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

async function main() {
  state.client = makeClient();
  state.client.on("connection_lost", () => {
    state.connectionLost = state.connectionLost || "connection to the server lost";
    process.stderr.write(`ua_peer_client: ${state.connectionLost}\n`);
  });
  try {
    await state.client.connect(opts.url);
  } catch (err) {
    process.stderr.write(`ua_peer_client: cannot connect to ${opts.url}: ${err && err.message ? err.message : err}\n`);
    return 2;
  }

  let passed = 0;
  let total = 0;
  for (const c of checks) {
    if (!c.applies()) continue;
    if (opts.only && !opts.only.includes(c.name)) continue;
    total++;
    try {
      const detail = await withBound(Promise.resolve().then(c.fn), 4 * opts.timeout);
      passed++;
      out(`PASS ${c.name}${detail ? `: ${detail}` : ""}`);
    } catch (err) {
      const why = err instanceof CheckFailure ? err.message : `${err && err.message ? err.message.trim() : err}`;
      out(`FAIL ${c.name}: ${why.replace(/\s*\n\s*/g, " ")}`);
    }
  }
  out(`DONE ${passed}/${total}`);

  if (state.session) await state.session.close().catch(() => {});
  if (state.client) await state.client.disconnect().catch(() => {});
  if (state.connectionLost) return 2;
  return passed === total ? 0 : 1;
}

process.on("uncaughtException", (err) => {
  process.stderr.write(`ua_peer_client: crashed: ${err && err.stack ? err.stack : err}\n`);
  removePki();
  process.exit(2);
});

main().then(
  (code) => {
    removePki();
    process.exit(code);
  },
  (err) => {
    process.stderr.write(`ua_peer_client: crashed: ${err && err.stack ? err.stack : err}\n`);
    removePki();
    process.exit(2);
  }
);
