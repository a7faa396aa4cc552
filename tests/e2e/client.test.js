// The page alone, in headless Chromium, against a scripted double of the
// gateway (HTTP and WebSocket on a free port, serving frontend/site): what the
// page sends for the start, the click and the message box's answer, that it
// acknowledges every response by its id, and how it draws what it receives.
// In both link modes. The double writes its frames byte by byte here, apart
// from the page's own codec.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { Browser, STEP_MS, root } = require("./browser.js");

const site = path.join(root, "frontend/site");
const SESSION = "0123456789abcdef0123456789abcdef";
const ERR = "ERR0002: N&atilde;o foi poss&iacute;vel estabelecer conex&atilde;o\nServer = 127.0.0.1\nPort = 9";

// ---- bytes, little-endian, texts with a 32-bit count ------------------------

class Out {
  constructor() { this.parts = []; }
  u8(v) { this.parts.push(Buffer.from([v])); return this; }
  u16(v) { const b = Buffer.alloc(2); b.writeUInt16LE(v); this.parts.push(b); return this; }
  i16(v) { const b = Buffer.alloc(2); b.writeInt16LE(v); this.parts.push(b); return this; }
  u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v); this.parts.push(b); return this; }
  text(s) { const b = Buffer.from(s, "utf8"); this.u32(b.length); this.parts.push(b); return this; }
  done() { return Buffer.concat(this.parts); }
}

class In {
  constructor(b) { this.b = b; this.at = 0; }
  u8() { return this.b.readUInt8(this.at++); }
  u16() { const v = this.b.readUInt16LE(this.at); this.at += 2; return v; }
  i32() { const v = this.b.readInt32LE(this.at); this.at += 4; return v; }
  text() { const n = this.b.readUInt32LE(this.at); this.at += 4; const s = this.b.toString("utf8", this.at, this.at + n); this.at += n; return s; }
  left() { return this.b.length - this.at; }
}

// The messages of the program, in the binary form: code, handle, fields.
const dialogMessages = [
  new Out().u16(0x0207).u16(1).u16(2).u16(1).done(),
  new Out().u16(0x00f2).u16(2).text("Double dialog").done(),
  new Out().u16(0x0028).u16(1).u16(3).u16(2).done(),
  new Out().u16(0x00f2).u16(3).text("OK").done(),
  new Out().u16(0x00f7).u16(2).done(),
];
const boxMessage = new Out().u16(0x809c).u16(1).text("Go on?").text("Double").u32(3).done();  // Yes, No, Cancel
const errorMessage = new Out().u16(0x0429).u16(1).u32(1).u32(1).u8(0x43).text(ERR).done();

// The same messages in the JSON form.
const dialogJson = [
  { type: 0x0207, comp: 1, ID: 2, ownerID: 1 },
  { type: 0x00f2, comp: 2, cText: "Double dialog" },
  { type: 0x0028, comp: 1, ID: 3, ownerID: 2 },
  { type: 0x00f2, comp: 3, cText: "OK" },
  { type: 0x00f7, comp: 2 },
];
const boxJson = { type: 0x809c, comp: 1, text: "Go on?", caption: "Double", flags: 3 };
const errorJson = { type: 0x0429, comp: 1, methodId: 1, params: [{ type: "C", value: ERR }] };

// ---- the double ---------------------------------------------------------------

