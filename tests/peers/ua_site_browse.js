#!/usr/bin/env node
// node-opcua client of the daemon's device address space on a site folder
// (a copy of examples/demo-site): what the site's device configuration and
// templates say must be there, and single reads, writes and method calls
// for the shell test around it.
//
//   node ua_site_browse.js --url opc.tcp://127.0.0.1:P --user U --password P <command>
//
// Commands:
//   browse --site DIR          every device of DIR/app/config/device_config.json
//                              has its object with the four folders; every point
//                              of its template is in the folder of its kind with
//                              its data type and access level; "Online" with its
//                              two-row enumeration, "vendor", "model" and
//                              "FaultWords" in the status folder.
//                              stdout: PASS <check> / FAIL <check>: <why>, then
//                              DONE <passed>/<total>
//   read KEY                   prints "<status> <value>" of ns=1;s=KEY
//   wait KEY good|bad SECONDS  reads every 0.2 s until the status is Good (or
//                              Bad); prints "<status> <value>", or "TIMEOUT
//                              <status> <value>" and exits 1
//   write KEY VALUE            writes VALUE as the variable's data type (Double,
//                              else Int32); prints the status name
//   call METHOD [IN ...]       calls ns=1;s=METHOD of the Advance object
//                              (ns=0;i=50000) with String inputs; prints
//                              "OK <outputs, tab-separated>" or "ERR <status>"
//
// Exit status: 0 done (browse: every check passed), 1 a check failed or the
// wait timed out, 2 usage, connection or script failure (reason on stderr).
// Security None only.
"use strict";

const common = require("./ua_peer_common.js");
common.logToStderr();
common.keepHostLookupsLocal();
const out = (line) => process.stdout.write(line + "\n");

const fs = require("node:fs");
const path = require("node:path");

function usage(msg) {
  process.stderr.write(`ua_site_browse: ${msg}\n`);
  process.exit(2);
}

