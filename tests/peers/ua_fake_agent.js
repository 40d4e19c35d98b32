#!/usr/bin/env node
// A group member's OPC UA side as a master sees it: a local controller's
// management agent (or a slave controller), for the tests of the member
// channel and the peer calls.
//
//   node ua_fake_agent.js --spec SPEC.json [--port P] [--host 127.0.0.N]
//        [--cert server.pem --key server_key.pem --secure-only]
//
// Listens on --host (a loopback address; 127.0.0.1 by default; --port 0, the
// default, picks a free port) and prints
// "LISTENING <port>" once it serves. SPEC:
//   {"users": {"host": "pw", ...},            logins (no anonymous session)
//    "variables": [{"name": "LC.Soc", "type": "Double", "value": 1.5,
//                   "refuse": false,           a write is refused (BadUserAccessDenied)
//                   "late": false}],           made only on "add-late"
//    "bulk": [{"prefix": "PCS1", "count": 8000, "type": "Int32"}],
//                                              <prefix>.T<i>, value i, read-only
//    "cfg": {"<par>": "<reply>"},              what ReadCfg answers
//    "write_reply": "...",                     what WriteCfg answers ({"result":"ok"})
//    "agent_reply": "..."}                     what lcAgentSet answers ({"result":"ok"})
// Every agent also has "EmsHeartbeat" (Int32, writable). Types: Int32,
// Double, Float, String. "Advance" is ns=0;i=50000 with ReadCfg(par),
// WriteCfg(name, content) and lcAgentSet(name, command[, ipaddr]) in ns=1
// (the caller's own address is optional); every variable is ns=1;s=<name>.
//
// stdout, one line each:
//   WRITE <name> <value>         a write taken (the value as JSON)
//   REFUSED <name>               a write refused
//   CALL <method> <inputs JSON>  a method call
// Commands on stdin, one per line (each answered on stdout):
//   set <name> <JSON value>      -> SET <name>     the value changes at the source
//                                                  (NaN: a Double that is no number)
//   add-late                     -> ADDED <n>      the "late" variables appear
//   counts                       -> COUNTS <JSON>  requests served so far, by type
//   restart                      -> LISTENING <port>  a new server on the same port
//   cfg <par> [text]             -> CFG <par>      ReadCfg(par) answers text from now on
//                                                  (the rest of the line; none: "")
//   agent [text]                 -> AGENT          lcAgentSet answers text from now on
//                                                  (the rest of the line; none: "")
//   hold <ms>                    -> HOLD <ms>      the next lcAgentSet answers that late
// SIGTERM or SIGINT ends it (exit 0). Everything else goes to stderr.
"use strict";

const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();

const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");

function usage(msg) {
  if (msg) process.stderr.write(`ua_fake_agent: ${msg}\n`);
  process.stderr.write(
    "usage: node ua_fake_agent.js --spec SPEC.json [--port P] [--host 127.0.0.N] [--cert C --key K --secure-only]\n"
  );
  process.exit(2);
}

const opts = { port: 0, host: "127.0.0.1", spec: null, cert: null, key: null, secureOnly: false };
{
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => (i + 1 < argv.length ? argv[++i] : usage(`${a} needs a value`));
    if (a === "--port") opts.port = Number(next());
    else if (a === "--host") opts.host = next();
    else if (a === "--spec") opts.spec = next();
    else if (a === "--cert") opts.cert = next();
    else if (a === "--key") opts.key = next();
    else if (a === "--secure-only") opts.secureOnly = true;
    else usage(`unknown argument ${a}`);
  }
  if (!opts.spec || !fs.existsSync(opts.spec)) usage("--spec SPEC.json is required");
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) usage("--port takes 0..65535");
  if (!opts.cert !== !opts.key) usage("--cert and --key go together");
  if (!/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(opts.host)) usage("--host takes a loopback address (127.x.y.z)");
}
const spec = JSON.parse(fs.readFileSync(opts.spec, "utf8"));
const users = spec.users || {};

const { root: pkiRoot, remove: removePki } = common.scratchPki("ua-fake-agent");
const {
  OPCUAServer,
  DataType,
  Variant,
  StatusCodes,
  OPCUACertificateManager
} = require("node-opcua");