class Gateway {
  constructor(mode) {
    this.mode = mode;
    this.commands = [];  // what the page sent, decoded
    this.responses = [];  // ids of the responses written
    this.polls = [];  // waiting polls (JSON mode)
    this.queue = [];  // JSON responses waiting for a poll
    this.server = http.createServer((req, res) => this.http(req, res));
    this.server.on("upgrade", (req, socket) => this.upgrade(req, socket));
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => {
      this.url = `http://127.0.0.1:${this.server.address().port}/`;
      resolve();
    }));
  }

  close() {
    if (this.socket) this.socket.destroy();
    for (const res of this.polls) res.end();
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  // The program the page connected decides the road: "broken" answers the
  // start with the connection error.
  program() {
    const connect = this.commands.find((c) => c.kind === "connect" || c.event === "connect");
    if (!connect) return "";
    return connect.message ? connect.message.program : connect.program;
  }

  http(req, res) {
    const url = new URL(req.url, "http://x");
    if (req.method === "POST") {
      let body = "";
      req.on("data", (c) => { body += c; });
      req.on("end", () => this.json(url.pathname, JSON.parse(body), res));
      return;
    }
    if (url.pathname === "/settings.json") {
      const settings = this.mode === "websocket" ? { websocket: true, ack: true } : { obfuscateJSON: true };
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(settings));
    }
    const file = path.join(site, url.pathname === "/" ? "index.html" : url.pathname);
    if (!file.startsWith(site) || !fs.existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    let body = fs.readFileSync(file);
    if (file.endsWith(".html")) {
      const parameters = Buffer.from(JSON.stringify(Object.fromEntries(url.searchParams))).toString("base64");
      body = body.toString("utf8").replaceAll("<%=getJSONParameters()%>", parameters);
    }
    res.writeHead(200);
    res.end(body);
  }

  // ---- JSON polling ----
  json(pathname, command, res) {
    const reply = (doc) => { res.writeHead(200, { "Content-Type": "application/json" }); res.end(JSON.stringify(doc)); };
    const message = typeof command.message === "string"
      ? JSON.parse(Buffer.from(command.message, "base64").toString("utf8")) : command.message;
    this.commands.push({ path: pathname, ...command, message });
    if (command.action === "start") return reply({ session: SESSION, status: { description: `session '${SESSION}' started`, code: 91 } });
    if (command.action === "polling") {
      this.polls.push(res);
      return this.flushJson();
    }
    reply({ status: { description: "the request was accepted by the session", code: 92 } });
    if (command.event === "send") this.onSend(command.thread, command.promise, message.comp, message.type);
    if (command.event === "respond") this.onRespond(command.thread, message.comp, message.type, message.nreturn);
  }

  flushJson() {
    while (this.polls.length && this.queue.length) {
      const res = this.polls.shift();
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(this.queue.shift()));
    }
  }

  // ---- WebSocket ----
  upgrade(req, socket) {
    const accept = crypto.createHash("sha1")
      .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    this.socket = socket;
    this.wsPath = req.url;
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        if (pending.length < 2) return;
        let len = pending[1] & 0x7f;
        let at = 2;
        if (len === 126) { len = pending.readUInt16BE(2); at = 4; }
        if (pending.length < at + 4 + len) return;
        const mask = pending.subarray(at, at + 4);
        const payload = Buffer.from(pending.subarray(at + 4, at + 4 + len)).map((b, i) => b ^ mask[i % 4]);
        const opcode = pending[0] & 0x0f;
        pending = pending.subarray(at + 4 + len);
        if (opcode === 2) this.binary(Buffer.from(payload));
      }
    });
    socket.on("error", () => {});
  }

  frame(payload) {
    const head = payload.length < 126 ? Buffer.from([0x82, payload.length])
      : Buffer.from([0x82, 126, payload.length >> 8, payload.length & 0xff]);
    this.socket.write(Buffer.concat([head, payload]));
  }

  binary(b) {
    const r = new In(b);
    const action = r.u8();
    if (action === 1) {
      const n = r.i32();
      this.commands.push({ action: "start", sessions: n });
      return this.frame(new Out().i16(91).text(`session '${SESSION}' started`).u8(0).done());
    }
    if (action === 4) return this.commands.push({ action: "polling", session: r.text() });
    const kind = r.u8();
    const session = r.text();
    const thread = r.text();
    if (kind === 1) {
      const fields = [];
      for (let i = 0; i < 5; i++) fields.push(r.text());
      this.commands.push({ kind: "connect", session, thread, charset: fields[0], program: fields[1] });
      return this.ack(thread, "");
    }
    if (kind === 6) return this.commands.push({ kind: "ack", session, thread, id: r.text() });
    const id = r.text();
    const comp = r.u16();
    const code = r.u16();
    if (kind === 2) {
      this.commands.push({ kind: "send", session, thread, promise: id, comp, code, fieldBytes: r.left() });
      this.ack(thread, id);
      return this.onSend(thread, id, comp, code);
    }
    if (kind === 3) {
      const nreturn = r.i32();
      this.commands.push({ kind: "respond", session, thread, id, comp, code, nreturn });
      this.ack(thread, id);
      return this.onRespond(thread, comp, code, nreturn);
    }
  }

  ack(thread, id) {
    this.frame(new Out().i16(92).text("ACK").u8(3).text(thread).text(id).done());
  }

  // ---- the program ----
  respond(thread, messages, json, promise, reply) {
    const id = crypto.randomBytes(16).toString("hex");
    this.responses.push(id);
    if (this.mode === "websocket") {
      const o = new Out().i16(200).text("OK").u8(promise ? 2 : 1).text(thread).text(id);
      if (promise) o.text(promise).u16(reply.code).u16(reply.comp);
      o.u32(messages.length);
      return this.frame(Buffer.concat([o.done(), ...messages]));
    }
    const doc = { message: Buffer.from(JSON.stringify(json)).toString("base64"), thread,
      status: { description: "OK", code: 200 } };
    if (promise) doc.result = { data: { type: reply.code, comp: reply.comp }, promise };
    this.queue.push(doc);
    this.flushJson();
  }

  onSend(thread, promise, comp, code) {
    if (code === 0x823e) {
      if (this.program() === "broken") return this.respond(thread, [errorMessage], [errorJson]);
      return this.respond(thread, dialogMessages, dialogJson, promise, { code, comp });
    }
    if (code === 0x8021 && comp === 3) {
      this.clickPromise = promise;
      return this.respond(thread, [boxMessage], [boxJson]);
    }
  }

  onRespond(thread, comp, code) {
    this.respond(thread, [], [], this.clickPromise, { code: 0x8021, comp: 3 });
  }
}

