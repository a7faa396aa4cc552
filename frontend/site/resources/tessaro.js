// The start page's client: reads the module's settings and the page's
// parameters, starts a browser session, connects one terminal that runs the
// program, draws what the program sends and returns the user's clicks and
// answers. Over a WebSocket in the binary form, or by JSON polling when the
// settings say the WebSocket is off.
(function () {
  "use strict";
  var P = window.TessaroProtocol;
  var Code = P.Code;
  var Status = P.Status;

  function decodeParameters(text) {
    if (!text || text.indexOf("<%=") === 0) return {};
    try {
      return JSON.parse(P.textFromBase64(text));
    } catch (e) {
      return {};
    }
  }

  function getJSON(url) {
    return fetch(url, { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error(url + ": " + r.status);
      return r.json();
    });
  }

  function setState(state, text) {
    document.body.dataset.state = state;
    if (text !== undefined) document.getElementById("status").textContent = text;
  }

  // The site's own folder: the page's path up to its last "/".
  function sitePrefix() {
    var path = window.location.pathname;
    return path.slice(0, path.lastIndexOf("/") + 1);
  }

  // ---- transports: both give the client answers in one shape ----------------

  // WebSocket: binary commands and frames; every response is acknowledged
  // by its id when the settings ask for it.
  function SocketLink(settings) {
    this.ackResponses = Boolean(settings.ack);
    this.session = "";
    this.ids = 0;
    this.onAnswer = function () {};
    this.onClosed = function () {};
  }

  SocketLink.prototype.open = function () {
    var self = this;
    var scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    var socket = new WebSocket(scheme + "//" + window.location.host + sitePrefix() + "ws");
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    return new Promise(function (resolve, reject) {
      socket.onopen = function () { socket.send(P.binaryStart([])); };
      socket.onerror = function () { reject(new Error("WebSocket error")); };
      socket.onclose = function () { self.onClosed(); reject(new Error("WebSocket closed")); };
      socket.onmessage = function (event) {
        var answer;
        try {
          answer = P.decodeFrame(new Uint8Array(event.data));
        } catch (e) {
          console.error("tessaro: unreadable frame", e);
          return;
        }
        if (!self.session) {
          if (answer.type === "status" && answer.session) {
            self.session = answer.session;
            // The poll marks this connection as the one the session writes to.
            socket.send(P.binaryPolling(self.session));
            resolve(self.session);
          }
          return;
        }
        if (answer.type === "ack") return;  // our command was taken
        self.onAnswer(answer);
        if (answer.type === "response" && self.ackResponses) socket.send(P.binaryAck(self.session, answer.thread, answer.id));
      };
    });
  };

  SocketLink.prototype.connect = function (thread, params) {
    this.socket.send(P.binaryConnect(this.session, thread, params));
  };
  SocketLink.prototype.send = function (thread, promise, comp, code, fields) {
    this.socket.send(P.binarySend(this.session, thread, promise, comp, code, fields));
  };
  SocketLink.prototype.respond = function (thread, comp, code, fields) {
    this.socket.send(P.binaryRespond(this.session, thread, "a" + ++this.ids, comp, code, fields));
  };

  // JSON polling: commands as HTTP requests; one poll always waits for the
  // next response.
  function PollingLink(settings) {
    this.obfuscate = settings.obfuscateJSON !== false;
    this.session = "";
    this.onAnswer = function () {};
    this.onClosed = function () {};
  }

  PollingLink.prototype.post = function (path, command) {
    return fetch(sitePrefix() + path, {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "text/plain;charset=UTF-8" },
      body: JSON.stringify(command),
    }).then(function (r) {
      return r.json();
    });
  };

  PollingLink.prototype.open = function () {
    var self = this;
    return this.post("start", P.jsonStart([])).then(function (doc) {
      var answer = P.decodeJson(doc);
      if (!answer.session) throw new Error("no session: " + answer.text);
      self.session = answer.session;
      self.poll();
      return self.session;
    });
  };

  PollingLink.prototype.poll = function () {
    var self = this;
    this.post("response", P.jsonPolling(this.session)).then(function (doc) {
      var answer = P.decodeJson(doc);
      if (answer.status === Status.POLLING) return self.poll();  // nothing yet: ask again
      self.onAnswer(answer);
      if (answer.status === Status.FINALIZED || answer.status === Status.INVALID_SESSION) return self.onClosed();
      self.poll();
    }).catch(function (e) {
      console.error("tessaro: polling failed", e);
      self.onClosed();
    });
  };

  // Each command waits for the answer to the one before, so a send never
  // overtakes the connect that makes its terminal on another connection.
  PollingLink.prototype.execute = function (command) {
    var self = this;
    this.pending = (this.pending || Promise.resolve()).then(function () {
      return self.post("request", command);
    }).catch(function (e) {
      console.error("tessaro: request failed", e);
    });
  };
  PollingLink.prototype.connect = function (thread, params) {
    this.execute(P.jsonConnect(this.session, thread, params, this.obfuscate));
  };
  PollingLink.prototype.send = function (thread, promise, comp, code, fields) {
    this.execute(P.jsonSend(this.session, thread, promise, comp, code, fields, this.obfuscate));
  };
  PollingLink.prototype.respond = function (thread, comp, code, fields) {
    this.execute(P.jsonRespond(this.session, thread, comp, code, fields, this.obfuscate));
  };

  // ---- the client ------------------------------------------------------------

  function Client(link, view, parameters) {
    this.link = link;
    this.view = view;
    this.thread = parameters.thread || "t" + Math.random().toString(36).slice(2, 10);
    this.program = parameters.program || "demo";
    this.environment = parameters.environment || "";
    this.promises = 0;
  }

  Client.prototype.run = function () {
    var self = this;
    this.link.onAnswer = function (answer) { self.receive(answer); };
    this.link.onClosed = function () {
      if (document.body.dataset.state !== "ended") setState("closed", self.view.say("closed", "Connection closed"));
    };
    return this.link.open().then(function () {
      var screenInfo = window.screen || {};
      self.link.connect(self.thread, {
        program: self.program,
        environment: self.environment,
        screenHeight: screenInfo.height || 0,
        screenWidth: screenInfo.width || 0,
        viewportHeight: window.innerHeight,
        viewportWidth: window.innerWidth,
        scrollbarSize: Math.max(0, window.innerWidth - document.documentElement.clientWidth),
      });
      self.link.send(self.thread, self.nextPromise(), 1, Code.REMOTESTARTED, {
        rtype: 1,
        prog: self.program,
        env: self.environment,
        sResW: screenInfo.width || 0,
        sResH: screenInfo.height || 0,
        // Read as a list by the gateway, which adds the session's values.
        params: [],
      });
      setState("running", self.view.say("running", "Running") + " " + self.program);
    });
  };

  Client.prototype.nextPromise = function () {
    return "p" + ++this.promises;
  };

  Client.prototype.receive = function (answer) {
    if (answer.type === "status") {
      if (answer.status === Status.FINALIZED) setState("ended", answer.text);
      else if (answer.status === Status.INVALID_SESSION) setState("closed", answer.text);
      return;
    }
    var self = this;
    answer.messages.forEach(function (m) { self.handle(m); });
    if (answer.error) console.error("tessaro: " + answer.error);
  };

  Client.prototype.handle = function (m) {
    var view = this.view;
    var f = m.fields;
    var self = this;
    switch (m.code) {
      case Code.CREATEDIALOG:
        view.createDialog(f.ID, f.ownerID);
        break;
      case Code.CREATEBUTTON:
        view.createButton(f.ID, f.ownerID, function (id) {
          self.link.send(self.thread, self.nextPromise(), id, Code.CLICK);
        });
        break;
      case Code.CREATEBTNBMP:
        view.createButton(f.ID, f.ownerID, function (id) {
          self.link.send(self.thread, self.nextPromise(), id, Code.CLICK);
        }).classList.add("tool");
        break;
      case Code.CREATEMENUBAR:
        view.createMenuBar(f.ID, f.ownerID);
        break;
      case Code.CREATEMENU:
        view.createMenu(f.ID, f.ownerID);
        break;
      case Code.MENUBARADDITEM:
        view.addToMenuBar(m.comp, f.hControl, f.text);
        break;
      case Code.CREATEMENUITEM:
        // A chosen item's action goes to the program.
        view.createMenuItem(f.ID, f.ownerID, function (id) {
          self.link.send(self.thread, self.nextPromise(), id, Code.ACTION);
        });
        break;
      case Code.CREATETOOLBAR:
        view.createToolbar(f.ID, f.ownerID);
        break;
      case Code.CREATEGET:
        // A value entry: the user's value goes back when it changes.
        view.createEntry(f.ID, f.ownerID, function (id, text) {
          self.link.send(self.thread, self.nextPromise(), id, Code.UPDATESERVERVALUE2, {
            value: Array.from(new TextEncoder().encode(text)),
          });
        });
        break;
      case Code.CREATEGRID:
        view.createGrid(f.ID, f.ownerID);
        break;
      case Code.TGRIDADDCOLUMN:
        view.addGridColumn(m.comp, f.caption);
        break;
      case Code.TGRIDSETROWDATA:
        view.setGridRow(m.comp, f.row, f.data || []);
        break;
      case Code.TGRIDCLEARROWS:
        view.clearGridRows(m.comp);
        break;
      case Code.UPDATECLIENTVALUE2:
        view.setValue(m.comp, new TextDecoder("utf-8").decode(Uint8Array.from(f.value || [])));
        break;
      case Code.SETTEXT:
        view.setText(m.comp, f.cText);
        break;
      case Code.SHOW:
      case Code.HIDE:
        view.show(m.comp, m.code === Code.SHOW);
        break;
      case Code.SETBOUNDS:
        view.setBounds(m.comp, f.nLeft, f.nTop, f.nWidth, f.nHeight);
        break;
      case Code.SETENABLED:
        view.setEnabled(m.comp, f.lenabled);
        break;
      case Code.FREE:
        view.free(m.comp);
        break;
      case Code.MESSAGEBOX:
        view.messageBox(f.text, f.caption, f.flags, function (nreturn) {
          self.link.respond(self.thread, m.comp, m.code, { nreturn: nreturn });
        });
        break;
      case Code.METHODCALL:
        // The gateway's reports: the first value is the error's text or the
        // code of a connection error, shown as its text. The module tells of
        // a finished key exchange (method 0x222F).
        if (m.comp === 1 && f.methodId === 0x222f) document.body.dataset.keyExchange = "done";
        if (m.comp === 1 && (f.methodId === 1 || f.methodId === 2)) {
          view.error(P.errorReportText(f.methodId, f.params));
          setState("error");
        }
        break;
      case Code.SETIMGDICT:
        // An image the program named: the page loads it from the URL the
        // module gave, once, for the components that show it.
        showImage(f.cSource, f.cTarget);
        break;
      case Code.SETCSS:
        addStyle(f.cCSS);
        break;
      case Code.SENDFILETOREMOTEHTML:
        // A file the program wrote for the user: the browser downloads it,
        // and the page says so with a link to fetch it again.
        download(f.cRemoteFileName);
        if (f.cRemoteFileName) view.fileSent(f.cRemoteFileName);
        self.link.respond(self.thread, m.comp, m.code, { bRet: Boolean(f.cRemoteFileName) });
        break;
      case Code.QUIT:
        setState("ended", view.say("ended", "The program ended"));
        break;
      default:
        break;  // nothing to draw
    }
  };

  // ---- images, styles and files the program sends ----------------------------

  // The named images wait on a shelf out of sight: a name is no place on
  // the page, only a component that shows the image gives it one.
  function showImage(name, url) {
    var shelf = document.getElementById("images");
    if (!shelf) {
      shelf = document.createElement("div");
      shelf.id = "images";
      document.body.appendChild(shelf);
    }
    var image = document.createElement("img");
    image.dataset.name = name || "";
    image.alt = name || "";
    if (url) image.src = url;
    shelf.appendChild(image);
  }

  function addStyle(text) {
    var style = document.createElement("style");
    style.dataset.from = "program";
    style.textContent = text || "";
    document.head.appendChild(style);
  }

  function download(url) {
    if (!url) return;
    var link = document.createElement("a");
    link.href = url;
    link.download = url.slice(url.lastIndexOf("/") + 1);
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  // ---- start -----------------------------------------------------------------

  var parameters = decodeParameters(window.tessaroParameters);
  setState("loading");
  getJSON("settings.json")
    .then(function (settings) {
      var language = settings.language || "en_us";
      return getJSON("resources/languages/" + language + ".json").then(function (strings) {
        document.querySelectorAll("[data-i18n]").forEach(function (node) {
          var key = node.getAttribute("data-i18n");
          if (strings[key]) node.textContent = strings[key];
        });
        var view = new window.TessaroView(document.getElementById("desktop"), strings);
        var link = settings.websocket ? new SocketLink(settings) : new PollingLink(settings);
        document.body.dataset.mode = settings.websocket ? "websocket" : "json";
        return new Client(link, view, parameters).run();
      });
    })
    .catch(function (error) {
      setState("error", String(error));
    });
})();