const opts = { url: null, user: null, password: null, site: null, rest: [] };
{
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => (i + 1 < argv.length ? argv[++i] : usage(`${a} needs a value`));
    if (a === "--url") opts.url = next();
    else if (a === "--user") opts.user = next();
    else if (a === "--password") opts.password = next();
    else if (a === "--site") opts.site = next();
    else opts.rest.push(a);
  }
}
if (!opts.url || !/^opc\.tcp:\/\//.test(opts.url)) usage("--url opc.tcp://host:port is required");
const command = opts.rest[0];
if (!command) usage("no command");

const { remove: removePki } = common.scratchPki("ua_site_browse");

const {
  UserTokenType,
  AttributeIds,
  BrowseDirection,
  DataType,
  NodeClass,
  resolveNodeId
} = require("node-opcua");

const sc = (s) => (s && s.name ? s.name : String(s));
const idStr = (n) => (n && n.toString ? n.toString() : String(n));
const sameId = (a, b) => !!a && idStr(resolveNodeId(idStr(a))) === idStr(resolveNodeId(idStr(b)));
const ns1 = (s) => `ns=1;s=${s}`;

// JSON with whole-line "//" comments, as the site's files are written.
function readJson(file) {
  const text = fs.readFileSync(file, "utf8").replace(/^\s*\/\/.*$/gm, "");
  return JSON.parse(text);
}

async function browse(session, nodeId, direction) {
  const r = await session.browse({
    nodeId,
    referenceTypeId: null,
    browseDirection: direction === undefined ? BrowseDirection.Forward : direction,
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63
  });
  if (sc(r.statusCode) !== "Good") throw new Error(`browse ${nodeId}: ${sc(r.statusCode)}`);
  return r.references || [];
}

// Forward Organizes/HasComponent/... children by browse name.
async function children(session, nodeId) {
  const m = new Map();
  for (const r of await browse(session, nodeId))
    if (r.isForward && r.nodeClass !== NodeClass.DataType && !sameId(r.referenceTypeId, "i=40"))
      m.set(r.browseName.name, r);
  return m;
}

async function attr(session, nodeId, attributeId) {
  const dv = await session.read({ nodeId, attributeId });
  return dv;
}

// The folder of a template point: by its property, read or write.
function folderOf(point, write) {
  const p = point.property || "realdata";
  if (p === "system") return "STATUS";
  if (p === "alarm") return "ALARM";
  return write ? "SETTING" : "DATA";
}

async function browseSite(session) {
  if (!opts.site) usage("browse needs --site DIR");
  let passed = 0;
  let total = 0;
  const check = async (name, fn) => {
    total++;
    try {
      await fn();
      passed++;
      out(`PASS ${name}`);
    } catch (e) {
      out(`FAIL ${name}: ${e.message}`);
    }
  };
  const expect = (cond, msg) => {
    if (!cond) throw new Error(msg);
  };

  const cfg = readJson(path.join(opts.site, "app/config/device_config.json"));
  const devices = [];
  for (const cls of cfg.dev_class || []) for (const d of cls.devs || []) devices.push(d);
  const top = await children(session, "i=85");
  for (const dev of devices) {
    const no = dev.no;
    const tpl = readJson(path.join(opts.site, "app/template", dev.template));
    await check(`${no} object and folders`, async () => {
      expect(top.has(no), "no object under Objects");
      expect(sameId(top.get(no).nodeId, ns1(no)), `object id ${idStr(top.get(no).nodeId)}`);
      expect(sameId(top.get(no).typeDefinition, "i=61"), "not a FolderType");
      const dn = (await attr(session, ns1(no), AttributeIds.DisplayName)).value.value;
      expect(dn.locale === "zh_CN" && dn.text === dev.name, `display name ${dn.locale}:${dn.text}`);
      const kids = await children(session, ns1(no));
      const names = [...kids.keys()].sort().join(",");
      expect(names === "ALARM,DATA,SETTING,STATUS", `folders ${names}`);
      for (const f of ["STATUS", "DATA", "SETTING", "ALARM"])
        expect(sameId(kids.get(f).nodeId, ns1(`${no}.${f}`)), `folder ${f} is ${idStr(kids.get(f).nodeId)}`);
    });
    const folders = {};
    for (const f of ["STATUS", "DATA", "SETTING", "ALARM"]) folders[f] = await children(session, ns1(`${no}.${f}`));
    await check(`${no} points by kind`, async () => {
      const sections = [
        [tpl.read_reg || [], false],
        [tpl.write_reg || [], true]
      ];
      let n = 0;
      for (const [points, write] of sections) {
        for (const p of points) {
          if (p.property === "sf") continue;
          const folder = folderOf(p, write);
          const key = `${no}.${p.tag}`;
          const ref = folders[folder].get(p.tag);
          expect(ref, `${p.tag} not in ${folder}`);
          expect(sameId(ref.nodeId, ns1(key)), `${p.tag} is ${idStr(ref.nodeId)}`);
          const dt = (await attr(session, ns1(key), AttributeIds.DataType)).value.value;
          const float = p.type === "float";
          const enumerated = !float && typeof p.desc === "string" && p.desc.length >= 3;
          const want = float ? "i=11" : enumerated ? ns1(`${key}_enum`) : "i=6";
          expect(sameId(dt, want), `${p.tag} data type ${idStr(dt)}, not ${want}`);
          const al = (await attr(session, ns1(key), AttributeIds.AccessLevel)).value.value;
          expect(al === (write ? 3 : 1), `${p.tag} access level ${al}`);
          n++;
        }
      }
      expect(n > 0, "the template has no points");
    });
    await check(`${no} status variables`, async () => {
      for (const v of ["Online", "vendor", "model", "FaultWords"])
        expect(folders.STATUS.has(v), `${v} not in STATUS`);
      const vendor = (await attr(session, ns1(`${no}.vendor`), AttributeIds.Value)).value.value;
      expect(vendor === tpl.info.vendor, `vendor ${vendor}`);
    });
    await check(`${no} Online enumeration`, async () => {
      const type = ns1(`${no}.Online_enum`);
      const dt = (await attr(session, ns1(`${no}.Online`), AttributeIds.DataType)).value.value;
      expect(sameId(dt, type), `Online data type ${idStr(dt)}`);
      const up = await browse(session, type, BrowseDirection.Inverse);
      expect(up.some((r) => sameId(r.referenceTypeId, "i=45") && sameId(r.nodeId, "i=29")),
        "not a subtype of Enumeration");
      const prop = (await browse(session, type)).find((r) => sameId(r.referenceTypeId, "i=46"));
      expect(prop && prop.browseName.name === "EnumValues", "no EnumValues property");
      const rows = (await attr(session, prop.nodeId, AttributeIds.Value)).value.value;
      expect(Array.isArray(rows) && rows.length === 2, `rows ${JSON.stringify(rows)}`);
      const text = rows.map((r) => `${Number(r.value[1] !== undefined ? r.value[1] : r.value)}:${r.displayName.text}`);
      expect(text.join(";") === "0:Offline;1:Online", `rows ${text.join(";")}`);
    });
  }
  out(`DONE ${passed}/${total}`);
  return passed === total ? 0 : 1;
}

function valueText(dv) {
  const v = dv.value ? dv.value.value : null;
  return v === null || v === undefined ? "null" : String(v);
}

async function readCmd(session, key) {
  const dv = await attr(session, ns1(key), AttributeIds.Value);
  out(`${sc(dv.statusCode)} ${valueText(dv)}`);
  return 0;
}

async function waitCmd(session, key, want, seconds) {
  const wanted = want === "good" ? "Good" : "Bad";
  const until = Date.now() + Number(seconds) * 1000;
  let dv;
  for (;;) {
    dv = await attr(session, ns1(key), AttributeIds.Value);
    const s = sc(dv.statusCode);
    if (wanted === "Good" ? s === "Good" : s.startsWith("Bad")) break;
    if (Date.now() > until) {
      out(`TIMEOUT ${s} ${valueText(dv)}`);
      return 1;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  out(`${sc(dv.statusCode)} ${valueText(dv)}`);
  return 0;
}

async function writeCmd(session, key, value) {
  const dt = (await attr(session, ns1(key), AttributeIds.DataType)).value.value;
  const dataType = sameId(dt, "i=11") ? DataType.Double : DataType.Int32;
  const s = await session.write({
    nodeId: ns1(key),
    attributeId: AttributeIds.Value,
    value: { value: { dataType, value: Number(value) } }
  });
  out(sc(s));
  return 0;
}

async function callCmd(session, method, inputs) {
  const r = await session.call({
    objectId: "ns=0;i=50000",
    methodId: ns1(method),
    inputArguments: inputs.map((v) => ({ dataType: DataType.String, value: v }))
  });
  if (sc(r.statusCode) !== "Good") {
    out(`ERR ${sc(r.statusCode)}`);
    return 0;
  }
  out(`OK ${(r.outputArguments || []).map((a) => String(a.value)).join("\t")}`);
  return 0;
}

async function main() {
  const client = common.noneClient("ua_site_browse");
  await client.connect(opts.url);
  const identity = opts.user
    ? { type: UserTokenType.UserName, userName: opts.user, password: opts.password || "" }
    : { type: UserTokenType.Anonymous };
  const session = await client.createSession(identity);
  const args = opts.rest.slice(1);
  let status;
  try {
    if (command === "browse") status = await browseSite(session);
    else if (command === "read" && args.length === 1) status = await readCmd(session, args[0]);
    else if (command === "wait" && args.length === 3) status = await waitCmd(session, ...args);
    else if (command === "write" && args.length === 2) status = await writeCmd(session, ...args);
    else if (command === "call" && args.length >= 1) status = await callCmd(session, args[0], args.slice(1));
    else usage(`bad command ${opts.rest.join(" ")}`);
  } finally {
    await session.close().catch(() => {});
    await client.disconnect().catch(() => {});
  }
  return status;
}

main()
  .then((status) => {
    removePki();
    process.exit(status);
  })
  .catch((e) => {
    process.stderr.write(`ua_site_browse: ${e && e.stack ? e.stack : e}\n`);
    removePki();
    process.exit(2);
  });