const browser = new Browser();
before(() => browser.launch());
after(() => browser.close());

async function waitUntil(what, check, ms = STEP_MS) {
  const until = Date.now() + ms;
  while (!check()) {
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

for (const mode of ["websocket", "json"]) {
  test(`the page starts, draws the dialog and answers the message box (${mode})`, { timeout: 240000 }, async () => {
    const gw = new Gateway(mode);
    await gw.listen();
    try {
      await browser.onPage(`client-${mode}`, () => "--- commands\n" + JSON.stringify(gw.commands, null, 1), async (page) => {
        await page.goto(gw.url + "?program=road.prw&thread=T7");
        const dialog = page.locator('.dialog[data-comp="2"]');
        await dialog.waitFor({ state: "visible", timeout: STEP_MS });
        assert.equal(await dialog.locator(".title").textContent(), "Double dialog");
        await dialog.locator('button[data-comp="3"]', { hasText: "OK" }).click();
        const box = page.locator(".messagebox");
        await box.waitFor({ state: "visible", timeout: STEP_MS });
        assert.deepEqual(await box.locator("button").allTextContents(), ["Yes", "No", "Cancel"]);
        await box.getByRole("button", { name: "Yes" }).click();
        await box.waitFor({ state: "detached" });

        const sent = (kind) => gw.commands.filter((c) => (c.kind || c.event) === kind);
        await waitUntil("the answer", () => sent("respond").length === 1);
        const [connect] = sent("connect");
        assert.equal(mode === "json" ? connect.message.program : connect.program, "road.prw");
        assert.equal(connect.thread, "T7");
        assert.equal(connect.session, SESSION);
        const sends = sent("send");
        assert.equal(sends.length, 2);
        const comp = (c) => (mode === "json" ? c.message.comp : c.comp);
        const code = (c) => (mode === "json" ? c.message.type : c.code);
        assert.deepEqual(sends.map((c) => [comp(c), code(c)]), [[1, 0x823e], [3, 0x8021]]);
        // The start carries its (empty) list of parameters, which the gateway reads.
        if (mode === "json") assert.deepEqual(sends[0].message.params, []);
        assert.notEqual(sends[0].promise, sends[1].promise);
        const [answer] = sent("respond");
        assert.deepEqual([comp(answer), code(answer)], [1, 0x809c]);
        assert.equal(mode === "json" ? answer.message.nreturn : answer.nreturn, 6);
        if (mode === "websocket") {
          // The start is followed by a poll, and every response is acknowledged by its id.
          assert.equal(gw.commands[1].action, "polling");
          assert.equal(gw.wsPath, "/ws");
          assert.notEqual(answer.id, sends[1].promise);
          await waitUntil("the acknowledgements", () => sent("ack").length === gw.responses.length);
          assert.deepEqual(sent("ack").map((c) => c.id), gw.responses);
          assert.equal(sends[0].fieldBytes, 4 + 4 + 4 + 8 + 4 + 1 + 4 + 4 + 4 + 2 + 4 + 4 + 4);  // "road.prw" is 8 bytes
        } else {
          // Commands go to the site's paths; the message travels wrapped (obfuscated).
          assert.ok(gw.commands.every((c) => ({ start: "/start", polling: "/response", execute: "/request" })[c.action] === c.path));
        }
      });
    } finally {
      await gw.close();
    }
  });

  test(`the page shows the gateway's error text, entities decoded (${mode})`, { timeout: 240000 }, async () => {
    const gw = new Gateway(mode);
    await gw.listen();
    try {
      await browser.onPage(`client-error-${mode}`, () => JSON.stringify(gw.commands), async (page) => {
        await page.goto(gw.url + "?program=broken");
        const error = page.locator(".error");
        await error.waitFor({ state: "visible", timeout: STEP_MS });
        assert.equal(await error.textContent(),
          "ERR0002: Não foi possível estabelecer conexão\nServer = 127.0.0.1\nPort = 9");
        assert.equal(await page.evaluate(() => document.body.dataset.state), "error");
      });
    } finally {
      await gw.close();
    }
  });
}
