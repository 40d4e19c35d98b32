#!/usr/bin/env node
// node-opcua client of a virtual battery unit in the daemon's address space.
//
//   node bau_browse.js --url opc.tcp://127.0.0.1:P --user U --password P --bau BAU
//
// Checks that ns=1;s=BAU is an object under Objects with exactly the 15
// rack points as its variables (ns=1;s=BAU.<point>, browse name the point,
// display name its label), each read-only, "SOC" a Double, "Online" of the
// enumeration ns=1;s=BAU.Online_enum with the rows 0:离线 and 1:在线, the
// others Int32. stdout: PASS <check> / FAIL <check>: <why>, then
// DONE <passed>/<total>. Exit status: 0 every check passed, 1 one failed,
// 2 usage, connection or script failure. Security None only.
"use strict";

const path = require("node:path");
const common = require(path.join(__dirname, "../../peers/ua_peer_common.js"));
const { AttributeIds, BrowseDirection, NodeClass, resolveNodeId } = require("node-opcua");

const sc = (s) => (s && s.name ? s.name : String(s));
const idStr = (n) => (n && n.toString ? n.toString() : String(n));
const sameId = (a, b) => !!a && idStr(resolveNodeId(idStr(a))) === idStr(resolveNodeId(idStr(b)));
const ns1 = (s) => `ns=1;s=${s}`;

// The unit's points: browse name, display label, data type ("double",
// "int" or "enum").
const POINTS = [
  ["SOC", "RackSOC(%)", "double"],
  ["RackMaxVoltage", "Rack单体电压最高值(mV)", "int"],
  ["RackMinVoltage", "Rack单体电压最低值(mV)", "int"],
  ["CellVolLowWarn2", "单体欠压二级报警", "int"],
  ["CellVolLowWarn3", "单体欠压三级报警", "int"],
  ["RackVolLowWarn2", "总电压欠压二级报警", "int"],
  ["RackVolLowWarn3", "总电压欠压三级报警", "int"],
  ["CellVolHighWarn2", "单体过压二级报警", "int"],
  ["CellVolHighWarn3", "单体过压三级报警", "int"],
  ["RackVolHighWarn2", "总电压过压二级报警", "int"],
  ["RackVolHighWarn3", "总电压过压三级报警", "int"],
  ["RackMaxChargeCur", "BMS最大充电电流", "int"],
  ["RackMaxDisChaCur", "BMS最大放电电流", "int"],
  ["RackVoltage", "Rack电池总电压", "int"],
  ["Online", "在线", "enum"]
];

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
const attr = (session, nodeId, attributeId) => session.read({ nodeId, attributeId });

async function checkUnit(session, bau, out) {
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

  await check(`${bau} object`, async () => {
    const top = (await browse(session, "i=85")).find((r) => r.isForward && r.browseName.name === bau);
    expect(top, "no object under Objects");
    expect(sameId(top.nodeId, ns1(bau)), `object id ${idStr(top.nodeId)}`);
    expect(top.nodeClass === NodeClass.Object, `node class ${top.nodeClass}`);
  });
  const vars = new Map();
  for (const r of await browse(session, ns1(bau)))
    if (r.isForward && r.nodeClass === NodeClass.Variable) vars.set(r.browseName.name, r);
  await check(`${bau} has the 15 points`, async () => {
    const names = [...vars.keys()].sort().join(",");
    const want = POINTS.map((p) => p[0]).sort().join(",");
    expect(names === want, `variables ${names}`);
  });
  for (const [point, label, kind] of POINTS) {
    await check(`${bau}.${point}`, async () => {
      const key = `${bau}.${point}`;
      const ref = vars.get(point);
      expect(ref, "not there");
      expect(sameId(ref.nodeId, ns1(key)), `id ${idStr(ref.nodeId)}`);
      const dn = (await attr(session, ns1(key), AttributeIds.DisplayName)).value.value;
      expect(dn.locale === "zh_CN" && dn.text === label, `display name ${dn.locale}:${dn.text}`);
      const al = (await attr(session, ns1(key), AttributeIds.AccessLevel)).value.value;
      expect((al & 2) === 0 && (al & 1) === 1, `access level ${al}`);
      const dt = (await attr(session, ns1(key), AttributeIds.DataType)).value.value;
      const want = kind === "double" ? "i=11" : kind === "enum" ? ns1(`${key}_enum`) : "i=6";
      expect(sameId(dt, want), `data type ${idStr(dt)}, not ${want}`);
    });
  }
  await check(`${bau}.Online enumeration`, async () => {
    const type = ns1(`${bau}.Online_enum`);
    const up = await browse(session, type, BrowseDirection.Inverse);
    expect(up.some((r) => sameId(r.referenceTypeId, "i=45") && sameId(r.nodeId, "i=29")),
      "not a subtype of Enumeration");
    const prop = (await browse(session, type)).find((r) => sameId(r.referenceTypeId, "i=46"));
    expect(prop && prop.browseName.name === "EnumValues", "no EnumValues property");
    const rows = (await attr(session, prop.nodeId, AttributeIds.Value)).value.value;
    expect(Array.isArray(rows) && rows.length === 2, `rows ${JSON.stringify(rows)}`);
    const text = rows.map((r) => `${Number(r.value[1] !== undefined ? r.value[1] : r.value)}:${r.displayName.text}`);
    expect(text.join(";") === "0:离线;1:在线", `rows ${text.join(";")}`);
  });
  out(`DONE ${passed}/${total}`);
  return passed === total ? 0 : 1;
}

common.runSession(
  "bau_browse",
  "--url URL --user U --password P --bau BAU",
  (args) => !!args.bau,
  (session, args, out) => checkUnit(session, args.bau, out)
);
