// One secured login against an OPC UA server, with node-opcua.
//
//   node ua_secure_login.js --url opc.tcp://127.0.0.1:P --policy Basic256Sha256|Aes128_Sha256_RsaOaep|None
//        --mode Sign|SignAndEncrypt|None --cert client.pem --key client_key.pem
//        --user U --password P [--read ns=1;s=Test.Double]
//
// Prints one line: "OK <value read>" when the session is up and the read
// worked, else "ERR <status name or message>". Exit 0 for OK, 1 for ERR.
// No retries. The server's certificate is accepted as it comes (the test
// checks the client side of trust elsewhere).
"use strict";

const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const args = {};
const argv = process.argv.slice(2);
for (let i = 0; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];

const pkiRoot = fs.mkdtempSync(path.join(os.tmpdir(), "ua-secure-login-"));
process.env.XDG_CONFIG_HOME = pkiRoot;
const done = (line, code) => {
  process.stdout.write(line + "\n");
  fs.rmSync(pkiRoot, { recursive: true, force: true });
  process.exit(code);
};

const { OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, OPCUACertificateManager } =
  require("node-opcua");

async function main() {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pkiRoot, "pki"),
    automaticallyAcceptUnknownCertificate: true
  });
  await certificateManager.initialize();
  const client = OPCUAClient.create({
    applicationName: "ua_secure_login",
    applicationUri: args["app-uri"] || "urn:test:client",
    securityMode: MessageSecurityMode[args.mode || "SignAndEncrypt"],
    securityPolicy: SecurityPolicy[args.policy || "Basic256Sha256"],
    certificateFile: args.cert,
    privateKeyFile: args.key,
    clientCertificateManager: certificateManager,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 },
    requestedSessionTimeout: 60000,
    keepSessionAlive: false
  });
  try {
    await client.connect(args.url);
  } catch (e) {
    return done("ERR connect: " + e.message.split("\n")[0], 1);
  }
  let session;
  try {
    session = await client.createSession({
      type: UserTokenType.UserName,
      userName: args.user,
      password: args.password
    });
  } catch (e) {
    await client.disconnect().catch(() => {});
    const m = /Bad[A-Za-z]+/.exec(e.message);
    return done("ERR " + (m ? m[0] : e.message.split("\n")[0]), 1);
  }
  const dv = await session.read({ nodeId: args.read || "ns=1;s=Test.Double", attributeId: 13 });
  await session.close().catch(() => {});
  await client.disconnect().catch(() => {});
  if (!dv.statusCode.isGood()) return done("ERR read " + dv.statusCode.name, 1);
  return done("OK " + String(dv.value.value), 0);
}

main().catch((e) => done("ERR " + e.message.split("\n")[0], 1));
