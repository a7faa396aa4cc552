// The page's protocol codecs against byte and JSON examples of the gateway's
// forms. Run: node --test frontend/test
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const P = require("../site/resources/protocol.js");

function hex(text) {
  return Uint8Array.from(text.trim().split(/\s+/).map((h) => parseInt(h, 16)));
}
function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0").toUpperCase()).join(" ");
}
function text(s) {  // a length-prefixed text, as hex
  const b = Buffer.from(s, "utf8");
  const n = Buffer.alloc(4);
  n.writeUInt32LE(b.length);
  return toHex(n) + (b.length ? " " + toHex(b) : "");
}

test("acknowledgement frame of a send (thread T1, promise P7)", () => {
  const frame = hex("5C 00 03 00 00 00 41 43 4B 03 02 00 00 00 54 31 02 00 00 00 50 37");
  assert.deepEqual(P.decodeFrame(frame), { status: 92, text: "ACK", kind: 3, type: "ack", thread: "T1", id: "P7" });
});

test("status frames: the session of a start, the thread of an accepted execute", () => {
  const cases = [
    [91, "session '0123456789abcdef0123456789abcdef' started", "", "0123456789abcdef0123456789abcdef"],
    [81, "reusing session 'aa11'", "", "aa11"],
    [92, "the request was accepted by the session", "T9", undefined],
    [99, "the session 'aa11' was gracefully stopped", "", undefined],
  ];
  for (const [code, description, thread, session] of cases) {
    const w = new P.ByteWriter().i16(code).text(description).u8(0);
    if (thread) w.text(thread);
    const f = P.decodeFrame(w.done());
    assert.equal(f.type, "status");
    assert.equal(f.status, code);
    assert.equal(f.text, description);
    assert.equal(f.session, session);
    assert.equal(f.thread, thread || undefined);
  }
});

test("commands in the binary form", () => {
  const cases = [
    ["start without sessions", P.binaryStart([]), "01 00 00 00 00"],
    ["start with two", P.binaryStart(["ab", "c"]), "01 02 00 00 00 " + text("ab") + " " + text("c")],
    ["polling", P.binaryPolling("s1"), "04 " + text("s1")],
    ["acknowledge", P.binaryAck("s1", "T1", "r9"), "02 06 " + [text("s1"), text("T1"), text("r9")].join(" ")],
    ["send of a click (no fields)", P.binarySend("s1", "T1", "P7", 3, 0x8021),
      "02 02 " + [text("s1"), text("T1"), text("P7")].join(" ") + " 03 00 21 80"],
    ["respond to a message box with Yes", P.binaryRespond("s1", "T1", "a2", 1, 0x809c, { nreturn: 6 }),
      "02 03 " + [text("s1"), text("T1"), text("a2")].join(" ") + " 01 00 9C 80 06 00 00 00"],
  ];
  for (const [name, bytes, expected] of cases) assert.equal(toHex(bytes), toHex(hex(expected)), name);
});

test("connect carries its fields in wire order, with defaults", () => {
  const bytes = P.binaryConnect("s", "T", { program: "demo", serverPort: 5025, endpointBroker: true, viewportWidth: 800 });
  const r = new P.ByteReader(bytes);
  assert.deepEqual([r.u8(), r.u8(), r.text(), r.text()], [2, 1, "s", "T"]);
  assert.deepEqual([r.text(), r.text(), r.text(), r.text(), r.text()], ["ISO-8859-1", "demo", "", "", ""]);
  assert.equal(r.u32(), 5025);
  assert.deepEqual([r.text(), r.text(), r.u32(), r.text(), r.text(), r.u8()], ["", "", 0, "", "", 1]);
  assert.deepEqual([r.u32(), r.u32(), r.u32(), r.u32(), r.u32()], [0, 0, 0, 800, 0]);
  assert.equal(r.left(), 0);
});

test("the browser's start message writes all twelve fields", () => {
  const bytes = P.encodeFields(P.Code.REMOTESTARTED, { rtype: 1, prog: "demo", params: ["a=1"], sResW: 1024 });
  assert.equal(toHex(bytes), toHex(hex([
    "01 00 00 00", "00 00 00 00", text("demo"), "00 00 00 00", "00", text(""), text(""),
    "01 00 00 00 " + text("a=1"), "00 00", "00 04 00 00", "00 00 00 00", "00 00 00 00"].join(" "))));
});