const out = (line) => process.stdout.write(line + "\n");

// A method whose input list names a first optional argument also takes the
// calls that leave out that argument and those after it (lcAgentSet with or
// without the caller's address); node-opcua itself wants every one.
{
  const argumentList = require("node-opcua-address-space/dist/api/helpers/argument_list.js");
  const strict = argumentList.verifyArguments_ArgumentList;
  argumentList.verifyArguments_ArgumentList = (addressSpace, expected, given) => {
    const from = expected && expected.optionalFrom;
    const n = Array.isArray(given) ? given.length : 0;
    // The list is this call's own copy (below), which node-opcua checks
    // again after the call: cut to the arguments given.
    if (Number.isInteger(from) && n >= from && n < expected.length) expected.length = n;
    return strict(addressSpace, expected, given);
  };
}

let agentReply = spec.agent_reply ?? '{"result":"ok"}';
let holdMs = 0; // the delay of the next lcAgentSet answer

// The values, kept across restarts; by name.
const values = new Map();
const kinds = new Map(); // name -> {type, refuse}
function declare(name, type, value, refuse, bulk = false) {
  if (!DataType[type]) throw new Error(`unknown type ${type} of ${name}`);
  kinds.set(name, { type, refuse: !!refuse, bulk });
  values.set(name, value);
}
declare("EmsHeartbeat", "Int32", 0, false);
for (const v of spec.variables || []) declare(v.name, v.type, v.value, v.refuse);
for (const b of spec.bulk || []) for (let i = 0; i < b.count; i++) declare(`${b.prefix}.T${i}`, b.type, i, false, true);
const lateNames = new Set((spec.variables || []).filter((v) => v.late).map((v) => v.name));
let lateAdded = false;

const counts = {};
let server = null;
let folder = null; // the Objects folder of the member's variables
const nodes = new Map(); // name -> UAVariable

function addVariable(name) {
  const ns = server.engine.addressSpace.getOwnNamespace();
  const k = kinds.get(name);
  const dataType = DataType[k.type];
  if (k.bulk) {
    // Constants, so that thousands of them cost the agent nothing.
    nodes.set(name, ns.addVariable({
      componentOf: folder,
      nodeId: `ns=1;s=${name}`,
      browseName: name,
      dataType: k.type,
      valueRank: -1,
      accessLevel: "CurrentRead",
      userAccessLevel: "CurrentRead",
      minimumSamplingInterval: 0,
      value: new Variant({ dataType, value: values.get(name) })
    }));
    return;
  }
  // Sampled (every 100 ms at least) through the getter, so that a value set
  // from stdin reaches the subscribers.
  const v = ns.addVariable({
    componentOf: folder,
    nodeId: `ns=1;s=${name}`,
    browseName: name,
    dataType: k.type,
    valueRank: -1,
    accessLevel: "CurrentRead | CurrentWrite",
    userAccessLevel: "CurrentRead | CurrentWrite",
    minimumSamplingInterval: 100,
    value: {
      get: () => new Variant({ dataType, value: values.get(name) }),
      set: (variant) => {
        if (k.refuse) {
          out(`REFUSED ${name}`);
          return StatusCodes.BadUserAccessDenied;
        }
        values.set(name, variant.value);
        out(`WRITE ${name} ${JSON.stringify(variant.value)}`);
        return StatusCodes.Good;
      }
    }
  });
  nodes.set(name, v);
}

