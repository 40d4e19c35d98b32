#!/usr/bin/env node
// OPC UA server peer for the tests of our own OPC UA client.
//
//   node ua_peer_server.js --port P [--bench N] [--anonymous on|off]
//        [--cert server.pem --key server_key.pem] [--secure-only] [--trust-all]
//        [--counter MS] [--tick MS] [--channel-stats]
//        [--user NAME=PASSWORD]... [--string ID=VALUE]...
//
// Listens on 127.0.0.1 only. Users: "admin" / "admin-pw" and each --user;
// anonymous sessions are accepted unless --anonymous off. --port 0 picks a
// free port. Once listening it prints "LISTENING <port>" on stdout; the only
// other stdout lines are the answers to stdin commands (below); everything
// else (node-opcua's own logging included) goes to stderr. SIGTERM or SIGINT
// shuts the server down and the process exits 0.
//
// With --string, stdin is read line by line (its end changes nothing):
//   set ID VALUE   the String variable ID (one of --string) takes VALUE (the
//                  rest of the line); answered "ok set ID VALUE", or
//                  "error set ID VALUE" for an unknown ID
//
// Security: None only by default. --secure-only offers Basic256Sha256 with
// SignAndEncrypt and Sign instead, and no None endpoint (a None channel is
// still taken for discovery, GetEndpoints and FindServers, as node-opcua does;
// the user name password then travels encrypted). --cert and --key (PEM, given
// together) are the server's certificate and key, its application URI the one
// in the certificate; without them node-opcua makes a self-signed one.
// --trust-all accepts every client certificate; otherwise an unknown one is
// refused. Either way node-opcua refuses a client certificate without the key
// usages digitalSignature and dataEncipherment (BadCertificateUseNotAllowed).
//
// Address space (own namespace, index 1):
//   Objects/TestObject              ns=1;s=TestObject
//     Test.Double   Double rw  1.5  ns=1;s=Test.Double
//     Test.Int32    Int32  rw  7    ns=1;s=Test.Int32
//     Test.ReadOnly Int32  r   42   ns=1;s=Test.ReadOnly
//     Test.String   String r   "hello"  ns=1;s=Test.String
//     Concat(a: String, b: String) -> r: String = a + "|" + b      ns=1;s=Concat
//     Blob(data: ByteString) -> size: UInt32, data: ByteString     ns=1;s=Blob
//     Test.Counter  Int32  r   0, +1 every MS ms (only with --counter MS)  ns=1;s=Test.Counter
//   Objects/Bench (only with --bench N > 0)                 ns=1;s=Bench
//     Bench.<i>     Double r   i + 0.5, i = 0..N-1          ns=1;s=Bench.<i>
//                   with --tick MS: every MS ms a new round (1, 2, ...) sets
//                   each to round * 100000 + i, source timestamp now
//   Objects/Channels (only with --channel-stats)            ns=1;s=Channels
//     Channels.Tokens   UInt32 r  security tokens issued on secured channels
//                                 since the start (first ones and renewals)
//                                                           ns=1;s=Channels.Tokens
//     Channels.Lifetime UInt32 r  the revised lifetime (ms) of the last one,
//                                 0 before the first        ns=1;s=Channels.Lifetime
//   Objects/Strings (only with --string)                    ns=1;s=Strings
//     <ID>          String r   VALUE of its --string, changed by "set"  ns=1;s=<ID>
"use strict";

// node-opcua logs through console.log; stdout carries only the LISTENING line.
const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();

const path = require("node:path");
const os = require("node:os");
const fs = require("node:fs");

function usage(msg) {
  if (msg) process.stderr.write(`ua_peer_server: ${msg}\n`);
  process.stderr.write(
    "usage: node ua_peer_server.js --port P [--bench N] [--anonymous on|off]\n" +
      "         [--cert server.pem --key server_key.pem] [--secure-only] [--trust-all]\n" +
      "         [--counter MS] [--tick MS] [--channel-stats]\n" +
      "         [--user NAME=PASSWORD]... [--string ID=VALUE]...\n"
  );
  process.exit(2);
}