function response(kind, messages, extra) {
  const w = new P.ByteWriter().i16(200).text("OK").u8(kind).text("T1").text("0123abcd");
  if (extra) extra(w);
  w.i32(messages.length);
  for (const m of messages) w.raw(hex(m));
  return w.done();
}

test("a response of the dialog road decodes to its messages", () => {
  const dialog = [
    "07 02 01 00 02 00 01 00",  // MS_CREATEDIALOG on 1: ID 2, owner 1
    "F2 00 02 00 " + text("Stand-in dialog"),
    "28 00 01 00 03 00 02 00",  // MS_CREATEBUTTON: ID 3 in 2
    "F2 00 03 00 " + text("OK"),
    "F7 00 02 00",  // MS_SHOW: code and handle alone
    "9C 80 01 00 " + text("Go on?") + " " + text("Caption") + " 04 00 00 00",
  ];
  const f = P.decodeFrame(response(1, dialog));
  assert.equal(f.type, "response");
  assert.equal(f.thread, "T1");
  assert.equal(f.id, "0123abcd");
  assert.equal(f.error, undefined);
  assert.deepEqual(f.messages, [
    { code: 0x0207, comp: 1, fields: { ID: 2, ownerID: 1 } },
    { code: 0x00f2, comp: 2, fields: { cText: "Stand-in dialog" } },
    { code: 0x0028, comp: 1, fields: { ID: 3, ownerID: 2 } },
    { code: 0x00f2, comp: 3, fields: { cText: "OK" } },
    { code: 0x00f7, comp: 2, fields: {} },
    { code: 0x809c, comp: 1, fields: { text: "Go on?", caption: "Caption", flags: 4 } },
  ]);
});

test("a grid's messages decode to its columns and rows", () => {
  const grid = [
    "28 04 01 00 05 00 02 00",  // MS_CREATEGRID on 1: ID 5 in 2
    "CD 04 05 00 01 00 00 00 " + text("Name") + " 78 00 00 00 00 00 00 00 00",
    "CF 04 05 00 02 00 00 00 02 00 00 00 " + text("Opal") + " " + text("RPO_IMAGE=resources/images/logo.png"),
    "D0 04 05 00",  // MS_TGRIDCLEARROWS: no fields
  ];
  assert.deepEqual(P.decodeFrame(response(1, grid)).messages, [
    { code: 0x0428, comp: 1, fields: { ID: 5, ownerID: 2 } },
    { code: 0x04cd, comp: 5, fields: { columnID: 1, caption: "Name", width: 120, align: 0, headerFollowsDataAlign: false } },
    { code: 0x04cf, comp: 5, fields: { row: 2, data: ["Opal", "RPO_IMAGE=resources/images/logo.png"] } },
    { code: 0x04d0, comp: 5, fields: {} },
  ]);
});

test("a menu bar's and a toolbar's messages decode to their components", () => {
  const menus = [
    "1C 02 01 00 0A 00 02 00",  // MS_CREATEMENUBAR on 1: ID 10 in 2
    "36 00 01 00 0B 00 0A 00",  // MS_CREATEMENU: 11 in 10
    "37 00 01 00 0C 00 0B 00",  // MS_CREATEMENUITEM: 12 in 11
    "97 00 0B 00 0C 00",  // MS_MENUADDITEM on 11: item 12
    "BD 00 0C 00",  // MS_SETACTION: no fields
    "1E 02 0A 00 " + text("File") + " 0B 00 01",  // MS_MENUBARADDITEM on 10: menu 11
    "4C 00 01 00 14 00 02 00",  // MS_CREATETOOLBAR: 20 in 2
    "27 00 01 00 15 00 14 00",  // MS_CREATEBTNBMP: 21 in 20
  ];
  assert.deepEqual(P.decodeFrame(response(1, menus)).messages, [
    { code: 0x021c, comp: 1, fields: { ID: 10, ownerID: 2 } },
    { code: 0x0036, comp: 1, fields: { ID: 11, ownerID: 10 } },
    { code: 0x0037, comp: 1, fields: { ID: 12, ownerID: 11 } },
    { code: 0x0097, comp: 11, fields: { hWnd: 12 } },
    { code: 0x00bd, comp: 12, fields: {} },
    { code: 0x021e, comp: 10, fields: { text: "File", hControl: 11, isMenu: true } },
    { code: 0x004c, comp: 1, fields: { ID: 20, ownerID: 2 } },
    { code: 0x0027, comp: 1, fields: { ID: 21, ownerID: 20 } },
  ]);
  // A chosen item's action carries no fields.
  assert.equal(P.encodeFields(P.Code.ACTION).length, 0);
});

