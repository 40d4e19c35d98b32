// Password guessing against an OPC UA server, with node-opcua (security
// None): one client, whose socket leaves from 127.0.0.1, tries --wrong
// wrong passwords and then one more; a second client, whose socket binds
// --from (another loopback address), logs in with the right password
// while that last attempt waits.
//
//   node ua_login_throttle.js --url opc.tcp://127.0.0.1:P --user U --password P
//        [--wrong 6] [--from 127.0.0.2]
//
// Prints one line per attempt, "guess <n> <ms> <status>", then
// "other <ms> <OK|status> <held|answered>": the second client's login time
// and whether the last guess was still unanswered when it was done; times
// in milliseconds of real time. Exit 0 when every line was printed, 1 on a
// failure of the script itself.
"use strict";

const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();
const net = require("node:net");

const args = { wrong: "6", from: "127.0.0.2" };
const argv = process.argv.slice(2);
for (let i = 0; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];

const { remove } = common.scratchPki("ua_login_throttle");
const done = (code) => {
  remove();
  process.exit(code);
};

// node-opcua opens its socket with net.createConnection and has no
// setting for the local address: a client made while localAddress is set
// binds it.
let localAddress = null;
const createConnection = net.createConnection;
net.createConnection = function (options, ...rest) {
  if (localAddress && options && typeof options === "object") options = { ...options, localAddress };
  return createConnection.call(this, options, ...rest);
};

const { UserTokenType } = require("node-opcua");

const statusOf = (err) => {
  const m = /Bad[A-Za-z]+/.exec(String(err && err.message));
  return m ? m[0] : "error";
};

// One login; its time and outcome.
async function login(client, password) {
  const started = Date.now();
  try {
    const session = await client.createSession({ type: UserTokenType.UserName, userName: args.user, password });
    await session.close().catch(() => {});
    return { ms: Date.now() - started, status: "OK" };
  } catch (err) {
    return { ms: Date.now() - started, status: statusOf(err) };
  }
}

async function main() {
  const guesser = common.noneClient("ua_login_throttle_guesser");
  await guesser.connect(args.url);
  // The guesser's socket is open: every socket made now is the other's.
  const other = common.noneClient("ua_login_throttle_other");
  localAddress = args.from;
  try {
    await other.connect(args.url);
  } finally {
    localAddress = null;
  }
  const wrong = Number(args.wrong);
  for (let n = 1; n <= wrong; n++) {
    const r = await login(guesser, args.password + "-wrong-" + n);
    process.stdout.write(`guess ${n} ${r.ms} ${r.status}\n`);
  }
  let answered = false;
  const last = login(guesser, args.password + "-wrong-last").then((r) => {
    answered = true;
    return r;
  });
  const mine = await login(other, args.password);
  const held = answered ? "answered" : "held";
  const r = await last;
  process.stdout.write(`guess ${wrong + 1} ${r.ms} ${r.status}\n`);
  process.stdout.write(`other ${mine.ms} ${mine.status} ${held}\n`);
  await other.disconnect().catch(() => {});
  await guesser.disconnect().catch(() => {});
}

main().then(
  () => done(0),
  (err) => {
    process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
    done(1);
  }
);