function parseArgs(argv) {
  const o = {
    port: null,
    bench: 0,
    anonymous: true,
    cert: null,
    key: null,
    secureOnly: false,
    trustAll: false,
    counter: 0,
    tick: 0,
    channelStats: false,
    users: new Map(), // --user: name -> password
    strings: new Map() // --string: id -> value
  };
  const pair = (flag, text) => {
    const eq = text.indexOf("=");
    if (eq <= 0) usage(`${flag} takes NAME=VALUE`);
    return [text.slice(0, eq), text.slice(eq + 1)];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--port") o.port = Number(next());
    else if (a === "--bench") o.bench = Number(next());
    else if (a === "--anonymous") {
      const v = next();
      if (v !== "on" && v !== "off") usage("--anonymous takes on or off");
      o.anonymous = v === "on";
    } else if (a === "--cert") o.cert = next();
    else if (a === "--key") o.key = next();
    else if (a === "--secure-only") o.secureOnly = true;
    else if (a === "--trust-all") o.trustAll = true;
    else if (a === "--counter") {
      o.counter = Number(next());
      if (!Number.isInteger(o.counter) || o.counter <= 0) usage("--counter takes a period in ms > 0");
    }
    else if (a === "--tick") {
      o.tick = Number(next());
      if (!Number.isInteger(o.tick) || o.tick <= 0) usage("--tick takes a period in ms > 0");
    }
    else if (a === "--channel-stats") o.channelStats = true;
    else if (a === "--user") o.users.set(...pair(a, next()));
    else if (a === "--string") o.strings.set(...pair(a, next()));
    else usage(`unknown argument ${a}`);
  }
  if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) usage("--port P is required (0..65535)");
  if (!Number.isInteger(o.bench) || o.bench < 0) usage("--bench takes a count >= 0");
  if (!o.cert !== !o.key) usage("--cert and --key go together");
  for (const f of [o.cert, o.key]) if (f && !fs.existsSync(f)) usage(`no such file ${f}`);
  return o;
}

const opts = parseArgs(process.argv.slice(2));

// Each peer keeps its certificates in a scratch folder of its own (node-opcua
// puts its PKI under $XDG_CONFIG_HOME): nothing is written to $HOME and
// parallel peers share no state.
const pkiRoot = fs.mkdtempSync(path.join(os.tmpdir(), "ua-peer-server-"));
const removePki = () => fs.rmSync(pkiRoot, { recursive: true, force: true });
process.env.XDG_CONFIG_HOME = pkiRoot;

// Signals are handled from the start: a peer stopped while node-opcua still
// loads exits 0 and leaves nothing behind.
let server = null; // set once listening
let counterTimer = null; // --counter
let tickTimer = null; // --tick
let stopping = false;
const stop = (signal) => {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`ua_peer_server: ${signal}, shutting down\n`);
  if (counterTimer) clearInterval(counterTimer);
  if (tickTimer) clearInterval(tickTimer);
  const exit = () => {
    removePki();
    process.exit(0);
  };
  // A shutdown that hangs must not keep the test waiting for ever.
  setTimeout(exit, 5000).unref();
  if (!server) return exit();
  server
    .shutdown(0)
    .catch((err) => process.stderr.write(`ua_peer_server: shutdown: ${err.message}\n`))
    .finally(exit);
};
process.on("SIGTERM", () => stop("SIGTERM"));
process.on("SIGINT", () => stop("SIGINT"));

const {
  OPCUAServer,
  DataType,
  Variant,
  StatusCodes,
  MessageSecurityMode,
  OPCUACertificateManager
} = require("node-opcua");

// Big enough for a 5 MB ByteString each way with room to spare.
const MAX_MESSAGE = 64 * 1024 * 1024;
const MAX_CHUNKS = 9000;

// What the server acknowledges to a client's Hello: buffer sizes as asked
// (within 8 KiB..512 KiB), message size and chunk count as asked but never
// below what a 5 MB ByteString needs, and "no limit" (0) mapped to our ceiling.
function adjustTransportLimits(hello) {
  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
  const receiveBufferSize = clamp(hello.receiveBufferSize || 65536, 8192, 512 * 1024);
  const sendBufferSize = clamp(hello.sendBufferSize || 65536, 8192, 512 * 1024);
  const maxMessageSize = hello.maxMessageSize ? Math.min(hello.maxMessageSize, MAX_MESSAGE) : MAX_MESSAGE;
  const needed = Math.ceil(maxMessageSize / Math.min(receiveBufferSize, sendBufferSize));
  const maxChunkCount = hello.maxChunkCount ? Math.min(hello.maxChunkCount, MAX_CHUNKS) : Math.min(needed, MAX_CHUNKS);
  return { receiveBufferSize, sendBufferSize, maxMessageSize, maxChunkCount };
}