test("a response with result carries the promise and the reply before the messages", () => {
  const f = P.decodeFrame(response(2, ["F7 00 02 00"], (w) => w.text("P7").raw(hex("21 80 03 00"))));
  assert.equal(f.promise, "P7");
  assert.deepEqual(f.reply, { code: 0x8021, comp: 3, fields: {} });
  assert.deepEqual(f.messages, [{ code: 0x00f7, comp: 2, fields: {} }]);
});

test("an error report (method call 1065 with a text) and its variant forms", () => {
  const err = "ERR0002: N&atilde;o foi poss&iacute;vel\nPort = 1";
  const f = P.decodeFrame(response(1, ["29 04 01 00 01 00 00 00 01 00 00 00 43 " + text(err)]));
  assert.deepEqual(f.messages[0], { code: 0x0429, comp: 1, fields: { methodId: 1, params: [{ type: "C", value: err }] } });
  // A method 2 report: texts and numbers; "U" has no payload.
  const g = P.decodeFrame(response(1, [
    "29 04 01 00 02 00 00 00 03 00 00 00 43 " + text("boom") + " 4E 00 00 00 00 00 00 45 40 55"]));
  assert.deepEqual(g.messages[0].fields.params, [{ type: "C", value: "boom" }, { type: "N", value: 42 }, { type: "U", value: null }]);
});

test("a connection error's code in an error report shows as its text", () => {
  const cases = [
    [2, "Server disabled by the Administrator. Contact the System Administrator."],
    [3, "Communication error: Incompatible versions"],
    [4, "Communication error: No answer from client"],
    [5, "Communication error: Windows 95/98 does not support PIPE on server"],
    [6, "Communication error: Invalid protocol"],
    [7, "Communication error: Unsupported operating system"],
    [8, "Communication error: Sync error"],
    [9, "Communication error: Memory protocol not supported anymore"],
    [10, "Communication error: Error connecting"],
    [11, "Communication error: Attempt to communicate in a program running as job."],
    [12, "Server temporarily disabled. Contact the System Administrator."],
    [15, "Communication error: Remote File System doesn't support compilation/debug."],
    [16, "Disconnection by inactivity"],
    [17, "Communication error: Application Server didn't return valid data within the minimum wait time (TIMEOUT)."],
    [18, "Connection interrupted by the Administrator"],
    [19, "Forced server disconnection"],
    // Codes without a text of their own.
    [0, "Communication error: Undefined"],
    [1, "Communication error: Undefined"],
    [13, "Communication error: Undefined"],
    [14, "Communication error: Undefined"],
    [20, "Communication error: Undefined"],
    [127, "Communication error: Undefined"],
    [-1, "Communication error: Undefined"],
    [-128, "Communication error: Undefined"],
    [8.5, "Communication error: Undefined"],
  ];
  for (const [code, expected] of cases) {
    // The binary form carries the code as a number value (type N, a double).
    const value = Buffer.alloc(8);
    value.writeDoubleLE(code);
    const f = P.decodeFrame(response(1, ["29 04 01 00 01 00 00 00 01 00 00 00 4E " + toHex(value)]));
    const { methodId, params } = f.messages[0].fields;
    assert.equal(P.errorReportText(methodId, params), expected, `code ${code} (binary)`);
    // The JSON form as the gateway writes it.
    const j = P.decodeJson({ message: [{ type: 1065, comp: 1, methodId: 1, params: [{ type: "N", value: code }] }],
      thread: "T1", status: { description: "OK", code: 200 } });
    assert.equal(P.errorReportText(j.messages[0].fields.methodId, j.messages[0].fields.params), expected,
      `code ${code} (JSON)`);
  }
});

test("an error report's text stays as it is; a report without values says error", () => {
  const cases = [
    [1, [{ type: "C", value: "ERR0002: Port = 1" }], "ERR0002: Port = 1"],
    [1, [{ type: "C", value: "8" }], "8"],  // a text that looks like a code is still a text
    [2, [{ type: "C", value: "boom" }, { type: "N", value: 42 }], "boom"],
    [2, [{ type: "N", value: 8 }], "8"],  // only method 1 carries connection error codes
    [1, [], "error"],
    [1, undefined, "error"],
    [1, [{ type: "U", value: null }], "error"],
  ];
  for (const [methodId, params, expected] of cases) {
    assert.equal(P.errorReportText(methodId, params), expected, JSON.stringify([methodId, params]));
  }
});

