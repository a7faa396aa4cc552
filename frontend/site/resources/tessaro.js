// Start page of the front-end: reads the module's settings and the request
// parameters the module placed into the page, and shows that it loaded.
(function () {
  "use strict";

  function decodeParameters(text) {
    if (!text || text.indexOf("<%=") === 0) return {};
    try {
      return JSON.parse(decodeURIComponent(escape(window.atob(text))));
    } catch (e) {
      return {};
    }
  }

  function translate(strings) {
    document.querySelectorAll("[data-i18n]").forEach(function (node) {
      var key = node.getAttribute("data-i18n");
      if (strings[key]) node.textContent = strings[key];
    });
  }

  function getJSON(url) {
    return fetch(url, { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error(url + ": " + r.status);
      return r.json();
    });
  }

  var parameters = decodeParameters(window.tessaroParameters);
  document.getElementById("parameters").textContent = JSON.stringify(parameters, null, 2);

  getJSON("settings.json")
    .then(function (settings) {
      var language = settings.language || "en_us";
      return getJSON("resources/languages/" + language + ".json").then(function (strings) {
        translate(strings);
        var mode = settings.websocket ? "WebSocket" : "JSON";
        document.getElementById("status").textContent = strings.loaded + " (" + mode + ")";
      });
    })
    .catch(function (error) {
      document.getElementById("status").textContent = String(error);
    });
})();
