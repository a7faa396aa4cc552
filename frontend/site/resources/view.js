// Draws the program's components as plain DOM elements: dialogs with their
// titles, buttons, menus and toolbars, message boxes and error reports. Knows
// nothing of the protocol; the client calls it and hands it the callbacks to
// answer with.
(function (root) {
  "use strict";

  // Buttons of a message box by the low bits of its flags, each with the
  // number the answer carries.
  var BOX_BUTTONS = {
    0: [["ok", 1]],
    1: [["ok", 1], ["cancel", 2]],
    2: [["abort", 3], ["retry", 4], ["ignore", 5]],
    3: [["yes", 6], ["no", 7], ["cancel", 2]],
    4: [["yes", 6], ["no", 7]],
    5: [["retry", 4], ["cancel", 2]],
  };

  function View(root, strings) {
    this.root = root;
    this.strings = strings || {};
    this.components = {};  // component handle -> element
  }

  View.prototype.say = function (key, fallback) {
    return this.strings[key] || fallback;
  };

  View.prototype.container = function (owner) {
    var parent = this.components[owner];
    return (parent && parent.querySelector(".body")) || parent || this.root;
  };

  View.prototype.place = function (id, owner, element) {
    this.free(id);  // a handle reused by the server names a new component
    element.dataset.comp = String(id);
    this.components[id] = element;
    this.container(owner).appendChild(element);
    return element;
  };

  // A dialog stays hidden until the server shows it.
  View.prototype.createDialog = function (id, owner) {
    var dialog = document.createElement("section");
    dialog.className = "dialog";
    dialog.hidden = true;
    var title = document.createElement("h2");
    title.className = "title";
    var body = document.createElement("div");
    body.className = "body";
    dialog.appendChild(title);
    dialog.appendChild(body);
    return this.place(id, owner, dialog);
  };

  View.prototype.createButton = function (id, owner, onClick) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "control";
    button.addEventListener("click", function () { onClick(id); });
    return this.place(id, owner, button);
  };

  // A menu bar holds menus; a menu is a title that opens its list of items.
  View.prototype.createMenuBar = function (id, owner) {
    var bar = document.createElement("nav");
    bar.className = "menubar";
    bar.setAttribute("role", "menubar");
    return this.place(id, owner, bar);
  };

  View.prototype.createMenu = function (id, owner) {
    var menu = document.createElement("div");
    menu.className = "menu";
    var title = document.createElement("button");
    title.type = "button";
    title.className = "title";
    var body = document.createElement("div");
    body.className = "body";
    body.setAttribute("role", "menu");
    body.hidden = true;
    title.addEventListener("click", function () { body.hidden = !body.hidden; });
    menu.appendChild(title);
    menu.appendChild(body);
    return this.place(id, owner, menu);
  };

  // The menu goes into the bar under its text (unless it has a title).
  View.prototype.addToMenuBar = function (id, menuId, text) {
    var bar = this.components[id];
    var menu = this.components[menuId];
    if (!bar || !menu) return;
    bar.appendChild(menu);
    var title = menu.querySelector(".title");
    if (title && !title.textContent) title.textContent = text;
  };

  // An item closes its menu and reports the choice with onAction(id).
  View.prototype.createMenuItem = function (id, owner, onAction) {
    var item = document.createElement("button");
    item.type = "button";
    item.className = "menuitem";
    item.setAttribute("role", "menuitem");
    item.addEventListener("click", function () {
      var body = item.closest(".menu > .body");
      if (body) body.hidden = true;
      onAction(id);
    });
    return this.place(id, owner, item);
  };

  View.prototype.createToolbar = function (id, owner) {
    var bar = document.createElement("div");
    bar.className = "toolbar";
    bar.setAttribute("role", "toolbar");
    return this.place(id, owner, bar);
  };

  // A one-line value entry; onCommit(id, text) when the user changes it.
  View.prototype.createEntry = function (id, owner, onCommit) {
    var input = document.createElement("input");
    input.type = "text";
    input.className = "entry";
    input.addEventListener("change", function () { onCommit(id, input.value); });
    return this.place(id, owner, input);
  };

  // A grid: a table with a header row of column captions and body rows the
  // server fills by number. An image cell ("RPO_IMAGE=" and the image's URL)
  // shows the image; an empty one shows nothing.
  View.prototype.createGrid = function (id, owner) {
    var table = document.createElement("table");
    table.className = "grid";
    table.createTHead().insertRow();
    table.createTBody();
    return this.place(id, owner, table);
  };

  View.prototype.addGridColumn = function (id, caption) {
    var table = this.components[id];
    if (!table || !table.tHead) return;
    var th = document.createElement("th");
    th.textContent = caption;
    table.tHead.rows[0].appendChild(th);
  };

  View.prototype.setGridRow = function (id, row, cells) {
    var table = this.components[id];
    if (!table || !table.tBodies.length) return;
    var body = table.tBodies[0];
    var tr = body.querySelector('tr[data-row="' + Number(row) + '"]');
    if (!tr) {
      tr = body.insertRow();
      tr.dataset.row = String(Number(row));
    }
    tr.textContent = "";
    cells.forEach(function (text) {
      var td = tr.insertCell();
      var image = /^RPO_IMAGE=(.+)$/.exec(text);
      if (image) {
        var img = document.createElement("img");
        img.src = image[1];
        img.alt = "";
        td.appendChild(img);
      } else {
        td.textContent = text;
      }
    });
  };

  View.prototype.clearGridRows = function (id) {
    var table = this.components[id];
    if (table && table.tBodies.length) table.tBodies[0].textContent = "";
  };

  View.prototype.setValue = function (id, text) {
    var element = this.components[id];
    if (element && "value" in element) element.value = text;
  };

  View.prototype.setText = function (id, text) {
    var element = this.components[id];
    if (!element) return;
    var target = element.querySelector(".title") || element;
    target.textContent = text;
  };

  View.prototype.show = function (id, visible) {
    var element = this.components[id];
    if (element) element.hidden = !visible;
  };

  // The component's place as the gateway keeps it; the page's own layout
  // still decides where it is drawn.
  View.prototype.setBounds = function (id, left, top, width, height) {
    var element = this.components[id];
    if (element) element.dataset.bounds = [left, top, width, height].join(",");
  };

  View.prototype.setEnabled = function (id, enabled) {
    var element = this.components[id];
    if (element && "disabled" in element) element.disabled = !enabled;
  };

  View.prototype.free = function (id) {
    var element = this.components[id];
    if (!element) return;
    delete this.components[id];
    element.remove();
  };

  // A modal question: the answer's number goes to onAnswer once, and the
  // box goes away.
  View.prototype.messageBox = function (text, caption, flags, onAnswer) {
    var box = document.createElement("div");
    box.className = "messagebox";
    box.setAttribute("role", "alertdialog");
    var heading = document.createElement("h3");
    heading.textContent = caption;
    var message = document.createElement("p");
    message.textContent = text;
    var buttons = document.createElement("div");
    buttons.className = "buttons";
    var self = this;
    (BOX_BUTTONS[flags & 0x0f] || BOX_BUTTONS[0]).forEach(function (b) {
      var button = document.createElement("button");
      button.type = "button";
      button.dataset.answer = String(b[1]);
      button.textContent = self.say(b[0], b[0]);
      button.addEventListener("click", function () {
        box.remove();
        onAnswer(b[1]);
      });
      buttons.appendChild(button);
    });
    box.appendChild(heading);
    box.appendChild(message);
    box.appendChild(buttons);
    this.root.appendChild(box);
    var first = buttons.querySelector("button");
    if (first) first.focus();
    return box;
  };

  // A file the program sent the user, which the browser downloaded: one
  // line per file, with a link to fetch it again.
  View.prototype.fileSent = function (url) {
    var name = url.slice(url.lastIndexOf("/") + 1);
    var line = this.root.querySelector('.download[data-url="' + CSS.escape(url) + '"]');
    if (!line) {
      line = document.createElement("p");
      line.className = "download";
      line.setAttribute("role", "status");
      line.dataset.url = url;
      this.root.appendChild(line);
    }
    line.textContent = this.say("downloaded", "Downloaded") + ": ";
    var link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.textContent = name;
    line.appendChild(link);
    return line;
  };

  // Error texts of the gateway may hold HTML character entities; they are
  // decoded, never interpreted as markup.
  function plainText(text) {
    var doc = new DOMParser().parseFromString(String(text), "text/html");
    return doc.documentElement.textContent;
  }

  View.prototype.error = function (text) {
    var p = document.createElement("p");
    p.className = "error";
    p.setAttribute("role", "alert");
    p.textContent = plainText(text);
    this.root.appendChild(p);
    return p;
  };

  root.TessaroView = View;
})(typeof self !== "undefined" ? self : this);