function buildAddressSpace() {
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const objects = addressSpace.rootFolder.objects;
  folder = ns.addObject({ nodeId: "ns=1;s=Member", browseName: "Member", organizedBy: objects });
  nodes.clear();
  for (const name of kinds.keys()) if (!lateNames.has(name) || lateAdded) addVariable(name);

  // "Advance" where a controller of this program has it: ns=0;i=50000.
  const advance = addressSpace.getNamespace(0).addObject({
    nodeId: "ns=0;i=50000",
    browseName: "Advance",
    organizedBy: objects
  });
  const method = (name, inputs, reply, optionalFrom) => {
    const m = ns.addMethod(advance, {
      nodeId: `ns=1;s=${name}`,
      browseName: name,
      inputArguments: inputs.map((n) => ({ name: n, dataType: DataType.String, valueRank: -1 })),
      outputArguments: [{ name: "resutl", dataType: DataType.String, valueRank: -1 }]
    });
    if (optionalFrom !== undefined) {
      const declared = m.getInputArguments.bind(m);
      m.getInputArguments = () => Object.assign([...declared()], { optionalFrom });
    }
    m.bindMethod(async (args, _context) => {
      const given = args.map((a) => a.value);
      out(`CALL ${name} ${JSON.stringify(given)}`);
      const value = await reply(given);
      return { statusCode: StatusCodes.Good, outputArguments: [{ dataType: DataType.String, value }] };
    });
  };
  method("ReadCfg", ["par"], ([par]) => (spec.cfg && par in spec.cfg ? spec.cfg[par] : ""));
  method("WriteCfg", ["name", "content"], () => spec.write_reply ?? '{"result":"ok"}');
  method(
    "lcAgentSet",
    ["name", "command", "ipaddr"],
    async () => {
      const text = agentReply;
      const ms = holdMs;
      holdMs = 0;
      if (ms > 0) await new Promise((resolve) => setTimeout(resolve, ms));
      return text;
    },
    2
  );
}

async function start() {
  const { security, identity } = common.serverSecurity(opts);
  // Any client certificate is taken (what is tested is the client's side).
  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiRoot, "server-pki"),
    automaticallyAcceptUnknownCertificate: true
  });
  await serverCertificateManager.initialize();
  const s = new OPCUAServer({
    port: opts.port,
    host: opts.host,
    hostname: opts.host,
    ...security,
    ...identity,
    serverCertificateManager,
    allowAnonymous: false,
    userManager: { isValidUser: (user, password) => users[user] !== undefined && users[user] === password },
    maxConnectionsPerEndpoint: 20,
    isAuditing: false,
    buildInfo: { productName: "ua_fake_agent" }
  });
  await s.initialize();
  server = s;
  buildAddressSpace();
  common.offerPlainUserName(s);
  s.on("request", (request) => {
    const type = request.schema ? request.schema.name : request.constructor.name;
    counts[type] = (counts[type] || 0) + 1;
  });
  await s.start();
  opts.port = s.endpoints[0].port; // a restart keeps it
  out(`LISTENING ${opts.port}`);
}

let busy = Promise.resolve();
const queue = (job) => {
  busy = busy.then(job).catch((e) => process.stderr.write(`ua_fake_agent: ${e && e.stack ? e.stack : e}\n`));
};

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const [cmd, name, ...rest] = line.trim().split(" ");
  queue(async () => {
    if (cmd === "set") {
      const text = rest.join(" ");
      values.set(name, text === "NaN" ? NaN : JSON.parse(text));
      out(`SET ${name}`);
    } else if (cmd === "add-late") {
      lateAdded = true;
      let n = 0;
      for (const late of lateNames) if (!nodes.has(late)) {
        addVariable(late);
        n++;
      }
      out(`ADDED ${n}`);
    } else if (cmd === "counts") {
      out(`COUNTS ${JSON.stringify(counts)}`);
    } else if (cmd === "cfg") {
      spec.cfg = spec.cfg || {};
      spec.cfg[name] = rest.join(" ");
      out(`CFG ${name}`);
    } else if (cmd === "agent") {
      agentReply = line.replace(/^\s*agent ?/, ""); // the rest of the line as it is
      out("AGENT");
    } else if (cmd === "hold") {
      holdMs = Math.max(0, Number(name) || 0);
      out(`HOLD ${holdMs}`);
    } else if (cmd === "restart") {
      await server.shutdown(0);
      server = null;
      await start();
    } else if (cmd) {
      process.stderr.write(`ua_fake_agent: unknown command ${cmd}\n`);
    }
  });
});

process.removeAllListeners("SIGTERM");
process.removeAllListeners("SIGINT");
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    const exit = () => {
      removePki();
      process.exit(0);
    };
    setTimeout(exit, 3000).unref();
    (server ? server.shutdown(0) : Promise.resolve()).catch(() => {}).finally(exit);
  });
}

queue(start);
