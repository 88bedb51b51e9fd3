// The agent's web interface: sign-in, status, shares with a folder picker, transfers and sync
// activity, all over the agent's local API on this page's own origin. Every text that comes from
// the agent or the cloud is set as text, never as markup.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };
  var state = { status: null, signingIn: false, pickerPath: null, timer: null, offline: false };

  // The setup token an unpaired agent put in the address it opened ("#setup_token=...").
  function setupToken() {
    var m = /(?:^|[#&])setup_token=([^&]*)/.exec(location.hash);
    return m ? decodeURIComponent(m[1]) : null;
  }

  async function api(method, path, body) {
    var init = { method: method, cache: 'no-store', credentials: 'same-origin', headers: {} };
    var token = setupToken();
    if (token && method !== 'GET') init.headers['X-TarnBeck-Setup-Token'] = token;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    var res = await fetch(path, init);
    var json = null;
    try { json = await res.json(); } catch (e) { json = null; }
    if (!json) throw new Error('The agent answered ' + res.status + ' without a result');
    if (json.success === false) {
      var err = new Error(json.error || ('The agent answered ' + res.status));
      err.code = json.code;
      throw err;
    }
    return json.data;
  }

  function show(el, on) { el.hidden = !on; }

  function message(text) {
    $('message').textContent = text || '';
    show($('message'), !!text);
  }

  function cell(row, text) {
    var td = document.createElement('td');
    td.textContent = text === null || text === undefined ? '' : String(text);
    row.appendChild(td);
  }

  function fill(tbody, empty, items, columns) {
    tbody.replaceChildren();
    items.forEach(function (item) {
      var tr = document.createElement('tr');
      columns(item).forEach(function (text) { cell(tr, text); });
      tbody.appendChild(tr);
    });
    show(empty, items.length === 0);
  }

  function size(n) {
    if (typeof n !== 'number' || !(n > 0)) return '0 B';
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
    return (i === 0 ? n : n.toFixed(1)) + ' ' + units[i];
  }

  // ---------------------------------------------------------------- status and sign-in

  async function refreshStatus() {
    var s = await api('GET', '/api/status');
    state.status = s;
    var cloud = s.connectivity && s.connectivity.state ? s.connectivity.state
                                                       : (s.logged_in ? 'signed in' : 'not paired');
    $('connection').textContent = s.signaling_connected ? 'Online' : cloud;
    $('endpoint-id').textContent = s.endpoint_id || '\u2013';
    $('version').textContent = (s.version || '') + (s.build ? ' (' + s.build + ')' : '');
    $('cloud-state').textContent = cloud;
    $('activity').textContent = (s.active_transfers || 0) + ' transfers, ' +
                                (s.active_sync_runs || 0) + ' sync runs';
    var signedIn = s.authenticated === true;
    show($('sign-in'), !signedIn);
    show($('app'), signedIn);
    show($('sign-out'), signedIn);
    return signedIn;
  }

  async function startSignIn() {
    if (state.signingIn) return;
    state.signingIn = true;
    message('');
    $('sign-in-start').disabled = true;
    try {
      var code = await api('POST', '/api/auth/device-code', {});
      $('user-code').textContent = code.user_code;
      $('sign-in-url').textContent = code.verification_url;
      $('sign-in-url').href = code.verification_url;
      $('sign-in-state').textContent = 'Waiting for approval\u2026';
      show($('sign-in-code'), true);
      var deadline = Date.now() + (code.expires_in > 0 ? code.expires_in : 900) * 1000;
      while (Date.now() < deadline) {
        await new Promise(function (r) { setTimeout(r, 2000); });
        var polled = await api('POST', '/api/auth/device-code/poll',
                               { device_code: code.device_code });
        if (polled.status === 'approved') {
          show($('sign-in-code'), false);
          await refreshAll();
          return;
        }
        if (polled.status !== 'pending' && polled.status !== 'registered') {
          throw new Error('Sign-in ' + polled.status + '. Start again.');
        }
      }
      throw new Error('The sign-in code expired. Start again.');
    } catch (e) {
      show($('sign-in-code'), false);
      message(e.message);
    } finally {
      state.signingIn = false;
      $('sign-in-start').disabled = false;
    }
  }

  async function signOut() {
    try { await api('POST', '/api/auth/logout', {}); } catch (e) { message(e.message); }
    await refreshAll();
  }

  // ---------------------------------------------------------------- lists

  async function refreshShares() {
    var shares = await api('GET', '/api/shares');
    fill($('share-rows'), $('shares-empty'), shares || [], function (s) {
      return [s.name, s.local_path];
    });
  }

  // The bytes a transfer has moved. The agent counts them while it runs one; the cloud's record
  // counts chunks only: a completed transfer moved its whole file, a running one the chunks
  // done (the last chunk may be short of a whole one).
  function bytesMoved(t, live) {
    if (live) return live.bytesTransferred;
    if (t.status === 'completed') return t.fileSize;
    if (typeof t.chunkSize === 'number' && typeof t.completedChunks === 'number') {
      var moved = t.chunkSize * t.completedChunks;
      return typeof t.fileSize === 'number' ? Math.min(moved, t.fileSize) : moved;
    }
    return 0;
  }

  // How far a transfer has come: bytes moved and chunks done, the agent's own figures while it
  // runs one (with its rate), else what the cloud's record holds.
  function progressText(t, live) {
    var from = live || t;
    var done = from.completedChunks, total = from.totalChunks;
    var text = size(bytesMoved(t, live));
    if (typeof total === 'number' && total > 0) text += ' (' + (done || 0) + '/' + total + ' chunks)';
    if (live && typeof live.speed === 'number' && live.speed > 0) {
      text += ' \u00b7 ' + size(live.speed) + '/s';
    }
    return text;
  }

  async function refreshTransfers() {
    var rows = [], running = [];
    try { rows = (await api('GET', '/api/transfers')) || []; } catch (e) { rows = []; }
    try { running = (await api('GET', '/api/transfers/live')) || []; } catch (e) { running = []; }
    var live = {};
    running.forEach(function (u) { live[u.transferId] = u; });
    var listed = {};
    var items = rows.map(function (t) {
      listed[t.id] = true;
      return { record: t, live: live[t.id] };
    });
    // Transfers the agent runs that the cloud does not list (yet).
    running.forEach(function (u) {
      if (!listed[u.transferId]) items.push({ record: { fileName: u.transferId }, live: u });
    });
    fill($('transfer-rows'), $('transfers-empty'), items, function (item) {
      var t = item.record;
      return [t.fileName, item.live ? item.live.status : t.status, progressText(t, item.live),
              size(t.fileSize)];
    });
  }

  async function refreshSync() {
    var runs = await api('GET', '/api/sync/live');
    fill($('sync-rows'), $('sync-empty'), runs || [], function (r) {
      return [(r.sourceEndpointName || r.sourceEndpointId || '') + ':' + (r.sourceShareName || ''),
              (r.targetEndpointName || r.targetEndpointId || '') + ':' + (r.targetShareName || ''),
              r.phase, r.completedFiles + ' / ' + r.plannedFiles];
    });
  }

  async function refreshAll() {
    try {
      var signedIn = await refreshStatus();
      if (state.offline) {
        state.offline = false;
        message('');
      }
      if (signedIn) await Promise.all([refreshShares(), refreshTransfers(), refreshSync()]);
    } catch (e) {
      if (e instanceof TypeError) {
        state.offline = true;  // the agent is restarting or stopped
        message('Waiting for the TarnBeck agent\u2026');
      } else if (e.code === 'LOCAL_SESSION_EXPIRED') {
        show($('app'), false);
        show($('sign-in'), true);
      } else {
        message(e.message);
      }
    }
  }

  async function addShare(ev) {
    ev.preventDefault();
    message('');
    $('share-add').disabled = true;
    try {
      await api('POST', '/api/shares', { name: $('share-name').value.trim(),
                                         path: $('share-path').value.trim() });
      $('share-name').value = '';
      $('share-path').value = '';
      await refreshShares();
    } catch (e) {
      message(e.message);
    } finally {
      $('share-add').disabled = false;
    }
  }

  // ---------------------------------------------------------------- folder picker

  function parentOf(path) {
    if (!path || path === '/') return '/';
    var trimmed = path.replace(/\/+$/, '');
    var cut = trimmed.lastIndexOf('/');
    return cut <= 0 ? '/' : trimmed.slice(0, cut);
  }

  async function browse(path) {
    $('picker-error').hidden = true;
    try {
      var entries = await api('GET', '/api/filesystem/browse' +
                              (path ? '?path=' + encodeURIComponent(path) : ''));
      var dirs = (entries || []).filter(function (e) { return e.is_dir; });
      if (!path) path = entries && entries.length ? parentOf(entries[0].path) : '/';
      state.pickerPath = path;
      $('picker-path').textContent = path;
      var list = $('picker-list');
      list.replaceChildren();
      dirs.forEach(function (d) {
        var li = document.createElement('li');
        li.textContent = d.name;
        li.title = d.path;
        li.addEventListener('click', function () { browse(d.path); });
        list.appendChild(li);
      });
    } catch (e) {
      $('picker-error').textContent = e.message;
      $('picker-error').hidden = false;
    }
  }

  function openPicker() {
    show($('picker'), true);
    browse($('share-path').value.trim() || null);
  }

  function choose() {
    if (state.pickerPath) {
      $('share-path').value = state.pickerPath;
      if (!$('share-name').value.trim()) {
        var base = state.pickerPath.replace(/\/+$/, '').split('/').pop();
        $('share-name').value = base || '';
      }
    }
    show($('picker'), false);
  }

  // ---------------------------------------------------------------- start

  $('sign-in-start').addEventListener('click', startSignIn);
  $('sign-out').addEventListener('click', signOut);
  $('share-form').addEventListener('submit', addShare);
  $('browse').addEventListener('click', openPicker);
  $('picker-up').addEventListener('click', function () { browse(parentOf(state.pickerPath)); });
  $('picker-cancel').addEventListener('click', function () { show($('picker'), false); });
  $('picker-choose').addEventListener('click', choose);

  refreshAll();
  state.timer = setInterval(function () { if (!state.signingIn) refreshAll(); }, 3000);
})();
