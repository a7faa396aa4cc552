// The gateway's browser protocol: commands, responses and message payloads,
// in the binary form (WebSocket frames) and the JSON form (polling requests).
// Pure functions over bytes and objects; the page and the tests share them.
(function (root, factory) {
  if (typeof module === "object" && module.exports) module.exports = factory();
  else root.TessaroProtocol = factory();
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";

  var BIT_END = 0x4000;

  // The codes the page speaks.
  var Code = {
    CREATEBUTTON: 0x0028,
    CREATEDIALOG: 0x0207,
    CREATEGET: 0x002f,
    CREATEGRID: 0x0428,
    TGRIDADDCOLUMN: 0x04cd,
    TGRIDSETROWDATA: 0x04cf,
    TGRIDCLEARROWS: 0x04d0,
    UPDATECLIENTVALUE2: 0x2234,
    UPDATESERVERVALUE2: 0x2235,
    SETTEXT: 0x00f2,
    SHOW: 0x00f7,
    HIDE: 0x008c,
    FREE: 0x0167,
    SETENABLED: 0x00d4,
    SETFOCUS: 0x00d6,
    SETBOUNDS: 0x00c6,
    SETCENTERED: 0x00ca,
    SETPARENTWINDOW: 0x00e9,
    MESSAGEBOX: 0x809c,
    METHODCALL: 0x0429,
    CLICK: 0x8021,
    REMOTESTARTED: 0x823e,
    QUIT: 0x816d,
    SETIMGDICT: 0x03f1,
    SETCSS: 0x03d3,
    SENDFILETOREMOTEHTML: 0x845e,
    CREATEMENUBAR: 0x021c,
    CREATEMENU: 0x0036,
    CREATEMENUITEM: 0x0037,
    MENUBARADDITEM: 0x021e,
    MENUADDITEM: 0x0097,
    SETACTION: 0x00bd,
    ACTION: 0x0001,
    CREATETOOLBAR: 0x004c,
    CREATEBTNBMP: 0x0027,
  };

  // Fields of each message, in wire order, as [key, type]: "server" are the
  // fields the gateway writes to the browser, "browser" those the browser
  // writes back (an event's fields, or a request's answer). A code missing
  // here carries no fields.
  var Fields = {};
  Fields[Code.CREATEBUTTON] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATEDIALOG] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATEGET] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATEGRID] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATEMENUBAR] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATEMENU] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATEMENUITEM] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATETOOLBAR] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.CREATEBTNBMP] = { server: [["ID", "mshandlec"], ["ownerID", "mshandlec"]] };
  Fields[Code.MENUBARADDITEM] = { server: [["text", "tstring"], ["hControl", "mshandlec"], ["isMenu", "msboolean"]] };
  Fields[Code.MENUADDITEM] = { server: [["hWnd", "mshandlec"]] };
  Fields[Code.TGRIDADDCOLUMN] = {
    server: [["columnID", "msint"], ["caption", "tstring"], ["width", "msint"], ["align", "msint"],
      ["headerFollowsDataAlign", "msboolean"]],
  };
  Fields[Code.TGRIDSETROWDATA] = { server: [["row", "msint"], ["data", "tstringlist"]] };
  Fields[Code.UPDATECLIENTVALUE2] = { server: [["value", "tbinarybuffer"]] };
  Fields[Code.UPDATESERVERVALUE2] = { browser: [["value", "tbinarybuffer"]] };
  Fields[Code.SETTEXT] = { server: [["cText", "tstring"]] };
  Fields[Code.SETENABLED] = { server: [["lenabled", "msboolean"]] };
  Fields[Code.SETFOCUS] = { server: [["handle", "mshandlec"]] };
  Fields[Code.SETBOUNDS] = {
    server: [["lRealCoord", "msboolean"], ["nLeft", "mscoords"], ["nTop", "mscoords"],
      ["nWidth", "mscoords"], ["nHeight", "mscoords"]],
  };
  Fields[Code.SETCENTERED] = { server: [["lcentered", "msboolean"]] };
  Fields[Code.SETPARENTWINDOW] = { server: [["handle", "mshandlec"]] };
  Fields[Code.MESSAGEBOX] = {
    server: [["text", "tstring"], ["caption", "tstring"], ["flags", "msint"]],
    browser: [["nreturn", "msint"]],
  };
  Fields[Code.SETIMGDICT] = { server: [["cSource", "tstring"], ["cTarget", "tstring"]] };
  Fields[Code.SETCSS] = { server: [["cCSS", "tstring"]] };
  Fields[Code.SENDFILETOREMOTEHTML] = { server: [["cRemoteFileName", "tstring"]], browser: [["bRet", "msboolean"]] };
  Fields[Code.METHODCALL] = { server: [["methodId", "msint"], ["params", "tvariantlist"]] };
  Fields[Code.REMOTESTARTED] = {
    browser: [["rtype", "msint"], ["plugin", "msint"], ["prog", "tstring"], ["dbgid", "mshandlet"],
      ["_2tier", "msboolean"], ["env", "tstring"], ["key", "tstring"], ["params", "tstringlist"],
      ["connID", "mshandlec"], ["sResW", "msint"], ["sResH", "msint"], ["hasError", "msint"]],
  };

  function knows(code) {
    return code === Code.SHOW || code === Code.HIDE || code === Code.FREE || code === Code.CLICK ||
      code === Code.TGRIDCLEARROWS || code === Code.SETACTION || code === Code.ACTION ||
      code === Code.QUIT || Object.prototype.hasOwnProperty.call(Fields, code);
  }

  // ---- bytes ----------------------------------------------------------

  var utf8Encoder = new TextEncoder();
  var utf8Decoder = new TextDecoder("utf-8");

  function ByteWriter() {
    this.bytes = new Uint8Array(256);
    this.view = new DataView(this.bytes.buffer);
    this.length = 0;
  }
  ByteWriter.prototype.room = function (n) {
    if (this.length + n <= this.bytes.length) return;
    var grown = new Uint8Array(Math.max(this.bytes.length * 2, this.length + n));
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
    this.view = new DataView(grown.buffer);
  };
  ByteWriter.prototype.u8 = function (v) { this.room(1); this.view.setUint8(this.length, v); this.length += 1; return this; };
  ByteWriter.prototype.u16 = function (v) { this.room(2); this.view.setUint16(this.length, v, true); this.length += 2; return this; };
  ByteWriter.prototype.i16 = function (v) { this.room(2); this.view.setInt16(this.length, v, true); this.length += 2; return this; };
  ByteWriter.prototype.u32 = function (v) { this.room(4); this.view.setUint32(this.length, v >>> 0, true); this.length += 4; return this; };
  ByteWriter.prototype.i32 = function (v) { this.room(4); this.view.setInt32(this.length, v | 0, true); this.length += 4; return this; };
  ByteWriter.prototype.f64 = function (v) { this.room(8); this.view.setFloat64(this.length, v, true); this.length += 8; return this; };
  ByteWriter.prototype.i64 = function (v) { this.room(8); this.view.setBigInt64(this.length, BigInt(Math.trunc(v)), true); this.length += 8; return this; };
  ByteWriter.prototype.raw = function (b) { this.room(b.length); this.bytes.set(b, this.length); this.length += b.length; return this; };
  // A text: its 32-bit byte count, then its UTF-8 bytes without terminator.
  ByteWriter.prototype.text = function (s) {
    var b = utf8Encoder.encode(String(s === undefined || s === null ? "" : s));
    return this.u32(b.length).raw(b);
  };
  ByteWriter.prototype.done = function () { return this.bytes.slice(0, this.length); };

  // A short frame is an error here: the gateway never sends one.
  function ByteReader(bytes) {
    this.bytes = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    this.view = new DataView(this.bytes.buffer, this.bytes.byteOffset, this.bytes.byteLength);
    this.at = 0;
  }
  ByteReader.prototype.need = function (n) {
    if (this.at + n > this.bytes.length) throw new Error("frame ends at byte " + this.bytes.length + ", " + n + " more needed at " + this.at);
    var at = this.at;
    this.at += n;
    return at;
  };
  ByteReader.prototype.left = function () { return this.bytes.length - this.at; };
  ByteReader.prototype.u8 = function () { return this.view.getUint8(this.need(1)); };
  ByteReader.prototype.u16 = function () { return this.view.getUint16(this.need(2), true); };
  ByteReader.prototype.i16 = function () { return this.view.getInt16(this.need(2), true); };
  ByteReader.prototype.u32 = function () { return this.view.getUint32(this.need(4), true); };
  ByteReader.prototype.i32 = function () { return this.view.getInt32(this.need(4), true); };
  ByteReader.prototype.f64 = function () { return this.view.getFloat64(this.need(8), true); };
  ByteReader.prototype.i64 = function () { return Number(this.view.getBigInt64(this.need(8), true)); };
  ByteReader.prototype.raw = function (n) { var at = this.need(n); return this.bytes.slice(at, at + n); };
  ByteReader.prototype.text = function () { return utf8Decoder.decode(this.raw(this.u32())); };

  // ---- field values in the binary form ----------------------------------

  function readVariant(r) {
    var type = String.fromCharCode(r.u8());
    var value = null;
    if (type === "C" || type === "I" || type === "D") value = r.text();
    else if (type === "L") value = r.u8() !== 0;
    else if (type === "N") value = r.f64();
    return { type: type === "I" ? "C" : type, value: value };
  }

  function readValue(r) {
    var type = String.fromCharCode(r.u8());
    var value = null;
    if (type === "C" || type === "D" || type === "U" || type === "I") value = r.text();
    else if (type === "L") value = r.u8() !== 0;
    else if (type === "N") value = r.f64();
    if (type === "U") value = null;  // the text "null"
    return { type: type, value: value };
  }

  var readers = {
    msint: function (r) { return r.i32(); },
    mscolor: function (r) { return r.i32(); },
    mshandlef: function (r) { return r.i32(); },
    msuint: function (r) { return r.u32(); },
    mshandlet: function (r) { return r.u32(); },
    mshandlew: function (r) { return r.u32(); },
    mshandlec: function (r) { return r.u16(); },
    msword: function (r) { return r.u16(); },
    mscoords: function (r) { return r.i16(); },
    mskeycode: function (r) { return r.i16(); },
    mschar: function (r) { var c = r.u8(); return c ? String.fromCharCode(c) : ""; },
    msboolean: function (r) { return r.u8() !== 0; },
    msint64: function (r) { return r.i64(); },
    msfiletime: function (r) { return r.i64(); },
    msdouble: function (r) { return r.f64(); },
    msdatetime: function (r) { return r.text(); },
    tstring: function (r) { return r.text(); },
    tstringlist: function (r) { var n = r.i32(), out = []; for (var i = 0; i < n; i++) out.push(r.text()); return out; },
    tbinarybuffer: function (r) { return Array.from(r.raw(r.u32())); },
    tmemorystream: function (r) { return Array.from(r.raw(r.u32())); },
    tbinarylist: function (r) { var n = r.i32(), out = []; for (var i = 0; i < n; i++) out.push(Array.from(r.raw(r.u32()))); return out; },
    tvariant: readVariant,
    tvariantlist: function (r) { var n = r.i32(), out = []; for (var i = 0; i < n; i++) out.push(readVariant(r)); return out; },
    tvalue: readValue,
  };

  var writers = {
    msint: function (w, v) { w.i32(v || 0); },
    mscolor: function (w, v) { w.i32(v || 0); },
    mshandlef: function (w, v) { w.i32(v || 0); },
    msuint: function (w, v) { w.u32(v || 0); },
    mshandlet: function (w, v) { w.u32(v || 0); },
    mshandlew: function (w, v) { w.u32(v || 0); },
    mshandlec: function (w, v) { w.u16(v || 0); },
    msword: function (w, v) { w.u16(v || 0); },
    mscoords: function (w, v) { w.i16(v || 0); },
    mskeycode: function (w, v) { w.i16(v || 0); },
    mschar: function (w, v) { w.u8(v ? String(v).charCodeAt(0) & 0xff : 0); },
    msboolean: function (w, v) { w.u8(v ? 1 : 0); },
    msint64: function (w, v) { w.i64(v || 0); },
    msfiletime: function (w, v) { w.i64(v || 0); },
    msdouble: function (w, v) { w.f64(v || 0); },
    msdatetime: function (w, v) { w.text(v || "00/00/0000"); },
    tstring: function (w, v) { w.text(v); },
    tstringlist: function (w, v) { v = v || []; w.i32(v.length); v.forEach(function (s) { w.text(s); }); },
    tbinarybuffer: function (w, v) { v = v || []; w.u32(v.length).raw(Uint8Array.from(v)); },
  };

  function readFields(r, code) {
    var layout = (Fields[code] || {}).server || [];
    var fields = {};
    layout.forEach(function (f) {
      var read = readers[f[1]];
      if (!read) throw new Error("no binary reader for " + f[1]);
      fields[f[0]] = read(r);
    });
    return fields;
  }

  // The browser's fields of a message ("browser" side) in the binary form.
  function encodeFields(code, values) {
    var w = new ByteWriter();
    ((Fields[code] || {}).browser || []).forEach(function (f) {
      var write = writers[f[1]];
      if (!write) throw new Error("no binary writer for " + f[1]);
      write(w, values ? values[f[0]] : undefined);
    });
    return w.done();
  }

  // One message as the gateway writes it: code, component handle, fields.
  function readMessage(r) {
    var code = r.u16();
    var comp = r.u16();
    if (!knows(code)) {
      // Frames carry no length: nothing after an unknown message can be read.
      var e = new Error("unknown message code 0x" + code.toString(16));
      e.unknownCode = code;
      throw e;
    }
    return { code: code, comp: comp, fields: readFields(r, code) };
  }

  // ---- binary commands ----------------------------------------------------

  var Action = { START: 1, EXECUTE: 2, STOP: 3, POLLING: 4 };
  var Exec = { CONNECT: 1, SEND: 2, RESPOND: 3, DISCONNECT: 4, BEFORE_UNLOAD: 5, ACK: 6 };
  var Status = { REUSING: 81, INVALID_SESSION: 90, STARTED: 91, ACCEPTED: 92, STOPPING: 93, POLLING: 94, OK: 200, FINALIZED: 99 };

  function binaryStart(sessions) {
    var w = new ByteWriter().u8(Action.START);
    sessions = sessions || [];
    w.i32(sessions.length);
    sessions.forEach(function (s) { w.text(s); });
    return w.done();
  }

  function binaryPolling(session) {
    return new ByteWriter().u8(Action.POLLING).text(session).done();
  }

  // The connection parameters, in their wire order, with their defaults.
  var connectFields = [
    ["charset", "text", "ISO-8859-1"], ["program", "text", ""], ["environment", "text", ""],
    ["communication", "text", ""], ["serverAddress", "text", ""], ["serverPort", "u32", 0],
    ["username", "text", ""], ["hostname", "text", ""], ["agentPort", "u32", 0], ["site", "text", ""],
    ["endpointAddress", "text", ""], ["endpointBroker", "bool", false], ["screenHeight", "u32", 0],
    ["screenWidth", "u32", 0], ["viewportHeight", "u32", 0], ["viewportWidth", "u32", 0],
    ["scrollbarSize", "u32", 0],
  ];

  function connectMessage(params) {
    var m = {};
    connectFields.forEach(function (f) {
      var v = params && params[f[0]] !== undefined ? params[f[0]] : f[2];
      m[f[0]] = f[1] === "bool" ? Boolean(v) : f[1] === "u32" ? Number(v) >>> 0 : String(v);
    });
    return m;
  }

  function binaryConnect(session, thread, params) {
    var w = new ByteWriter().u8(Action.EXECUTE).u8(Exec.CONNECT).text(session).text(thread);
    var m = connectMessage(params);
    connectFields.forEach(function (f) {
      var v = m[f[0]];
      if (f[1] === "text") w.text(v);
      else if (f[1] === "u32") w.u32(v);
      else w.u8(v ? 1 : 0);
    });
    return w.done();
  }

  function binarySend(session, thread, promise, comp, code, values) {
    return new ByteWriter().u8(Action.EXECUTE).u8(Exec.SEND).text(session).text(thread).text(promise)
      .u16(comp).u16(code).raw(encodeFields(code, values)).done();
  }

  function binaryRespond(session, thread, id, comp, code, values) {
    return new ByteWriter().u8(Action.EXECUTE).u8(Exec.RESPOND).text(session).text(thread).text(id)
      .u16(comp).u16(code).raw(encodeFields(code, values)).done();
  }

  function binaryAck(session, thread, id) {
    return new ByteWriter().u8(Action.EXECUTE).u8(Exec.ACK).text(session).text(thread).text(id).done();
  }

  // ---- binary answers -----------------------------------------------------

  // The session id that a start's status text names ("session '...' started",
  // "reusing session '...'").
  function sessionOfStatus(text) {
    var m = /session '([^']*)'/.exec(text || "");
    return m ? m[1] : "";
  }

  // One frame from the gateway: a status, an acknowledgement or a response.
  // A response whose messages cannot all be read keeps those read before and
  // names the failure in "error".
  function decodeFrame(bytes) {
    var r = new ByteReader(bytes);
    var out = { status: r.i16(), text: r.text(), kind: r.u8() };
    if (out.kind === 0) {
      out.type = "status";
      if (out.status === Status.STARTED || out.status === Status.REUSING) out.session = sessionOfStatus(out.text);
      if (r.left() > 0) out.thread = r.text();
      return out;
    }
    if (out.kind === 3) {
      out.type = "ack";
      out.thread = r.text();
      out.id = r.text();
      return out;
    }
    if (out.kind !== 1 && out.kind !== 2) throw new Error("unknown frame kind " + out.kind);
    out.type = "response";
    out.thread = r.text();
    out.id = r.text();
    out.messages = [];
    try {
      if (out.kind === 2) {
        out.promise = r.text();
        out.reply = readMessage(r);
      }
      var count = r.i32();
      for (var i = 0; i < count; i++) out.messages.push(readMessage(r));
    } catch (e) {
      out.error = e.message;
    }
    return out;
  }

  // ---- JSON form ------------------------------------------------------------

  function base64FromText(text) {
    var bytes = utf8Encoder.encode(text);
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }

  function textFromBase64(b64) {
    var s = atob(b64);
    var bytes = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return utf8Decoder.decode(bytes);
  }

  function wrapMessage(message, obfuscate) {
    return obfuscate ? base64FromText(JSON.stringify(message)) : message;
  }

  function jsonStart(sessions) { return { action: "start", sessions: sessions || [] }; }
  function jsonPolling(session) { return { action: "polling", session: session }; }
  function jsonStop(session) { return { action: "stop", session: session }; }

  function jsonConnect(session, thread, params, obfuscate) {
    return { action: "execute", event: "connect", session: session, thread: thread,
      message: wrapMessage(connectMessage(params), obfuscate) };
  }

  function messageObject(comp, code, values) {
    var m = { comp: comp, type: code };
    ((Fields[code] || {}).browser || []).forEach(function (f) {
      if (values && values[f[0]] !== undefined) m[f[0]] = values[f[0]];
    });
    return m;
  }

  function jsonSend(session, thread, promise, comp, code, values, obfuscate) {
    return { action: "execute", event: "send", session: session, thread: thread, promise: promise,
      message: wrapMessage(messageObject(comp, code, values), obfuscate) };
  }

  function jsonRespond(session, thread, comp, code, values, obfuscate) {
    return { action: "execute", event: "respond", session: session, thread: thread,
      message: wrapMessage(messageObject(comp, code, values), obfuscate) };
  }

  function jsonDisconnect(session, thread) {
    return { action: "execute", event: "disconnect", session: session, thread: thread };
  }

  // A message object of the JSON form ({"type", "comp", fields}) in the
  // shape the binary decoder gives.
  function fromJsonMessage(o) {
    var fields = {};
    Object.keys(o).forEach(function (k) {
      if (k !== "type" && k !== "comp") fields[k] = o[k];
    });
    return { code: o.type, comp: o.comp, fields: fields };
  }

  // One JSON answer of the gateway: a status, or a response with its
  // messages ("message" as an array, or as Base64 text of one).
  function decodeJson(doc) {
    var status = doc.status || {};
    var out = { status: status.code, text: status.description || "" };
    if (doc.message === undefined && doc.thread === undefined) {
      out.type = "status";
      if (doc.session) out.session = doc.session;
      else if (out.status === Status.STARTED || out.status === Status.REUSING) out.session = sessionOfStatus(out.text);
      return out;
    }
    out.type = "response";
    out.thread = doc.thread;
    var list = doc.message;
    if (typeof list === "string") list = JSON.parse(textFromBase64(list));
    out.messages = (list || []).map(fromJsonMessage);
    if (doc.result) {
      out.promise = doc.result.promise;
      if (doc.result.data) out.reply = fromJsonMessage(doc.result.data);
    }
    return out;
  }

  // ---- the gateway's error reports ---------------------------------------

  // The texts of the connection errors by code: the gateway reports a failed
  // connection to the application server with the code alone.
  var CONNECTION_ERRORS = {
    2: "Server disabled by the Administrator. Contact the System Administrator.",
    3: "Communication error: Incompatible versions",
    4: "Communication error: No answer from client",
    5: "Communication error: Windows 95/98 does not support PIPE on server",
    6: "Communication error: Invalid protocol",
    7: "Communication error: Unsupported operating system",
    8: "Communication error: Sync error",
    9: "Communication error: Memory protocol not supported anymore",
    10: "Communication error: Error connecting",
    11: "Communication error: Attempt to communicate in a program running as job.",
    12: "Server temporarily disabled. Contact the System Administrator.",
    15: "Communication error: Remote File System doesn't support compilation/debug.",
    16: "Disconnection by inactivity",
    17: "Communication error: Application Server didn't return valid data within the minimum wait time (TIMEOUT).",
    18: "Connection interrupted by the Administrator",
    19: "Forced server disconnection",
  };

  function connectionErrorText(code) {
    var key = String(code);
    return Object.prototype.hasOwnProperty.call(CONNECTION_ERRORS, key) ? CONNECTION_ERRORS[key]
      : "Communication error: Undefined";
  }

  // What a report of the gateway (method 1 shows an error, method 2 raises
  // one) puts on the page, from its values: the first, a text shown as it is,
  // or in a method 1 report a number, the code of a connection error.
  function errorReportText(methodId, params) {
    var first = (params || [])[0];
    if (!first || first.value === undefined || first.value === null) return "error";
    if (methodId === 1 && (first.type === "N" || typeof first.value === "number")) {
      return connectionErrorText(first.value);
    }
    return String(first.value);
  }

  return {
    BIT_END: BIT_END,
    Code: Code,
    Fields: Fields,
    Action: Action,
    Exec: Exec,
    Status: Status,
    ByteWriter: ByteWriter,
    ByteReader: ByteReader,
    encodeFields: encodeFields,
    binaryStart: binaryStart,
    binaryPolling: binaryPolling,
    binaryConnect: binaryConnect,
    binarySend: binarySend,
    binaryRespond: binaryRespond,
    binaryAck: binaryAck,
    decodeFrame: decodeFrame,
    jsonStart: jsonStart,
    jsonPolling: jsonPolling,
    jsonStop: jsonStop,
    jsonConnect: jsonConnect,
    jsonSend: jsonSend,
    jsonRespond: jsonRespond,
    jsonDisconnect: jsonDisconnect,
    decodeJson: decodeJson,
    base64FromText: base64FromText,
    textFromBase64: textFromBase64,
    connectionErrorText: connectionErrorText,
    errorReportText: errorReportText,
  };
});
