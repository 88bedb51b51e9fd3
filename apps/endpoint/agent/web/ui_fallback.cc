/*
 * Serves the web interface from a bundle directory and falls back to a page compiled into the
 * program. ui_bundle_dir picks the directory; ui_fallback then tries the requested file, the
 * bundle's "index.html" and the built-in page, in that order. That page asks "/api/status" about
 * once a second and reloads when "ui_build" is a non-empty text. The reload can find a new bundle
 * because the files are read again for each request and nothing is cached here. The functions
 * share no mutable state.
 */
#include "apps/endpoint/agent/web/ui_fallback.h"

#include <array>
#include <boost/beast/http/field.hpp>
#include <utility>

#include "core/base/ascii.h"
#include "platform/files.h"

namespace tarnbeck::agent::web {

namespace fs = std::filesystem;

namespace {

// The waiting page. Its texts use HTML entities and JavaScript escapes, so this source stays
// ASCII: &hellip; and \u2026 are the ellipsis, \u2014 the dash.
//
// The wait ends: an unpaired agent downloads no interface before it is paired, and a paired one
// may not reach the cloud's copy. In setup mode, after a failed download, or after kGiveUpMs
// without any progress, the page offers its own sign-in (the device-code routes of the local
// API) and the agent's status instead, and goes on polling so the interface still loads itself
// once it is installed.
constexpr char kBuiltinPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>TarnBeck</title>
<script>
(function () {
  var theme = 'light';
  try {
    var stored = window.localStorage.getItem('tarnbeck-theme');
    if (stored === 'dark') theme = 'dark';
    else if (stored === null || stored === 'system')
      theme = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  } catch (e) { theme = 'light'; }
  document.documentElement.setAttribute('data-theme', theme);
})();
</script>
<style>
:root { --bg: #f4f7fb; --card: #ffffff; --text: #0f172a; --muted: #475569; --track: #e2e8f0;
        --danger: #dc2626; --brand: linear-gradient(90deg, #0ea5e9, #06b6d4); }
:root[data-theme="dark"] { --bg: #0b1220; --card: #111a2e; --text: #e2e8f0; --muted: #94a3b8;
        --track: #1e293b; --danger: #f87171; }
html, body { margin: 0; height: 100%; background: var(--bg); color: var(--text);
             font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
body { display: flex; align-items: center; justify-content: center; }
[hidden] { display: none !important; }
.card { width: 100%; max-width: 380px; margin: 16px; padding: 32px 28px; border-radius: 16px;
        background: var(--card); box-shadow: 0 10px 30px rgba(15, 23, 42, 0.12); text-align: center; }
h1 { font-size: 20px; margin: 16px 0 8px; }
p { margin: 0 0 20px; color: var(--muted); font-size: 14px; }
.track { position: relative; height: 8px; border-radius: 4px; background: var(--track); overflow: hidden; }
.bar { position: absolute; left: 0; top: 0; bottom: 0; width: 0; border-radius: 4px;
       background: var(--brand); transition: width 0.3s ease; }
.bar.indeterminate { width: 35%; animation: sweep 1.2s ease-in-out infinite; }
.bar.error { background: var(--danger); }
@keyframes sweep { 0% { left: -35%; } 100% { left: 100%; } }
.row { display: flex; justify-content: space-between; margin-top: 8px; font-size: 13px; color: var(--muted); }
#status { margin-top: 16px; font-size: 14px; }
#fallback { margin-top: 20px; padding-top: 16px; border-top: 1px solid var(--track); }
#fallback button { padding: 8px 18px; border: 0; border-radius: 8px; background: #0ea5e9; color: #fff;
                   font: inherit; cursor: pointer; }
#fallback button:disabled { opacity: 0.6; cursor: default; }
#user-code { font-size: 26px; font-weight: 700; letter-spacing: 4px; margin: 8px 0; color: var(--text); }
#sign-in-error { color: var(--danger); }
#agent-facts { font-size: 13px; }
#agent-transfers { font-size: 13px; white-space: pre-line; }
</style>
</head>
<body>
<div class="card">
<svg width="56" height="56" viewBox="0 0 56 56" aria-hidden="true">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#0ea5e9"/><stop offset="1" stop-color="#06b6d4"/></linearGradient></defs>
<rect width="56" height="56" rx="14" fill="url(#g)"/>
<path d="M14 34 L24 22 L32 30 L42 18" stroke="#fff" stroke-width="4" fill="none" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
<h1>Preparing TarnBeck</h1>
<p>Downloading the latest interface from the cloud.</p>
<div id="track" class="track"><div id="bar" class="bar indeterminate"></div></div>
<div id="counts" class="row"><span id="bytes">Starting&hellip;</span><span id="pct"></span></div>
<div id="status">Connecting to cloud&hellip;</div>
<div id="fallback" hidden>
<div id="sign-in" hidden>
<p>Sign in to use TarnBeck on this device.</p>
<button id="sign-in-start" type="button">Sign in</button>
<div id="sign-in-code" hidden>
<p>Open <a id="sign-in-url" target="_blank" rel="noopener"></a> and enter</p>
<div id="user-code"></div>
<p id="sign-in-state">Waiting for approval&hellip;</p>
</div>
<p id="sign-in-error" hidden></p>
</div>
<div id="signed-in" hidden>
<p>Signed in. The full interface loads here as soon as it is installed.</p>
<p id="agent-facts"></p>
<p id="agent-transfers" hidden></p>
</div>
</div>
</div>
<script>
(function () {
  var bar = document.getElementById('bar');
  var bytes = document.getElementById('bytes');
  var pct = document.getElementById('pct');
  var status = document.getElementById('status');
  var finished = false;
  var kGiveUpMs = 15000;
  var startedAt = Date.now();
  var lastProgress = -1;
  var signingIn = false;
  function el(id) { return document.getElementById(id); }
  // The setup token the agent put in the address it opened ("#setup_token=..."), if any.
  function setupToken() {
    var m = /(?:^|[#&])setup_token=([^&]*)/.exec(location.hash);
    return m ? decodeURIComponent(m[1]) : null;
  }
  // Opened from another machine, a sign-in also hands out the session's secret, which every
  // request must send there. It is kept for this tab only (sessionStorage), never in lasting
  // storage; on this machine the cookie alone is the session and no secret is handed out.
  var kSecretKey = 'tarnbeck-session-secret';
  var heldSecret = null;
  try { window.localStorage.removeItem(kSecretKey); } catch (e) {}
  function sessionSecret() {
    try {
      return window.sessionStorage.getItem(kSecretKey) || heldSecret;
    } catch (e) {
      return heldSecret;
    }
  }
  function keepSessionSecret(secret) {
    heldSecret = secret || null;
    try {
      if (heldSecret) window.sessionStorage.setItem(kSecretKey, heldSecret);
      else window.sessionStorage.removeItem(kSecretKey);
    } catch (e) {}
  }
  // A sign-in through the cloud comes back as "/#session_secret=...".
  (function () {
    var m = /(?:^|[#&])session_secret=([^&]*)/.exec(location.hash);
    if (!m) return;
    keepSessionSecret(decodeURIComponent(m[1]));
    history.replaceState(null, '', location.pathname + location.search);
  })();
  function apiHeaders() {
    var headers = {};
    var secret = sessionSecret();
    if (secret) headers['X-Session-Secret'] = secret;
    return headers;
  }
  async function post(path, body) {
    var headers = apiHeaders();
    headers['Content-Type'] = 'application/json';
    var token = setupToken();
    if (token) headers['X-TarnBeck-Setup-Token'] = token;
    var r = await fetch(path, { method: 'POST', cache: 'no-store', headers: headers,
                                body: JSON.stringify(body) });
    var j = await r.json();
    if (!j || j.success === false) throw new Error((j && j.error) || ('HTTP ' + r.status));
    return j.data || {};
  }
  async function signIn() {
    if (signingIn) return;
    signingIn = true;
    var button = el('sign-in-start');
    button.disabled = true;
    el('sign-in-error').hidden = true;
    try {
      var code = await post('/api/auth/device-code', {});
      el('user-code').textContent = code.user_code || '';
      el('sign-in-url').textContent = code.verification_url || '';
      el('sign-in-url').href = code.verification_url || '#';
      el('sign-in-code').hidden = false;
      var deadline = Date.now() + ((code.expires_in > 0 ? code.expires_in : 900) * 1000);
      while (Date.now() < deadline) {
        await new Promise(function (r) { setTimeout(r, 2000); });
        var polled = await post('/api/auth/device-code/poll', { device_code: code.device_code });
        if (polled.status === 'approved') {
          keepSessionSecret(polled.sessionSecret);
          el('sign-in-state').textContent = 'Signed in \u2014 starting TarnBeck\u2026';
          return;
        }
        if (polled.status !== 'pending' && polled.status !== 'registered')
          throw new Error('Sign-in ' + polled.status + ' \u2014 start again.');
      }
      throw new Error('The sign-in code expired \u2014 start again.');
    } catch (e) {
      el('sign-in-code').hidden = true;
      el('sign-in-error').textContent = e.message;
      el('sign-in-error').hidden = false;
    } finally {
      signingIn = false;
      button.disabled = false;
    }
  }
  el('sign-in-start').addEventListener('click', signIn);
  // The page's own sign-in and status, once no interface is to be expected soon.
  function offerFallback(data) {
    el('fallback').hidden = false;
    var signedIn = data.authenticated === true;
    el('sign-in').hidden = signedIn;
    el('signed-in').hidden = !signedIn;
    if (signedIn) {
      var facts = [];
      if (data.endpoint_id) facts.push('Endpoint ' + data.endpoint_id);
      if (data.version) facts.push('version ' + data.version);
      if (data.connectivity && data.connectivity.state) facts.push('cloud ' + data.connectivity.state);
      facts.push((data.active_transfers || 0) + ' transfers running');
      el('agent-facts').textContent = facts.join(' \u00b7 ');
      showTransfers();
    }
  }
  // The transfers the agent runs: state, bytes moved and chunks done.
  async function showTransfers() {
    var lines = [];
    try {
      var r = await fetch('/api/transfers/live', { cache: 'no-store', headers: apiHeaders() });
      var j = await r.json();
      var live = j && Array.isArray(j.data) ? j.data : [];
      live.forEach(function (u) {
        var line = (u.status || '') + ' \u00b7 ' + size(u.bytesTransferred);
        if (u.totalChunks > 0) line += ' (' + (u.completedChunks || 0) + '/' + u.totalChunks + ' chunks)';
        lines.push(line);
      });
    } catch (e) { lines = []; }
    var box = el('agent-transfers');
    box.textContent = lines.join('\n');
    box.hidden = lines.length === 0;
  }
  function waitEnded(data) {
    if (data.setup_mode === true) return true;
    var d = data.uiDownload;
    if (d && d.failed === true) return true;
    var progress = d && typeof d.downloaded === 'number' ? d.downloaded : -1;
    if (progress !== lastProgress) {
      lastProgress = progress;
      startedAt = Date.now();
    }
    return Date.now() - startedAt >= kGiveUpMs;
  }
  function size(n) {
    if (typeof n !== 'number' || !(n > 0)) return '0 MB';
    var m = n / 1048576;
    if (m >= 1024) return (m / 1024).toFixed(2) + ' GB';
    if (m >= 10) return Math.round(m) + ' MB';
    return m.toFixed(1) + ' MB';
  }
  function show(data) {
    if (typeof data.ui_build === 'string' && data.ui_build !== '') {
      finished = true;
      bar.className = 'bar';
      bar.style.width = '100%';
      pct.textContent = '100%';
      status.textContent = 'Interface ready \u2014 loading\u2026';
      setTimeout(function () { location.reload(); }, 500);
      return;
    }
    var d = data.uiDownload;
    el('track').hidden = false;
    el('counts').hidden = false;
    if (d && d.failed === true) {
      bar.className = 'bar error';
      bar.style.width = '100%';
      pct.textContent = '';
      bytes.textContent = '';
      status.textContent = (d.error ? d.error : 'Download failed') + ' \u2014 retrying shortly\u2026';
    } else if (d && d.total > 0) {
      var p = Math.min(100, Math.round(d.downloaded * 100 / d.total));
      bar.className = 'bar';
      bar.style.width = p + '%';
      pct.textContent = p + '%';
      bytes.textContent = size(d.downloaded) + ' / ' + size(d.total);
      status.textContent = 'Downloading interface\u2026';
    } else {
      bar.className = 'bar indeterminate';
      bar.style.width = '';
      pct.textContent = '';
      bytes.textContent = d ? 'Starting\u2026' : 'Preparing\u2026';
      status.textContent = 'Fetching update manifest\u2026';
    }
    if (waitEnded(data)) {
      if (!(d && d.failed === true)) {
        bar.className = 'bar';
        bar.style.width = '0';
        bytes.textContent = '';
        el('track').hidden = true;
        el('counts').hidden = true;
        status.textContent = data.setup_mode === true
            ? 'This device is not paired yet.'
            : 'The interface could not be downloaded yet \u2014 retrying in the background.';
      }
      offerFallback(data);
    }
  }
  async function poll() {
    if (finished) return;
    try {
      var r = await fetch('/api/status', { cache: 'no-store', headers: apiHeaders() });
      var j = await r.json();
      show((j && typeof j.data === 'object' && j.data) || {});
    } catch (e) {
      status.textContent = 'Waiting for the TarnBeck agent\u2026';
    }
    if (!finished) setTimeout(poll, 1000);
  }
  poll();
})();
</script>
</body>
</html>
)PAGE";

// Builds each answer of ui_fallback, so all of them carry the status ok, the "index.html" and
// built-in fallbacks included. The body is taken by value and moved on, which spares a second copy
// of a large file.
Response with_body(std::string body, std::string_view content_type) {
  Response res = make_response(http::status::ok);
  // Passes pointer and length because Beast's string_view can be a different type from the
  // standard one, depending on how Boost is configured.
  res.set(http::field::content_type,
          boost::beast::string_view(content_type.data(), content_type.size()));
  res.body() = std::move(body);
  // Sets the length header from the body as it is now, so it must come after the body is assigned;
  // a later change to the body would leave the header wrong.
  res.prepare_payload();
  return res;
}

// Gives the file's bytes, or none when the path is missing, is a directory or cannot be read. The
// caller treats all of these alike and moves on to its next fallback.
std::optional<std::string> read_regular_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overloads report failure through |ec| instead of throwing, and exists then
  // gives false, so a path that cannot be examined counts as missing. Directories are ruled out
  // before the read, so a request for "assets" does not try to read a folder as a file.
  if (!fs::exists(p, ec) || fs::is_directory(p, ec)) return std::nullopt;
  auto data = platform::read_file(p);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

// Chooses the type from the text after the last dot, ignoring case: "app.min.js" and "APP.JS" both
// look up "js". A name without a dot, or with an extension that is not in the table, gets the
// generic binary type. The returned view points at a string literal, so it stays valid after
// |name| is gone.
std::string_view mime_type_for(std::string_view name) {
  // Keys must be lower case, since the extension is lowered before the search. The array size must
  // equal the number of rows: a larger one would leave empty rows at the end, and a name ending in
  // a dot would match such a row and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTable = {{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "application/javascript"},
      {"json", "application/json"}, {"css", "text/css"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"map", "text/plain"},        {"txt", "text/plain"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"webp", "image/webp"},
      {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
  }};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // dot + 1 is at most the length of |name|, so substr cannot throw; for "name." it yields an
  // empty extension, which matches no row.
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [e, mime] : kTable) {
    if (e == ext) return mime;
  }
  return "application/octet-stream";
}

// Maps |raw_path| to a file below |bundle_dir|. A path that is refused or names no readable file
// is not answered with an error but with the index page, so an address handled by the interface's
// own script, such as "/settings/users", still loads the interface. No percent-decoding happens
// here: "%2e%2e" is an ordinary segment name, not a parent step.
Response ui_fallback(const fs::path& bundle_dir, std::string_view raw_path) {
  std::string_view rest = raw_path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  bool names_file = true;
  // Leading slashes are gone by now, so "/" and "///" both become "index.html", and the first
  // segment of |relative| is not empty.
  std::string relative = rest.empty() ? std::string("index.html") : std::string(rest);
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it. A NUL would cut the name short at the system call, and a backslash or colon can
  // act as a separator or drive mark on Windows.
  if (relative.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) names_file = false;
  // Grows by one segment at a time. A segment holds no slash, so appending it cannot supply a root
  // directory that would replace |bundle_dir|, as appending an absolute path would.
  fs::path candidate = bundle_dir;
  // The last non-empty segment, kept so that the content type comes from the file's name alone and
  // not from a dot in a directory's name.
  std::string last;
  if (names_file) {
    std::string_view r = relative;
    while (true) {
      // For the last segment |slash| is npos, and substr(0, npos) takes all that remains.
      const auto slash = r.find('/');
      std::string_view seg = r.substr(0, slash);
      // One dot segment refuses the whole path instead of being resolved: "assets/../app.js" gets
      // the index page even if "app.js" exists. Without this test ".." segments would lead out of
      // |bundle_dir|.
      if (seg == "." || seg == "..") {
        names_file = false;
        break;
      }
      // Empty segments are skipped, so "assets//app.js" and "assets/app.js/" both name
      // "assets/app.js".
      if (!seg.empty()) {
        candidate /= std::string(seg);
        last = std::string(seg);
      }
      // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed
      // and the loop would see the same last segment forever.
      if (slash == std::string_view::npos) break;
      r.remove_prefix(slash + 1);
    }
  }
  // A miss falls through to the index below. A script missing from the bundle is therefore
  // answered with HTML and the status ok, and only the content type shows the difference.
  if (names_file && !last.empty()) {
    if (auto body = read_regular_file(candidate))
      return with_body(std::move(*body), mime_type_for(last));
  }
  // Reached for refused paths and for missing files alike. When "/" was asked for and the index is
  // missing, this tries the same file a second time before the built-in page is used.
  if (auto index = read_regular_file(bundle_dir / "index.html")) {
    return with_body(std::move(*index), "text/html");
  }
  // Copies the page, since the response owns its body and with_body moves from what it is given.
  return with_body(std::string(kBuiltinPage), "text/html");
}

// The view refers to static storage and stays valid for the whole run.
std::string_view builtin_waiting_page() { return kBuiltinPage; }

// Names the "ui" directory beside the program without looking at the disk: "/opt/agent/bin/agent"
// gives "/opt/agent/bin/ui". A bare "agent" has no parent path and gives none, so the current
// directory is not taken for the program's.
std::optional<fs::path> program_ui_dir(const std::optional<fs::path>& program) {
  if (!program || !program->has_parent_path()) return std::nullopt;
  return program->parent_path() / "ui";
}

// Lets a candidate through only when it holds an "index.html" that is a regular file, so an empty
// or half-filled "ui" directory does not win over the one beside the configuration. The result is
// the directory itself, not the index file.
std::optional<fs::path> ui_dir_if_indexed(const std::optional<fs::path>& candidate) {
  if (!candidate) return std::nullopt;
  std::error_code ec;
  // With |ec| a failed lookup gives false instead of throwing, so a directory that cannot be
  // examined is passed over like one without an index.
  if (!fs::is_regular_file(*candidate / "index.html", ec)) return std::nullopt;
  return candidate;
}

// A given candidate wins without a further test. Otherwise the directory is "ui" beside the
// configuration file: "/etc/agent/config.json" gives "/etc/agent/ui", and a bare "config.json"
// gives "ui" relative to the current directory. The directory may not exist; ui_fallback then
// serves the built-in page.
fs::path ui_dir(const std::optional<fs::path>& candidate, const fs::path& config_path) {
  if (candidate) return *candidate;
  return config_path.has_parent_path() ? config_path.parent_path() / "ui" : fs::path("ui");
}

// Prefers a bundle beside the program and otherwise uses the directory beside the configuration.
// The index test runs on the disk at each call, so the answer can change while the agent runs, for
// instance when an index appears beside the program; a caller that keeps the result does not see
// this.
fs::path ui_bundle_dir(const std::optional<fs::path>& program, const fs::path& config_path) {
  // The index test must sit between the other two steps: ui_dir accepts whatever candidate it
  // gets, so without the test the program's directory would be chosen even with no bundle in it.
  return ui_dir(ui_dir_if_indexed(program_ui_dir(program)), config_path);
}

}  // namespace tarnbeck::agent::web
