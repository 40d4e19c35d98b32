"use strict";
// What the node-opcua peer scripts set up first: node-opcua's console
// logging goes to stderr (stdout carries only the scripts' own lines), and
// host-name lookups are answered locally.
const util = require("node:util");

function logToStderr() {
  const writeErr = (...a) => process.stderr.write(util.format(...a) + "\n");
  console.log = console.info = console.warn = console.debug = console.error = writeErr;
  return writeErr;
}

// node-opcua looks up the host's fully qualified name (a forward and a reverse
// lookup of os.hostname()). Answer both locally so that running a peer never
// sends a DNS query anywhere.
function keepHostLookupsLocal() {
  const dns = require("node:dns");
  const os = require("node:os");
  const lookup = dns.lookup;
  const lookupService = dns.lookupService;
  dns.lookup = function (hostname, options, callback) {
    if (hostname === os.hostname()) {
      const cb = typeof options === "function" ? options : callback;
      const all = typeof options === "object" && options && options.all;
      process.nextTick(() => (all ? cb(null, [{ address: "127.0.0.1", family: 4 }]) : cb(null, "127.0.0.1", 4)));
      return {};
    }
    return lookup.apply(this, arguments);
  };
  dns.lookupService = function (address, port, callback) {
    if (address === "127.0.0.1") {
      process.nextTick(() => callback(null, os.hostname(), String(port)));
      return;
    }
    return lookupService.apply(this, arguments);
  };
}

// node-opcua keeps its PKI (a client makes a certificate even for security
// None) under $XDG_CONFIG_HOME: point it at a scratch folder that goes away
// on exit and on SIGTERM/SIGINT (exit status 2). Returns the folder and its
// remover.
function scratchPki(name) {
  const fs = require("node:fs");
  const os = require("node:os");
  const path = require("node:path");
  const root = fs.mkdtempSync(path.join(os.tmpdir(), name + "-"));
  const remove = () => fs.rmSync(root, { recursive: true, force: true });
  process.env.XDG_CONFIG_HOME = root;
  for (const signal of ["SIGTERM", "SIGINT"]) {
    process.on(signal, () => {
      process.stderr.write(`${name}: ${signal}\n`);
      remove();
      process.exit(2);
    });
  }
  return { root, remove };
}

// A node-opcua client over security None that never retries or keeps a
// session alive on its own: what the test scripts connect with.
function noneClient(applicationName) {
  const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua");
  return OPCUAClient.create({
    applicationName,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 50, maxDelay: 100 },
    requestedSessionTimeout: 60000,
    keepSessionAlive: false
  });
}

// The frame of a one-session script: logging to stderr, local host lookups,
// the "--key value" arguments (a usage line and exit 2 when check(args)
// fails), a scratch PKI, a None client on args.url with a session (user
// name and password when args.user is given, else anonymous), then
// body(session, args, out). Exit with the number body returned (0 when it
// returned none), 2 (the reason on stderr) when anything failed.
function runSession(name, usage, check, body) {
  logToStderr();
  keepHostLookupsLocal();
  const out = (line) => process.stdout.write(line + "\n");
  const args = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];
  if (!args.url || !/^opc\.tcp:\/\//.test(args.url) || !check(args)) {
    process.stderr.write(`usage: node ${name}.js ${usage}\n`);
    process.exit(2);
  }
  const { remove } = scratchPki(name);
  const { UserTokenType } = require("node-opcua");
  const main = async () => {
    const client = noneClient(name);
    await client.connect(args.url);
    try {
      const session = await client.createSession(
        args.user ? { type: UserTokenType.UserName, userName: args.user, password: args.password } : undefined
      );
      try {
        return await body(session, args, out);
      } finally {
        await session.close().catch(() => {});
      }
    } finally {
      await client.disconnect().catch(() => {});
    }
  };
  main()
    .then((status) => {
      remove();
      process.exit(typeof status === "number" ? status : 0);
    })
    .catch((e) => {
      process.stderr.write(`${name}: ${e && e.message ? e.message : e}\n`);
      remove();
      process.exit(2);
    });
}

// node-opcua offers user names on a None endpoint only with an encrypted
// password (a policy of its own), and none of those survive when the only
// security policy is None. Our client sends the password in the clear on a None
// channel, so offer the plain user name policy node-opcua knows for that case.
function offerPlainUserName(server) {
  const { MessageSecurityMode, UserTokenPolicy, UserTokenType } = require("node-opcua");
  for (const endPoint of server.endpoints) {
    for (const description of endPoint.endpointDescriptions()) {
      // Secured endpoints keep node-opcua's own policies: the password is
      // encrypted there. The discovery-only None endpoint of --secure-only
      // takes no session at all.
      if (description.securityMode !== MessageSecurityMode.None || description.restricted) continue;
      const tokens = description.userIdentityTokens || [];
      if (tokens.some((t) => t.tokenType === UserTokenType.UserName && !t.securityPolicyUri)) continue;
      tokens.unshift(
        new UserTokenPolicy({
          policyId: "username",
          tokenType: UserTokenType.UserName,
          issuedTokenType: null,
          issuerEndpointUrl: null,
          securityPolicyUri: null
        })
      );
      description.userIdentityTokens = tokens;
    }
  }
}

// The certificate's application URI: node-opcua wants its applicationUri to
// be the one its certificate names.
function certificateUri(file) {
  const { readCertificate, exploreCertificate } = require("node-opcua-crypto");
  const san = exploreCertificate(readCertificate(file)).tbsCertificate.extensions?.subjectAltName;
  const uris = (san && san.uniformResourceIdentifier) || [];
  if (!uris.length) throw new Error(`${file} names no application URI`);
  return uris[0];
}

// The OPCUAServer options of a peer's security: Basic256Sha256 with
// SignAndEncrypt and Sign when opts.secureOnly, else None only; with
// opts.cert and opts.key (PEM) the server's identity, its application URI
// the certificate's.
function serverSecurity(opts) {
  const path = require("node:path");
  const { MessageSecurityMode, SecurityPolicy } = require("node-opcua");
  const security = opts.secureOnly
    ? {
        securityPolicies: [SecurityPolicy.Basic256Sha256],
        securityModes: [MessageSecurityMode.SignAndEncrypt, MessageSecurityMode.Sign]
      }
    : { securityPolicies: [SecurityPolicy.None], securityModes: [MessageSecurityMode.None] };
  const identity = {};
  if (opts.cert) {
    identity.certificateFile = path.resolve(opts.cert);
    identity.privateKeyFile = path.resolve(opts.key);
    identity.serverInfo = { applicationUri: certificateUri(opts.cert) };
  }
  return { security, identity };
}

module.exports = {
  logToStderr,
  keepHostLookupsLocal,
  scratchPki,
  noneClient,
  runSession,
  offerPlainUserName,
  certificateUri,
  serverSecurity
};
