/* The phone page: a quiet second screen. Follows the desktop's live events, keeps reconnecting
   by itself, shows answers as they stream, and sends text and screenshots to the answer server. */
(function () {
  'use strict';
  const Orv = window.Orv;
  const $ = Orv.$;
  const MAX_SENTENCES = 200;
  const MAX_SHOTS = 30;

  // The pairing key came in the address (from the QR code); the answer that carried it set the
  // cookie, so it leaves the address bar (and the history, and a shared screen).
  if (new URLSearchParams(location.search).has('key')) {
    const qs = new URLSearchParams(location.search);
    qs.delete('key');
    history.replaceState(null, '', location.pathname + (qs.toString() ? '?' + qs : '') + location.hash);
  }

  const state = { socket: 'connecting', server: null, rt: null, unpaired: false, retryAt: 0, heardUnseen: 0, answersUnseen: 0, shotsUnseen: 0 };

  /* ---------- tabs ---------- */

  const tabs = ['answers', 'heard', 'shots'];
  let shotNotice = null;
  let current = 'answers';
  function show(name) {
    current = name;
    for (const t of tabs) {
      $('#tab-' + t).setAttribute('aria-selected', String(t === name));
      $('#panel-' + t).hidden = t !== name;
    }
    state[name + 'Unseen'] = 0;
    counts();
    if (name === 'shots' && shotNotice) { shotNotice.remove(); shotNotice = null; }
  }
  for (const t of tabs) $('#tab-' + t).addEventListener('click', () => show(t));
  function counts() {
    $('#n-answers').textContent = state.answersUnseen ? ' ' + state.answersUnseen : '';
    $('#n-heard').textContent = state.heardUnseen ? ' ' + state.heardUnseen : '';
    $('#n-shots').textContent = state.shotsUnseen ? ' ' + state.shotsUnseen : '';
  }
  function unseen(name) { if (current !== name) { state[name + 'Unseen'] += 1; counts(); } }

  /* ---------- connection state ---------- */

  let bannerTimer = null;
  function renderState() {
    const banner = $('#banner');
    if (state.socket === 'open') {
      Orv.setPill($('#pill-socket'), 'ok', 'Connected');
      banner.hidden = true;
    } else if (state.socket === 'connecting') {
      Orv.setPill($('#pill-socket'), 'warn', 'Connecting…');
    } else if (state.unpaired) {
      Orv.setPill($('#pill-socket'), 'bad', 'Not paired');
      banner.hidden = false;
      banner.className = 'banner bad';
      banner.textContent = 'This phone is no longer paired with your computer (its pairing was forgotten). '
        + 'Scan the QR code on the interview page again to connect.';
    } else {
      Orv.setPill($('#pill-socket'), 'bad', 'Offline');
      banner.hidden = false;
      banner.className = 'banner bad';
      const left = Math.max(0, state.retryAt - Date.now());
      banner.textContent = 'Lost the connection to your computer. '
        + (left > 900 ? 'Trying again in ' + Math.ceil(left / 1000) + ' s…' : 'Trying again now…');
    }
    // Without the live connection the answer link's state is not known here.
    if (state.socket !== 'open') Orv.setPill($('#pill-server'), null, 'Server: ?');
    else if (state.server === true) Orv.setPill($('#pill-server'), 'ok', 'Server ready');
    else if (state.server === false) Orv.setPill($('#pill-server'), 'warn', 'Server: connecting');
    else Orv.setPill($('#pill-server'), null, 'Server: unknown');
    const rt = state.socket === 'open' ? Orv.runtimePill(state.rt) : [null, 'Listening: ?'];
    Orv.setPill($('#pill-runtime'), rt[0], rt[1]);
  }

  /* ---------- heard sentences ---------- */

  const feed = $('#feed');
  const question = $('#question');
  let partial = null;
  function addSentence(s) {
    $('#feed-empty').hidden = true;
    // A partial sentence goes on only with more of the same speaker's words.
    let li = partial && partial.dataset.speaker === String(s.speaker) ? partial : null;
    if (!li) {
      li = Orv.el('li', { class: 'sentence', role: 'button', tabindex: '0' },
        Orv.el('span', { class: 'time' }, Orv.clock(s.time)), Orv.speakerTag(s), Orv.el('span', { class: 'text' }));
      li.dataset.speaker = String(s.speaker);
      li.addEventListener('click', () => {
        const on = !li.classList.contains('picked');
        li.classList.toggle('picked', on);
        const text = li.dataset.text || '';
        question.value = on ? (question.value.trim() ? question.value.trim() + ' ' : '') + text
          : question.value.replace(text, '').replace(/\s{2,}/g, ' ').trim();
        grow();
      });
      feed.prepend(li);
      while (feed.children.length > MAX_SENTENCES) feed.lastChild.remove();
      unseen('heard');
    }
    li.querySelector('.text').textContent = s.text;
    li.dataset.text = s.text;
    li.classList.toggle('partial', !s.final);
    partial = s.final ? null : li;
  }

  /* ---------- answers ---------- */

  const board = new Orv.AnswerBoard($('#answers'), {
    onChange: (c) => { if (!c.counted) { c.counted = true; unseen('answers'); } },
  });

  function grow() {
    question.style.height = 'auto';
    question.style.height = Math.min(question.scrollHeight + 2, window.innerHeight * 0.3) + 'px';
  }
  question.addEventListener('input', grow);

  async function ask(model) {
    const text = question.value;
    if (!text.trim()) { Orv.notice('Type or tap a sentence first.', 'warn'); question.focus(); return; }
    const buttons = [$('#ask-gpt'), $('#ask-claude')];
    buttons.forEach(b => { b.disabled = true; });
    show('answers');
    try {
      await Orv.ask(model, text, board);
      question.value = '';
      grow();
      for (const li of feed.querySelectorAll('.picked')) li.classList.remove('picked');
    } catch (e) {
      Orv.notice('Not sent: ' + (e.detail || e), 'bad', 8000);
    } finally {
      buttons.forEach(b => { b.disabled = false; });
    }
  }
  $('#ask-form').addEventListener('submit', (e) => { e.preventDefault(); ask('chatgpt'); });
  $('#ask-claude').addEventListener('click', () => ask('claude'));

  /* ---------- screenshots ---------- */

  const shots = $('#shots');
  function addShot(ev) {
    if (typeof ev.id !== 'string' || typeof ev.url !== 'string' || !ev.url.startsWith('/static/screenshots/')) return;
    if (shots.querySelector('[data-shot-id="' + CSS.escape(ev.id) + '"]')) return;
    $('#shots-empty').hidden = true;
    const img = Orv.el('img', { src: ev.url, alt: 'Screenshot from ' + Orv.clock(ev.timestamp * 1000), loading: 'lazy' });
    img.addEventListener('click', () => {
      const lb = Orv.el('div', { class: 'lightbox', role: 'dialog', 'aria-label': 'Screenshot' }, Orv.el('img', { src: ev.url, alt: '' }));
      lb.addEventListener('click', () => lb.remove());
      document.body.append(lb);
    });
    const prompt = Orv.el('input', { type: 'text', maxlength: '2000', placeholder: 'What should it look at? (optional)', 'aria-label': 'Prompt for this screenshot' });
    const send = Orv.el('button', { class: 'btn primary small', type: 'button' }, 'Send');
    const status = Orv.el('span', { class: 'muted small', role: 'status' }, Orv.clock(ev.timestamp * 1000));
    const card = Orv.el('div', { class: 'shot', 'data-shot-id': ev.id }, img,
      Orv.el('div', { class: 'shot-foot' }, prompt, Orv.el('div', { class: 'row' }, status, Orv.el('span', { class: 'grow' }), send)));
    send.addEventListener('click', async () => {
      send.disabled = true;
      send.textContent = 'Sending…';
      try {
        await Orv.api('/api/screenshot_send', {
          body: { id: ev.id, prompt: prompt.value.trim() || null, client_ts: Date.now() / 1000, client_msg_id: Orv.newId() },
        });
        card.classList.add('sent');
        // The server's receipt may come over the socket before this answer does.
        status.textContent = card.dataset.received ? 'Sent · received by the server' : 'Sent ' + Orv.clock();
        send.textContent = 'Send again';
      } catch (e) {
        status.textContent = '';
        Orv.notice('Screenshot not sent: ' + (e.detail || e), 'bad', 8000);
        send.textContent = 'Retry';
      } finally {
        send.disabled = false;
      }
    });
    shots.prepend(card);
    while (shots.children.length > MAX_SHOTS) shots.lastChild.remove();
    unseen('shots');
    if (current !== 'shots') shotNotice = Orv.notice('New screenshot. Open “Screens” to send it.', 'ok', 4000);
  }

  /* ---------- session ---------- */

  function showSession(info) {
    const card = $('#session-card');
    const kv = $('#session-kv');
    kv.replaceChildren();
    if (!info) { card.hidden = true; return; }
    const skip = new Set(['type', 'token', 'user_token']);
    for (const [k, v] of Object.entries(info)) {
      if (skip.has(k) || v === null || typeof v === 'object' || kv.children.length >= 12) continue;
      kv.append(Orv.el('dt', {}, k.replace(/_/g, ' ').replace(/^./, c => c.toUpperCase())), Orv.el('dd', {}, String(v)));
    }
    card.hidden = kv.children.length === 0;
  }

  /* ---------- events ---------- */

  const MODE_NAMES = { whisper: 'Whisper', flux: 'Flux', nova2: 'Nova-2', qwen: 'Qwen' };
  function onEvent(msg) {
    switch (msg.type) {
      case 'system_status':
        state.server = !!msg.server_connected;
        break;
      case 'session_info': showSession(msg); break;
      case 'server_link_lost': board.cutOff(msg.reason || 'The connection to the answer server was lost.'); break;
      case 'runtime_state': {
        state.rt = msg;
        const box = $('#runtime');
        box.hidden = msg.state !== 'unavailable';
        if (msg.state === 'unavailable') box.textContent = Orv.runtimeProblem(msg);
        break;
      }
      case 'session_ended': showSession(null); Orv.notice('The session has ended.', 'warn'); break;
      case 'voice_recognition': {
        const s = Orv.readSentence(msg);
        if (s) addSentence(s);
        break;
      }
      case 'asr_result': break;
      case 'screenshot_preview': addShot(msg); break;
      case 'screenshot_received': {
        const card = typeof msg.shot_id === 'string' && shots.querySelector('[data-shot-id="' + CSS.escape(msg.shot_id) + '"]');
        if (card) {
          card.dataset.received = '1';
          card.querySelector('[role=status]').textContent = 'Sent · received by the server';
        }
        break;
      }
      case 'recognition_mode_changed':
        Orv.notice('Speech recognition switched to ' + (MODE_NAMES[msg.mode] || msg.mode) + '.', 'ok');
        break;
      case 'audio_source_changed':
        Orv.notice('Listening to ' + (msg.source === 'system' ? 'system audio' : msg.source) + (msg.name ? ' · ' + msg.name : '') + '.', 'ok');
        break;
      case 'audio_permission_needed':
        $('#perm').hidden = false;
        $('#perm').textContent = msg.message || 'System audio needs the Screen Recording permission on the computer.';
        break;
      case 'audio_source_failed':
        $('#perm').hidden = false;
        $('#perm').textContent = msg.message || 'System audio stopped on the computer.';
        break;
      default: {
        const a = Orv.readAnswer(msg);
        if (a) board.feed(a);
        else if (/error/i.test(msg.type) && (msg.message || msg.detail)) Orv.notice(String(msg.message || msg.detail), 'bad', 9000);
      }
    }
    renderState();
  }

  const socket = new Orv.EventSocket(onEvent, (s, info) => {
    if (s === 'closed' && state.socket === 'open') board.cutOff('The connection to your computer was lost; ask again.');
    if (s === 'closed') checkPairing();
    if (s === 'open') state.unpaired = false;
    state.socket = s;
    state.retryAt = Date.now() + (info && info.retryIn || 0);
    if (s === 'open' && info && info.again) Orv.notice('Reconnected to your computer.', 'ok', 3000);
    renderState();
  });
  // A refused socket says nothing of why; a plain request does: 403 means the key is no longer
  // the computer's (it restarted with a forgotten pairing), and retrying will not help.
  async function checkPairing() {
    try {
      const r = await fetch('/api/lan_url', { cache: 'no-store' });
      state.unpaired = r.status === 403;
    } catch (_) { /* the computer is not reachable: plain offline */ }
    renderState();
  }
  // Opened again (reloaded), the page shows the running session's answers from the history.
  Orv.api('/api/history/current').then((r) => {
    if (Array.isArray(r.items)) board.restore(r.items);
  }).catch(() => {});
  socket.start();
  renderState();
  setInterval(() => { if (state.socket === 'closed') renderState(); }, 500);

  // Between greetings, the server state is read from the desktop's health route.
  setInterval(async () => {
    if (state.socket !== 'open') return;
    try {
      const h = await Orv.api('/health', { auth: false, timeoutMs: 4000 });
      state.server = !!h.server_connected;
      renderState();
    } catch (_) { /* the socket reports the outage */ }
  }, 5000);
})();