function buildAddressSpace(server) {
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  if (ns.index !== 1) throw new Error(`own namespace has index ${ns.index}, expected 1`);
  const objects = addressSpace.rootFolder.objects;

  const testObject = ns.addObject({
    nodeId: "ns=1;s=TestObject",
    browseName: "TestObject",
    organizedBy: objects
  });

  const variable = (id, dataType, value, writable) =>
    ns.addVariable({
      componentOf: testObject,
      nodeId: `ns=1;s=${id}`,
      browseName: id,
      dataType,
      valueRank: -1,
      accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
      minimumSamplingInterval: 0,
      value: new Variant({ dataType: DataType[dataType], value })
    });
  variable("Test.Double", "Double", 1.5, true);
  variable("Test.Int32", "Int32", 7, true);
  variable("Test.ReadOnly", "Int32", 42, false);
  variable("Test.String", "String", "hello", false);

  if (opts.counter > 0) {
    const counter = variable("Test.Counter", "Int32", 0, false);
    let n = 0;
    counterTimer = setInterval(() => {
      n = (n + 1) | 0;
      counter.setValueFromSource(new Variant({ dataType: DataType.Int32, value: n }));
    }, opts.counter);
  }

  const concat = ns.addMethod(testObject, {
    nodeId: "ns=1;s=Concat",
    browseName: "Concat",
    inputArguments: [
      { name: "a", dataType: DataType.String, valueRank: -1 },
      { name: "b", dataType: DataType.String, valueRank: -1 }
    ],
    outputArguments: [{ name: "r", dataType: DataType.String, valueRank: -1 }]
  });
  concat.bindMethod(async (inputArguments, _context) => {
    const [a, b] = inputArguments.map((v) => v.value);
    return {
      statusCode: StatusCodes.Good,
      outputArguments: [{ dataType: DataType.String, value: `${a}|${b}` }]
    };
  });

  const blob = ns.addMethod(testObject, {
    nodeId: "ns=1;s=Blob",
    browseName: "Blob",
    inputArguments: [{ name: "data", dataType: DataType.ByteString, valueRank: -1 }],
    outputArguments: [
      { name: "size", dataType: DataType.UInt32, valueRank: -1 },
      { name: "data", dataType: DataType.ByteString, valueRank: -1 }
    ]
  });
  blob.bindMethod(async (inputArguments, _context) => {
    const data = inputArguments[0].value || Buffer.alloc(0);
    return {
      statusCode: StatusCodes.Good,
      outputArguments: [
        { dataType: DataType.UInt32, value: data.length },
        { dataType: DataType.ByteString, value: data }
      ]
    };
  });

  if (opts.bench > 0) {
    const bench = ns.addObject({ nodeId: "ns=1;s=Bench", browseName: "Bench", organizedBy: objects });
    const benchVariables = [];
    for (let i = 0; i < opts.bench; i++) {
      benchVariables.push(ns.addVariable({
        componentOf: bench,
        nodeId: `ns=1;s=Bench.${i}`,
        browseName: `Bench.${i}`,
        dataType: "Double",
        valueRank: -1,
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        minimumSamplingInterval: 0,
        value: new Variant({ dataType: DataType.Double, value: i + 0.5 })
      }));
    }
    // Read-only to clients; the server itself sets them from the source.
    if (opts.tick > 0) {
      let round = 0;
      tickTimer = setInterval(() => {
        round++;
        const sourceTimestamp = new Date();
        benchVariables.forEach((v, i) =>
          v.setValueFromSource(new Variant({ dataType: DataType.Double, value: round * 100000 + i }), StatusCodes.Good, sourceTimestamp)
        );
      }, opts.tick);
    }
  }

  if (opts.channelStats) {
    const channels = ns.addObject({ nodeId: "ns=1;s=Channels", browseName: "Channels", organizedBy: objects });
    const stat = (id, get) =>
      ns.addVariable({
        componentOf: channels,
        nodeId: `ns=1;s=${id}`,
        browseName: id,
        dataType: "UInt32",
        valueRank: -1,
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        minimumSamplingInterval: 100,
        value: { get: () => new Variant({ dataType: DataType.UInt32, value: get() }) }
      });
    stat("Channels.Tokens", () => tokenStats.tokens);
    stat("Channels.Lifetime", () => tokenStats.lifetime);
  }

  if (opts.strings.size > 0) {
    const strings = ns.addObject({ nodeId: "ns=1;s=Strings", browseName: "Strings", organizedBy: objects });
    for (const [id, value] of opts.strings) {
      stringVariables.set(id, ns.addVariable({
        componentOf: strings,
        nodeId: `ns=1;s=${id}`,
        browseName: id,
        dataType: "String",
        valueRank: -1,
        accessLevel: "CurrentRead",
        userAccessLevel: "CurrentRead",
        minimumSamplingInterval: 0,
        value: new Variant({ dataType: DataType.String, value })
      }));
    }
  }
}

