// A session that stays up and answers for itself, with node-opcua: the
// owner in the tests where another client tries to take its session.
//
//   node ua_session_owner.js --url opc.tcp://127.0.0.1:P --policy None|Basic256Sha256
//        --mode None|Sign|SignAndEncrypt [--cert client.pem --key client_key.pem]
//        --user U --password P [--read ns=1;s=Test.Double]
//
// Prints "SESSION <authentication token> <ms from connect to activated>"
// once logged in (or "ERR <status or message>" and exits 1). Then for
// each line "read" on standard input it reads the node and prints
// "OK <value>" or "ERR <status name>"; standard input closing ends the
// session.
"use strict";

const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();
const path = require("node:path");
const readline = require("node:readline");
const pki = common.scratchPki("ua-session-owner");

const args = {};
const argv = process.argv.slice(2);
for (let i = 0; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];

const { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, OPCUACertificateManager } =
  require("node-opcua");

const done = (line, code) => {
  process.stdout.write(line + "\n");
  pki.remove();
  process.exit(code);
};
const statusOf = (e) => {
  const m = /Bad[A-Za-z]+/.exec(e.message);
  return m ? m[0] : e.message.split("\n")[0];
};

async function main() {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pki.root, "pki"),
    automaticallyAcceptUnknownCertificate: true
  });
  await certificateManager.initialize();
  const options = {
    applicationName: "ua_session_owner",
    applicationUri: "urn:test:client",
    securityMode: MessageSecurityMode[args.mode || "None"],
    securityPolicy: SecurityPolicy[args.policy || "None"],
    clientCertificateManager: certificateManager,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 },
    requestedSessionTimeout: 60000,
    keepSessionAlive: false
  };
  if (args.cert) {
    options.certificateFile = args.cert;
    options.privateKeyFile = args.key;
  }
  const client = OPCUAClient.create(options);
  const t0 = Date.now();
  let session;
  try {
    await client.connect(args.url);
    session = await client.createSession({ type: UserTokenType.UserName, userName: args.user, password: args.password });
  } catch (e) {
    await client.disconnect().catch(() => {});
    return done("ERR " + statusOf(e), 1);
  }
  process.stdout.write(`SESSION ${session.authenticationToken.toString()} ${Date.now() - t0}\n`);
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line.trim() !== "read") continue;
    try {
      const dv = await session.read({ nodeId: args.read || "ns=1;s=Test.Double", attributeId: 13 });
      process.stdout.write(dv.statusCode.isGood() ? `OK ${dv.value.value}\n` : `ERR ${dv.statusCode.name}\n`);
    } catch (e) {
      process.stdout.write("ERR " + statusOf(e) + "\n");
    }
  }
  await session.close().catch(() => {});
  await client.disconnect().catch(() => {});
  done("CLOSED", 0);
}

main().catch((e) => done("ERR " + e.message.split("\n")[0], 1));