test("a value entry, its value from the server and the value the browser sends back", () => {
  const f = P.decodeFrame(response(1, [
    "29 04 01 00 2F 22 00 00 00 00 00 00",  // the key exchange's notice: method 0x222F, no parameters
    "2F 00 01 00 04 00 02 00",  // MS_CREATEGET: ID 4 in 2
    "34 22 04 00 03 00 00 00 41 62 63",  // MS_UPDATECLIENTVALUE2 on 4: "Abc"
  ]));
  assert.equal(f.error, undefined);
  assert.deepEqual(f.messages, [
    { code: 0x0429, comp: 1, fields: { methodId: 0x222f, params: [] } },
    { code: 0x002f, comp: 1, fields: { ID: 4, ownerID: 2 } },
    { code: 0x2234, comp: 4, fields: { value: [0x41, 0x62, 0x63] } },
  ]);
  assert.equal(toHex(P.encodeFields(P.Code.UPDATESERVERVALUE2, { value: [0x58, 0x59] })), "02 00 00 00 58 59");
  assert.equal(toHex(P.encodeFields(P.Code.UPDATESERVERVALUE2, {})), "00 00 00 00");
});

test("an unknown message ends the reading of its response, keeping what came before", () => {
  const f = P.decodeFrame(response(1, ["F7 00 02 00", "34 12 05 00 01 02 03", "F7 00 03 00"]));
  assert.deepEqual(f.messages, [{ code: 0x00f7, comp: 2, fields: {} }]);
  assert.match(f.error, /unknown message code 0x1234/);
});

test("a frame cut short is refused", () => {
  assert.throws(() => P.decodeFrame(hex("5C 00 03 00 00 00 41 43")), /frame ends/);
  const cut = P.decodeFrame(response(1, ["9C 80 01 00 " + text("x")]));  // caption and flags missing
  assert.deepEqual(cut.messages, []);
  assert.match(cut.error, /frame ends/);
});

test("JSON commands, plain and with the message wrapped in Base64", () => {
  const plain = P.jsonSend("s1", "T1", "P7", 3, 0x8021, undefined, false);
  assert.deepEqual(plain, { action: "execute", event: "send", session: "s1", thread: "T1", promise: "P7",
    message: { comp: 3, type: 32801 } });
  const wrapped = P.jsonRespond("s1", "T1", 1, 0x809c, { nreturn: 6, other: 1 }, true);
  assert.equal(typeof wrapped.message, "string");
  assert.deepEqual(JSON.parse(P.textFromBase64(wrapped.message)), { comp: 1, type: 32924, nreturn: 6 });
  const connect = P.jsonConnect("s1", "T1", { program: "démo" }, true);
  const message = JSON.parse(P.textFromBase64(connect.message));
  assert.equal(message.program, "démo");
  assert.equal(message.charset, "ISO-8859-1");
  assert.equal(message.screenHeight, 0);
  assert.equal(message.endpointBroker, false);
  assert.deepEqual(P.jsonStart(), { action: "start", sessions: [] });
  assert.deepEqual(P.jsonPolling("s1"), { action: "polling", session: "s1" });
});

test("JSON answers: statuses and responses, the message array plain or in Base64", () => {
  assert.deepEqual(P.decodeJson({ session: "abc", status: { description: "session 'abc' started", code: 91 } }),
    { status: 91, text: "session 'abc' started", type: "status", session: "abc" });
  assert.equal(P.decodeJson({ status: { description: "session 'x' polling requisition", code: 94 } }).status, 94);
  const array = [{ type: 32924, comp: 1, text: "Go on?", caption: "Ç", flags: 4 }];
  for (const message of [array, P.base64FromText(JSON.stringify(array))]) {
    const r = P.decodeJson({ message, thread: "T1", result: { data: { type: 32801, comp: 3 }, promise: "P7" },
      status: { description: "OK", code: 200 } });
    assert.equal(r.type, "response");
    assert.equal(r.thread, "T1");
    assert.equal(r.promise, "P7");
    assert.deepEqual(r.reply, { code: 32801, comp: 3, fields: {} });
    assert.deepEqual(r.messages, [{ code: 32924, comp: 1, fields: { text: "Go on?", caption: "Ç", flags: 4 } }]);
  }
});