// The --string variables by id, and the stdin commands that change them.
const stringVariables = new Map();
function readCommands() {
  const rl = require("node:readline").createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    const m = /^set (\S+) (.*)$/.exec(line);
    const v = m && stringVariables.get(m[1]);
    if (!v) {
      process.stdout.write(`error ${line}\n`);
      return;
    }
    v.setValueFromSource(new Variant({ dataType: DataType.String, value: m[2] }));
    process.stdout.write(`ok ${line}\n`);
  });
}

// What --channel-stats reports. node-opcua tells nobody about the tokens it
// issues, so every OpenSecureChannel response a secured channel sends is
// looked at on its way out: the channel's send_response is wrapped as soon as
// the channel exists (after HEL/ACK, before its first OpenSecureChannel).
const tokenStats = { tokens: 0, lifetime: 0 };
function watchTokens(server) {
  server.on("newChannel", (channel) => {
    const seen = new Set(); // token ids of this channel already counted
    const send = channel.send_response;
    channel.send_response = function (msgType, response, ...rest) {
      const token = msgType === "OPN" && response && response.securityToken;
      if (token && channel.securityMode !== MessageSecurityMode.None && !seen.has(token.tokenId)) {
        seen.add(token.tokenId);
        tokenStats.tokens += 1;
        tokenStats.lifetime = token.revisedLifetime;
      }
      return send.call(this, msgType, response, ...rest);
    };
  });
}

async function main() {
  const { security, identity } = common.serverSecurity(opts);
  if (opts.trustAll) {
    const serverCertificateManager = new OPCUACertificateManager({
      rootFolder: path.join(pkiRoot, "server-pki"),
      automaticallyAcceptUnknownCertificate: true
    });
    await serverCertificateManager.initialize();
    identity.serverCertificateManager = serverCertificateManager;
  }
  const uaServer = new OPCUAServer({
    port: opts.port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    ...security,
    ...identity,
    allowAnonymous: opts.anonymous,
    userManager: {
      isValidUser: (userName, password) =>
        (userName === "admin" && password === "admin-pw") ||
        (opts.users.has(userName) && opts.users.get(userName) === password)
    },
    transportSettings: { adjustTransportLimits },
    serverCapabilities: {
      maxByteStringLength: 16 * 1024 * 1024,
      maxStringLength: 16 * 1024 * 1024
    },
    maxConnectionsPerEndpoint: 50,
    isAuditing: false,
    buildInfo: { productName: "ua_peer_server" }
  });

  await uaServer.initialize();
  buildAddressSpace(uaServer);
  common.offerPlainUserName(uaServer);
  if (opts.channelStats) watchTokens(uaServer);
  await uaServer.start();
  if (stopping) return;
  server = uaServer;
  process.stdout.write(`LISTENING ${server.endpoints[0].port}\n`);
  if (opts.strings.size > 0) readCommands();
}

main().catch((err) => {
  process.stderr.write(`ua_peer_server: ${err && err.stack ? err.stack : err}\n`);
  removePki();
  process.exit(1);
});
