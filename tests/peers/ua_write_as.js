// One login's write of a variable and its read back, made with node-opcua.
//
//   node ua_write_as.js --url opc.tcp://127.0.0.1:P --user U --password P --node NODEID --value TEXT
//
// The value goes out as the variable's data type as the server gives it
// (String, Double or Float, else Int32 for the other numbers), then the
// variable is read in the same session. Prints two lines
//   WRITE <status name>
//   READ <status name> <value, "null" when there is none>
// Exit 0 when both were answered, 2 otherwise (the reason on stderr).
"use strict";

const common = require("./ua_peer_common.js");

common.runSession(
  "ua_write_as",
  "--url URL --user U --password P --node NODEID --value TEXT",
  (args) => !!args.node && args.value !== undefined,
  async (session, args, out) => {
    const { AttributeIds, DataType } = require("node-opcua");
    const type = (await session.read({ nodeId: args.node, attributeId: AttributeIds.DataType })).value.value;
    const id = type && type.namespace === 0 ? Number(type.value) : -1;
    let variant;
    if (id === DataType.String) variant = { dataType: DataType.String, value: args.value };
    else if (id === DataType.Double || id === DataType.Float) variant = { dataType: id, value: Number(args.value) };
    else variant = { dataType: DataType.Int32, value: Number(args.value) };
    const status = await session.write({ nodeId: args.node, attributeId: AttributeIds.Value, value: { value: variant } });
    out(`WRITE ${status.name}`);
    const dv = await session.read({ nodeId: args.node, attributeId: AttributeIds.Value });
    const v = dv.value ? dv.value.value : null;
    out(`READ ${dv.statusCode.name} ${v === null || v === undefined ? "null" : String(v)}`);
  }
);
