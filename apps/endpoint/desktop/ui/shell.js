(function installTarnBeckShell(global) {
  "use strict";

  var COPY = Object.freeze({
    en: Object.freeze({ starting: "Starting TarnBeck...", reconnecting: "Reconnecting..." }),
    ja: Object.freeze({ starting: "TarnBeck を起動中...", reconnecting: "再接続しています..." }),
    "zh-Hans": Object.freeze({ starting: "正在启动 TarnBeck...", reconnecting: "正在重新连接..." }),
    "zh-Hant": Object.freeze({ starting: "正在啟動 TarnBeck...", reconnecting: "正在重新連線..." })
  });
  var OVERLAY_ID = "tb-reconnect";
  var OVERLAY_STYLE_ID = "tb-reconnect-style";
  var OVERLAY_STYLES =
    "#tb-reconnect{position:fixed;inset:0;z-index:2147483647;box-sizing:border-box;min-width:0;min-height:0;padding:24px;overflow:auto;display:flex;align-items:center;justify-content:center;background:#0a0a12;color:#fff;font-family:system-ui,-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif}" +
    "#tb-reconnect .tb-shell-reconnect-content{max-width:100%;text-align:center}" +
    "#tb-reconnect .tb-shell-reconnect-spinner{display:block;box-sizing:border-box;width:32px;height:32px;margin:0 auto 16px;border:3px solid rgba(255,255,255,.12);border-top-color:#7c6cfa;border-radius:50%;animation:tb-shell-reconnect-spin .8s linear infinite}" +
    "#tb-reconnect .tb-shell-reconnect-label{margin:0;max-width:min(36rem,100%);overflow-wrap:anywhere;color:rgba(255,255,255,.7);font-size:14px;line-height:1.5}" +
    "@keyframes tb-shell-reconnect-spin{to{transform:rotate(360deg)}}" +
    "@media (prefers-reduced-motion:reduce){#tb-reconnect .tb-shell-reconnect-spinner{animation:none}}";
  var doc = global.document;

  function pickLanguage() {
    var nav = global.navigator;
    var lang = ((nav && nav.language) || "en").toLowerCase();
    if (lang.indexOf("ja") === 0) return "ja";
    if (lang === "zh" || lang.indexOf("zh-cn") === 0 || lang.indexOf("zh-sg") === 0 ||
        lang.indexOf("zh-hans") === 0) {
      return "zh-Hans";
    }
    if (lang.indexOf("zh-tw") === 0 || lang.indexOf("zh-hk") === 0 || lang.indexOf("zh-mo") === 0 ||
        lang.indexOf("zh-hant") === 0) {
      return "zh-Hant";
    }
    if (lang.indexOf("zh") === 0) return "zh-Hant";
    return "en";
  }

  // |final|: nothing more will happen on this page, so the spinner stops and goes.
  function setStatus(message, final) {
    var line = doc.getElementById("status");
    if (!line) return false;
    line.textContent = String(message);
    line.setAttribute("data-tb-shell-status-set", "true");
    if (final === true) {
      var splash = doc.getElementById("tb-splash");
      if (splash) {
        splash.setAttribute("aria-busy", "false");
        splash.setAttribute("data-tb-shell-final", "true");
      }
      var spinner = doc.querySelector(".tb-shell-spinner");
      if (spinner) spinner.hidden = true;
    }
    return true;
  }

  function ensureOverlayStyles() {
    if (doc.getElementById(OVERLAY_STYLE_ID)) return;
    var style = doc.createElement("style");
    style.id = OVERLAY_STYLE_ID;
    style.textContent = OVERLAY_STYLES;
    (doc.head || doc.documentElement).appendChild(style);
  }

  function showReconnect() {
    var existing = doc.getElementById(OVERLAY_ID);
    if (existing) return existing;
    ensureOverlayStyles();
    var lang = pickLanguage();
    var splash = doc.getElementById("tb-splash");
    if (splash) splash.setAttribute("aria-hidden", "true");
    var overlay = doc.createElement("section");
    overlay.id = OVERLAY_ID;
    overlay.lang = lang;
    overlay.setAttribute("role", "status");
    overlay.setAttribute("aria-live", "polite");
    overlay.setAttribute("aria-atomic", "true");
    overlay.setAttribute("aria-busy", "true");
    var content = doc.createElement("div");
    content.className = "tb-shell-reconnect-content";
    var spinner = doc.createElement("span");
    spinner.className = "tb-shell-reconnect-spinner";
    spinner.setAttribute("aria-hidden", "true");
    var label = doc.createElement("p");
    label.className = "tb-shell-reconnect-label";
    label.textContent = COPY[lang].reconnecting;
    content.appendChild(spinner);
    content.appendChild(label);
    overlay.appendChild(content);
    doc.body.appendChild(overlay);
    return overlay;
  }

  function initializeSplash() {
    if (!doc.getElementById("tb-splash")) return;
    var lang = pickLanguage();
    doc.documentElement.lang = lang;
    var line = doc.getElementById("status");
    if (line && !line.hasAttribute("data-tb-shell-status-set")) setStatus(COPY[lang].starting);
  }

  global.TarnBeckShell = Object.freeze({ setStatus: setStatus, showReconnect: showReconnect });
  if (doc.readyState === "loading") {
    doc.addEventListener("DOMContentLoaded", initializeSplash, { once: true });
  } else {
    initializeSplash();
  }
})(window);
