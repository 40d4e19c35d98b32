// Method calls on an OPC UA server, made with node-opcua.
//
//   node ua_method_call.js --url opc.tcp://127.0.0.1:P [--user U --password P] --calls FILE
//                          [--diagnostics MASK]
//
// FILE is a JSON array of calls, each
//   {"object": "ns=0;i=50000", "method": "ns=1;s=Download",
//    "inputs": [{"type": "String", "value": "a.txt"}, {"type": "ByteString", "file": "/path"}]}
// (a ByteString input takes the bytes of "file", or "value" as UTF-8 text).
// All calls go out in one Call request of one session. For call i the
// script prints one line
//   CALL <i> <status name> <JSON array of {"type", "value"}>
// where a ByteString output is given as base64, and "SAVED <i> <j> <path>"
// when the call has "save" (a folder): output j of a ByteString goes to
// <save>/out<i>_<j>.bin. With --diagnostics the request header's
// returnDiagnostics is MASK (e.g. 192: the operation level's localized text
// and additional info) and call i with a diagnostic also prints
//   DIAG <i> {"text": <its localized text from the string table>, "info": <its additional info>}
// (null for what it lacks). Exit 0 when the request was answered, 2 otherwise.
"use strict";

const common = require("./ua_peer_common.js");
const fs = require("node:fs");
const path = require("node:path");

common.runSession(
  "ua_method_call",
  "--url URL [--user U --password P] --calls FILE [--diagnostics MASK]",
  (args) => !!args.calls,
  async (session, args, out) => {
    const { DataType } = require("node-opcua");
    const calls = JSON.parse(fs.readFileSync(args.calls, "utf8"));
    const requests = calls.map((c) => ({
      objectId: c.object,
      methodId: c.method,
      inputArguments: (c.inputs || []).map((a) => {
        const dataType = DataType[a.type];
        if (dataType === DataType.ByteString)
          return { dataType, value: a.file ? fs.readFileSync(a.file) : Buffer.from(a.value || "", "utf8") };
        return { dataType, value: a.value };
      })
    }));
    let results;
    let diagnostics = [];
    let table = [];
    if (args.diagnostics) {
      const { CallRequest } = require("node-opcua");
      const request = new CallRequest({
        requestHeader: { returnDiagnostics: Number(args.diagnostics) },
        methodsToCall: requests
      });
      const response = await new Promise((resolve, reject) =>
        session.performMessageTransaction(request, (err, r) => (err ? reject(err) : resolve(r)))
      );
      results = response.results || [];
      diagnostics = response.diagnosticInfos || [];
      table = response.responseHeader.stringTable || [];
    } else {
      results = await session.call(requests);
    }
    results.forEach((r, i) => {
      const outputs = (r.outputArguments || []).map((v, j) => {
        const type = DataType[v.dataType];
        if (v.dataType === DataType.ByteString) {
          const bytes = v.value || Buffer.alloc(0);
          if (calls[i].save) {
            const file = path.join(calls[i].save, `out${i}_${j}.bin`);
            fs.writeFileSync(file, bytes);
            out(`SAVED ${i} ${j} ${file}`);
          }
          return { type, value: bytes.toString("base64") };
        }
        return { type, value: v.value };
      });
      out(`CALL ${i} ${r.statusCode.name} ${JSON.stringify(outputs)}`);
      const d = diagnostics[i];
      const text = d && d.localizedText >= 0 && d.localizedText < table.length ? table[d.localizedText] : null;
      const info = d && typeof d.additionalInfo === "string" ? d.additionalInfo : null;
      if (text !== null || info !== null) out(`DIAG ${i} ${JSON.stringify({ text, info })}`);
    });
  }
);
