/* The interview page: binds the signed-in user's session to the desktop app, starts listening,
   shows what was recognised and the answers as they stream, and drives source and mode. */
(function () {
  'use strict';
  const Orv = window.Orv;
  const $ = Orv.$;
  const auth = Orv.requireAuth();
  if (!auth) return;

  const ALL_MODES = ['whisper', 'flux', 'nova2', 'qwen'];
  const MODE_NAMES = { whisper: 'Whisper', flux: 'Flux', nova2: 'Nova-2', qwen: 'Qwen' };
  const MAX_SENTENCES = 300;

  const qs = new URLSearchParams(location.search);
  let sessionId = qs.get('session');
  if (!sessionId || sessionId.length > 200) {
    sessionId = Orv.newId();
    qs.set('session', sessionId);
    history.replaceState(null, '', location.pathname + '?' + qs.toString());
  }

  const state = {
    socket: 'connecting',
    server: null,
    // What the desktop app says its voice runtime does ("runtime_state"); null until it told us.
    rt: null,
    mode: null,
    modes: ALL_MODES.slice(),
    source: null,
    sources: [],
    meeting: false,
  };

  const name = auth.display || auth.username || '';
  $('#who').textContent = name;
  $('#kv-session').textContent = sessionId.length > 14 ? sessionId.slice(0, 8) + '…' : sessionId;
  $('#kv-session').title = sessionId;
  $('#kv-user').textContent = name || 'signed in';
  if (qs.get('title')) document.title = qs.get('title') + ' · Orvalin';

  const progress = $('#progress');
  function say(text, kind) {
    progress.hidden = false;
    progress.className = 'alert ' + (kind || 'info');
    progress.textContent = text;
  }

  /* ---------- status pills ---------- */

  function renderPills() {
    const s = state;
    if (s.socket === 'open') Orv.setPill($('#pill-socket'), 'ok', 'Live view: connected');
    else if (s.socket === 'connecting') Orv.setPill($('#pill-socket'), 'warn', 'Live view: connecting…');
    else Orv.setPill($('#pill-socket'), 'bad', 'Live view: reconnecting…');

    if (s.server === true) Orv.setPill($('#pill-server'), 'ok', 'Answer server: connected');
    else if (s.server === false) Orv.setPill($('#pill-server'), 'warn', 'Answer server: connecting…');
    else Orv.setPill($('#pill-server'), null, 'Answer server: unknown');

    const rt = Orv.runtimePill(s.rt);
    Orv.setPill($('#pill-runtime'), rt[0], rt[1]);
    Orv.setPill($('#pill-mode'), null, state.meeting ? 'Mode: meeting' : 'Mode: ' + (MODE_NAMES[s.mode] || s.mode || '…'));
    const kind = s.rt ? s.rt.state : 'starting';
    $('#btn-start').textContent = kind === 'stopped' || kind === 'unavailable' ? 'Start listening' : 'Restart listening';
    $('#btn-stop').disabled = kind === 'stopped';
  }

  // The runtime's own word on what it does: the progress line follows it.
  let readyTimer = null;
  function onRuntimeState(rt) {
    const before = state.rt;
    state.rt = rt;
    state.meeting = !!rt.meeting_mode;
    if (rt.recognition_mode) state.mode = rt.recognition_mode;
    if (rt.state === 'listening') state.source = rt.source;
    clearTimeout(readyTimer);
    if (rt.state === 'starting') say('Starting to listen: finding the audio devices…');
    else if (rt.state === 'listening') {
      say(state.meeting
        ? 'Ready. Recording ' + Orv.sourceLabel(rt.source) + ' for the meeting helper; ask questions below or open the meeting helper.'
        : 'Ready. Listening to ' + Orv.sourceLabel(rt.source) + (rt.device ? ' (' + rt.device + ')' : '') + '.', 'ok');
      readyTimer = setTimeout(() => { if (progress.classList.contains('ok')) progress.hidden = true; }, 5000);
    } else if (rt.state === 'unavailable') say(Orv.runtimeProblem(rt), 'bad');
    else if (rt.state === 'stopped') say('Stopped. Nothing is being recorded or sent. Press “Start listening” to go on.', 'warn');
    // The devices were searched again: the source list is worth reading now.
    if (rt.state !== 'starting' && (!before || before.state !== rt.state || before.source !== rt.source)) loadControls(5);
    renderModes();
  }

  // How a source is named in this page's sentences.
  function sourceWords(id) {
    if (id === 'system') return 'system audio';
    if (id === 'both') return 'both sides (system audio and microphone)';
    return id;
  }

  /* ---------- transcript ---------- */

  const feed = $('#feed');
  const feedScroll = $('#feed-scroll');
  const question = $('#question');
  let partial = null;

  function nearBottom() { return feedScroll.scrollHeight - feedScroll.scrollTop - feedScroll.clientHeight < 60; }

  function addSentence(s) {
    const stick = nearBottom();
    $('#feed-empty').hidden = true;
    // A partial sentence goes on only with more of the same speaker's words.
    let li = partial && partial.dataset.speaker === String(s.speaker) ? partial : null;
    if (!li) {
      li = Orv.el('li', { class: 'sentence', tabindex: '0', role: 'button', 'aria-pressed': 'false' },
        Orv.el('span', { class: 'time' }, Orv.clock(s.time)),
        Orv.speakerTag(s),
        Orv.el('span', { class: 'text' }));
      li.addEventListener('click', () => togglePick(li));
      li.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); togglePick(li); } });
      feed.append(li);
      while (feed.children.length > MAX_SENTENCES) feed.firstChild.remove();
    }
    li.querySelector('.text').textContent = s.text;
    li.dataset.text = s.text;
    li.dataset.speaker = String(s.speaker);
    li.classList.toggle('partial', !s.final);
    partial = s.final ? null : li;
    if (stick) feedScroll.scrollTop = feedScroll.scrollHeight;
  }

  function togglePick(li) {
    const on = !li.classList.contains('picked');
    li.classList.toggle('picked', on);
    li.setAttribute('aria-pressed', String(on));
    const text = li.dataset.text || '';
    if (on) question.value = (question.value.trim() ? question.value.trim() + ' ' : '') + text;
    else question.value = question.value.replace(text, '').replace(/\s{2,}/g, ' ').trim();
  }

  $('#clear-feed').addEventListener('click', () => {
    feed.replaceChildren();
    partial = null;
    $('#feed-empty').hidden = false;
  });

  /* ---------- answers ---------- */

  const board = new Orv.AnswerBoard($('#answers'));

  async function ask(model) {
    const errBox = $('#ask-error');
    errBox.textContent = '';
    const btn = model === 'claude' ? $('#ask-claude') : $('#ask-gpt');
    btn.disabled = true;
    try {
      await Orv.ask(model, question.value, board);
      question.value = '';
      for (const li of feed.querySelectorAll('.picked')) { li.classList.remove('picked'); li.setAttribute('aria-pressed', 'false'); }
    } catch (e) {
      errBox.textContent = e.detail || String(e);
    } finally {
      btn.disabled = false;
      question.focus();
    }
  }
  $('#ask-gpt').addEventListener('click', () => ask('chatgpt'));
  $('#ask-claude').addEventListener('click', () => ask('claude'));
  question.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); ask(e.shiftKey ? 'claude' : 'chatgpt'); }
  });

  /* ---------- sources and modes ---------- */

  function renderSources() {
    const box = $('#sources');
    box.replaceChildren();
    if (!state.sources.length) { box.append(Orv.el('span', { class: 'muted small' }, 'No audio device found.')); return; }
    for (const s of state.sources) {
      const b = Orv.el('button', { type: 'button', 'aria-pressed': String(s.id === state.source), title: s.device_name || '' },
        s.name || s.id);
      b.addEventListener('click', () => switchSource(s.id, b));
      box.append(b);
    }
    const cur = state.sources.find(s => s.id === state.source);
    $('#source-hint').textContent = cur ? 'Device: ' + (cur.device_name || 'Unknown') : 'Pick what Orvalin listens to.';
  }

  function renderModes() {
    const box = $('#modes');
    box.replaceChildren();
    if (state.meeting) {
      box.append(Orv.el('span', { class: 'muted small' }, 'The desktop app runs in meeting mode: nothing is recognised live.'));
      $('#mode-hint').replaceChildren(Orv.el('a', { href: '/meeting' }, 'Open the meeting helper'));
      return;
    }
    for (const m of state.modes) {
      const b = Orv.el('button', { type: 'button', 'aria-pressed': String(m === state.mode) }, MODE_NAMES[m] || m);
      b.addEventListener('click', () => switchMode(m, b));
      box.append(b);
    }
    $('#mode-hint').textContent = '';
  }

  async function loadControls(tries) {
    try {
      const [src, mode, meeting] = await Promise.all([
        Orv.api('/api/audio_sources'),
        Orv.api('/api/recognition_mode'),
        Orv.api('/api/meeting_buffer').catch(() => ({ meeting_mode: false })),
      ]);
      state.sources = Array.isArray(src.sources) ? src.sources : [];
      state.source = src.current || null;
      renderDevices(src);
      state.mode = mode.mode || null;
      state.meeting = !!meeting.meeting_mode;
      renderSources();
      renderModes();
      renderPills();
      return true;
    } catch (e) {
      // The devices are still being found (or the pipeline restarts): the app says so with 503.
      if (e.status === 503 && tries > 0) {
        await new Promise(r => setTimeout(r, 1000));
        return loadControls(tries - 1);
      }
      $('#sources').replaceChildren(Orv.el('span', { class: 'muted small' }, e.detail || String(e)));
      return false;
    }
  }

  /* ---------- device choice ---------- */

  function fillPicker(select, list, chosen) {
    const def = list.find((d) => d.default);
    const auto = Orv.el('option', { value: '' }, 'Automatic' + (def ? ' (now: ' + def.label + ')' : ''));
    const options = [auto, ...list.map((d) => Orv.el('option', { value: d.name }, d.label + (d.default ? ' · default' : '')))];
    // A remembered device that is not there now stays visible, so the choice can be seen and undone.
    if (chosen && !list.some((d) => d.name === chosen)) options.push(Orv.el('option', { value: chosen }, chosen + ' (not connected)'));
    select.replaceChildren(...options);
    select.value = chosen || '';
  }

  function renderDevices(src) {
    const devices = src.devices || { inputs: [], outputs: [] };
    const chosen = src.chosen || {};
    fillPicker($('#pick-mic'), devices.inputs || [], chosen.microphone);
    fillPicker($('#pick-output'), devices.outputs || [], chosen.output);
    const notices = Object.values(src.notices || {});
    if (devices.error) notices.push('The device list is incomplete: ' + devices.error);
    $('#device-notice').hidden = notices.length === 0;
    $('#device-notice').textContent = notices.join(' ');
  }

  async function chooseDevice(key, value) {
    for (const s of [$('#pick-mic'), $('#pick-output')]) s.disabled = true;
    try {
      const src = await Orv.api('/api/audio_devices', { body: { [key]: value || null }, timeoutMs: 30000 });
      state.sources = Array.isArray(src.sources) ? src.sources : [];
      state.source = src.current || null;
      renderDevices(src);
      renderSources();
      renderPills();
    } catch (e) {
      Orv.notice('Could not use that device: ' + (e.detail || e), 'bad');
    }
    for (const s of [$('#pick-mic'), $('#pick-output')]) s.disabled = false;
  }
  $('#pick-mic').addEventListener('change', (e) => chooseDevice('microphone', e.target.value));
  $('#pick-output').addEventListener('change', (e) => chooseDevice('output', e.target.value));

  async function switchSource(id, btn) {
    if (id === state.source) return;
    for (const b of $('#sources').querySelectorAll('button')) b.disabled = true;
    btn.textContent += ' …';
    try {
      const r = await Orv.api('/api/audio_source', { body: { source: id } });
      state.source = r.current_source || id;
      for (const s of state.sources) s.active = s.id === state.source;
    } catch (e) {
      Orv.notice('Could not switch the audio source: ' + (e.detail || e), 'bad');
    }
    renderSources();
    renderPills();
  }

  async function switchMode(mode, btn) {
    if (mode === state.mode) return;
    for (const b of $('#modes').querySelectorAll('button')) b.disabled = true;
    btn.textContent += ' …';
    try {
      const r = await Orv.api('/api/recognition_mode', { body: { mode } });
      state.mode = r.mode || mode;
    } catch (e) {
      // The app says which modes it accepts; keep only those.
      const m = /must be one of ([a-z0-9/]+)/i.exec(e.detail || '');
      if (m) state.modes = m[1].split('/').filter(Boolean);
      Orv.notice('Could not switch recognition: ' + (e.detail || e), 'bad', 9000);
    }
    renderModes();
    renderPills();
  }

  /* ---------- session and runtime ---------- */

  async function bind() {
    say('Connecting your session to the desktop app…');
    await Orv.api('/api/interview/bind', {
      body: {
        session_id: sessionId, username: auth.username || null, website_user: auth.username || null, user_token: auth.token,
        title: qs.get('title') || null,
      },
    });
  }

  // A reload shows what this session said and answered so far, from the desktop's history.
  async function restoreSession() {
    let r;
    try { r = await Orv.api('/api/history/current'); } catch (_) { return; }
    const items = Array.isArray(r.items) ? r.items : [];
    for (const e of items) {
      if (e.kind === 'heard') addSentence({ text: e.text, final: true, time: e.at * 1000 });
    }
    board.restore(items);
  }

  // The route answers at once; what the runtime then does arrives as "runtime_state" events.
  async function startRuntime() {
    say('Starting to listen and connecting to the answer server…');
    try {
      await Orv.api('/api/runtime/start', { method: 'POST' });
    } catch (e) {
      say('Could not start listening: ' + (e.detail || e), 'bad');
    }
  }

  async function stopRuntime() {
    try {
      await Orv.api('/api/runtime/stop', { method: 'POST' });
      state.server = false;
    } catch (e) {
      Orv.notice('Could not stop: ' + (e.detail || e), 'bad');
    }
    renderPills();
  }

  $('#btn-start').addEventListener('click', async (ev) => {
    ev.currentTarget.disabled = true;
    try { await startRuntime(); } finally { ev.currentTarget.disabled = false; }
  });
  $('#btn-stop').addEventListener('click', stopRuntime);

  function showSessionInfo(info) {
    const kv = $('#session-kv');
    for (const n of kv.querySelectorAll('[data-info]')) n.remove();
    if (!info) return;
    const skip = new Set(['type', 'session_id', 'token', 'user_token']);
    let shown = 0;
    for (const [k, v] of Object.entries(info)) {
      if (skip.has(k) || v === null || typeof v === 'object' || shown >= 6) continue;
      const label = k.replace(/_/g, ' ').replace(/^./, c => c.toUpperCase());
      kv.append(Orv.el('dt', { 'data-info': '1' }, label), Orv.el('dd', { 'data-info': '1' }, String(v)));
      shown++;
    }
  }

  /* ---------- live events ---------- */

  const level = new Orv.LevelView($('#level'), $('#level-fill'), $('#level-hint'));

  function onEvent(msg) {
    switch (msg.type) {
      case 'system_status':
        state.server = !!msg.server_connected;
        if (msg.recognition_mode) state.mode = msg.recognition_mode;
        break;
      case 'session_info': showSessionInfo(msg); break;
      case 'runtime_state': onRuntimeState(msg); break;
      case 'server_link_lost': board.cutOff(msg.reason || 'The connection to the answer server was lost.'); break;
      case 'audio_level': level.feed(msg); break;
      case 'session_ended':
        showSessionInfo(null);
        Orv.notice('The answer server ended this session.', 'warn', 0);
        break;
      case 'recognition_mode_changed':
        state.mode = msg.mode;
        renderModes();
        Orv.notice('Speech recognition is now ' + (MODE_NAMES[msg.mode] || msg.mode) + '.', 'ok');
        break;
      case 'audio_source_changed':
        state.source = msg.source;
        for (const s of state.sources) s.active = s.id === msg.source;
        renderSources();
        // A (re)start has just searched the devices: a chosen one may be missing now.
        Orv.api('/api/audio_sources').then((src) => {
          if (Array.isArray(src.sources)) state.sources = src.sources;
          state.source = src.current || state.source;
          renderDevices(src);
          renderSources();
        }).catch(() => {});
        Orv.notice('Now listening to ' + sourceWords(msg.source) + (msg.name ? ' (' + msg.name + ')' : '') + '.', 'ok');
        break;
      case 'audio_notice':
        Orv.notice(msg.message || 'A note about the audio source.', 'warn', 0);
        break;
      case 'audio_permission_needed':
        $('#perm').hidden = false;
        $('#perm').textContent = msg.message || 'System audio needs the Screen Recording permission.';
        break;
      case 'audio_source_failed':
        $('#perm').hidden = false;
        $('#perm').textContent = msg.message || 'System audio stopped.';
        break;
      case 'screenshot_preview':
        Orv.notice('Screenshot taken. Send it from your phone page when you are ready.', 'ok');
        break;
      case 'voice_recognition': {
        const s = Orv.readSentence(msg);
        if (s) addSentence(s);
        break;
      }
      case 'asr_result': break;  // its voice_recognition twin follows
      default: {
        const a = Orv.readAnswer(msg);
        if (a) board.feed(a);
        else if (/error/i.test(msg.type) && (msg.message || msg.detail)) Orv.notice(String(msg.message || msg.detail), 'bad', 9000);
      }
    }
    renderPills();
  }

  const socket = new Orv.EventSocket(onEvent, (s) => {
    // Without the live connection the rest of an answer cannot arrive here.
    if (s === 'closed' && state.socket === 'open') board.cutOff('The connection to the desktop app was lost; ask again.');
    state.socket = s;
    renderPills();
  });

  // The answer-server link state also comes from /health, which follows reconnections.
  // A new process id means the desktop app was restarted and has forgotten the session:
  // bind it again so the answer link gets the user's token back.
  let appPid = null;
  async function pollHealth() {
    try {
      const h = await Orv.api('/health', { auth: false, timeoutMs: 4000 });
      if (appPid !== null && h.pid !== appPid) {
        Orv.notice('The desktop app restarted. Reconnecting your session…', 'warn');
        bind().then(() => { say('Session reconnected after the desktop app restarted.', 'ok'); return loadControls(5); })
          .catch((e) => say('Could not reconnect your session: ' + (e.detail || e), 'bad'));
      }
      appPid = h.pid;
      state.server = !!h.server_connected;
      if (!state.mode && h.recognition_mode) state.mode = h.recognition_mode;
      // This page is one of the live connections; the rest are phones or other pages.
      const others = Math.max(0, (Number(h.mobile_clients) || 0) - (state.socket === 'open' ? 1 : 0));
      $('#phones').textContent = others ? others + (others === 1 ? ' phone or page connected' : ' phones or pages connected') : 'No phone connected yet';
    } catch (_) {
      state.server = null;
    }
    renderPills();
  }

  // The QR code carries the pairing key; the text under it does not (a shared screen would show
  // it), and the copy button gives the whole link.
  let phoneLink = '';
  function showPhoneLink(url) {
    phoneLink = url;
    const shown = url.replace(/\?.*$/, '');
    $('#lan-url').textContent = shown;
    $('#lan-url').href = shown;
    if (!Orv.drawQr($('#qr'), url)) $('#qr').replaceWith(Orv.el('p', { class: 'alert warn' }, 'QR code unavailable: run scripts/setup to install it.'));
  }
  async function showPhoneAddress() {
    try {
      showPhoneLink((await Orv.api('/api/lan_url', { auth: false })).url);
    } catch (e) {
      $('#lan-url').textContent = 'Phone address unavailable: ' + (e.detail || e);
    }
  }
  $('#copy-phone').addEventListener('click', async (ev) => {
    const ok = phoneLink && await Orv.copyText(phoneLink);
    Orv.notice(ok ? 'Phone link copied. It pairs a phone: share it only with your own phone.' : 'Could not copy the link; scan the QR code instead.', ok ? 'ok' : 'bad');
  });
  $('#forget-phones').addEventListener('click', async () => {
    if (!confirm('Forget every paired phone? Each phone must scan the new QR code to connect again.')) return;
    try {
      const r = await Orv.api('/api/pairing/forget', { method: 'POST', auth: false });
      showPhoneLink(r.url);
      Orv.notice('Paired phones forgotten. Scan the new QR code with your phone.', 'ok');
    } catch (e) {
      Orv.notice('Could not forget the paired phones: ' + (e.detail || e), 'bad');
    }
  });

  Orv.api('/api/hotkey', { auth: false }).then((r) => {
    if (r.hotkey) $('#hotkey').textContent = 'Screenshot: press ' + r.hotkey + ' on this computer; the picture goes to your phone.';
  }).catch(() => {});

  renderPills();
  renderModes();
  socket.start();
  showPhoneAddress();
  pollHealth();
  setInterval(pollHealth, 3000);
  (async () => {
    try {
      await bind();
    } catch (e) {
      say('Could not connect your session: ' + (e.detail || e) + '. Is the desktop app running?', 'bad');
      return;
    }
    await restoreSession();
    await startRuntime();
  })();
})();
