/* The meeting page: shows how much sound the desktop keeps, and on "Answer me" uploads the
   recent speech (through the desktop app) and shows the answer as it streams back. */
(function () {
  'use strict';
  const Orv = window.Orv;
  const $ = Orv.$;
  const auth = Orv.requireAuth();
  if (!auth) return;

  // What one answer uploads; the desktop's default. Shown to the user, not enforced here.
  const LOOKBACK = 40;
  $('#lookback').textContent = String(LOOKBACK);
  $('#who').textContent = auth.display || auth.username || '';

  const qs = new URLSearchParams(location.search);
  let meetingId = qs.get('meeting') || sessionStorage.getItem('orvalin.meeting');
  if (!meetingId || meetingId.length > 200) meetingId = Orv.newId();
  sessionStorage.setItem('orvalin.meeting', meetingId);
  $('#meeting-id').textContent = meetingId;

  /* ---------- the buffer indicator ---------- */

  let lastSeconds = -1;
  let sameCount = 0;
  let bestSeconds = 0;
  let meetingMode = null;
  let runtime = null;  // the desktop's "runtime_state"

  async function pollBuffer() {
    let r;
    try {
      r = await Orv.api('/api/meeting_buffer', { auth: false, timeoutMs: 4000 });
      Orv.setPill($('#pill-app'), 'ok', 'Desktop app: running');
    } catch (e) {
      Orv.setPill($('#pill-app'), 'bad', 'Desktop app: not reachable');
      Orv.setPill($('#pill-rec'), 'bad', 'Recording: unknown');
      $('#buf-note').textContent = 'The desktop app does not answer. Is Orvalin still running?';
      return;
    }
    meetingMode = !!r.meeting_mode;
    const alertBox = $('#mode-alert');
    if (!meetingMode) {
      alertBox.hidden = false;
      alertBox.textContent = 'The desktop app is not in meeting mode, so it keeps no sound for answers. '
        + 'Start Orvalin with ASR_LOCATION=meeting, or use the interview page.';
      Orv.setPill($('#pill-rec'), null, 'Recording: off');
      $('#answer-me').disabled = true;
      return;
    }
    alertBox.hidden = true;
    if (!busy) $('#answer-me').disabled = false;
    if (runtime && runtime.state !== 'listening') {
      const rt = Orv.runtimePill(runtime);
      Orv.setPill($('#pill-rec'), rt[0], rt[1].replace(/^Listening/, 'Recording').replace('Not listening', 'Recording: off'));
      $('#buf-note').textContent = runtime.state === 'unavailable' ? Orv.runtimeProblem(runtime) : 'The desktop app is ' + runtime.state + '.';
      return;
    }
    const s = Number(r.seconds) || 0;
    sameCount = Math.abs(s - lastSeconds) < 0.05 ? sameCount + 1 : 0;
    lastSeconds = s;
    bestSeconds = Math.max(bestSeconds, s);
    $('#buf-seconds').textContent = s.toFixed(1);
    $('#buf-source').textContent = r.source ? (r.source === 'system' ? 'system audio' : r.source) : '';
    const pct = Math.min(100, (s / LOOKBACK) * 100);
    $('#buf-fill').style.width = pct.toFixed(1) + '%';
    const meter = $('#buf-meter');
    meter.setAttribute('aria-valuemax', String(LOOKBACK));
    meter.setAttribute('aria-valuenow', String(Math.min(s, LOOKBACK)));
    let note;
    if (s === 0 && sameCount >= 3) {
      Orv.setPill($('#pill-rec'), 'bad', 'Recording: no sound');
      note = 'No sound is arriving. Check the audio source on the interview page or your microphone.';
    } else if (sameCount >= 3 && s < bestSeconds + 0.05 && s >= 60) {
      Orv.setPill($('#pill-rec'), 'ok', 'Recording');
      note = 'Full: the newest ' + s.toFixed(0) + ' s are kept, older sound is dropped.';
    } else if (sameCount >= 3) {
      Orv.setPill($('#pill-rec'), 'warn', 'Recording: paused');
      note = 'Sound stopped arriving. Is the audio source still open?';
    } else {
      Orv.setPill($('#pill-rec'), 'ok', 'Recording');
      note = s >= LOOKBACK ? 'Ready: an answer uses the last ' + LOOKBACK + ' s.' : 'Collecting… an answer can use what is here already.';
    }
    $('#buf-note').textContent = note;
  }

  // The answer upload carries the user's token only when one is bound; bind this meeting, and
  // bind it again whenever the desktop app restarts (a new process id).
  function bind() {
    return Orv.api('/api/interview/bind', {
      body: { session_id: meetingId, username: auth.username || null, website_user: auth.username || null, user_token: auth.token },
    }).catch((e) => Orv.notice('Could not connect your account to the desktop app: ' + (e.detail || e), 'warn', 9000));
  }
  let appPid = null;
  async function pollHealth() {
    try {
      const h = await Orv.api('/health', { auth: false, timeoutMs: 4000 });
      if (appPid !== null && h.pid !== appPid) bind();
      appPid = h.pid;
      Orv.setPill($('#pill-server'), h.server_connected ? 'ok' : 'warn', h.server_connected ? 'Answer server: connected' : 'Answer server: connecting…');
    } catch (_) {
      Orv.setPill($('#pill-server'), null, 'Answer server: unknown');
    }
  }

  /* ---------- the answer stream ---------- */

  // Reads one event of the answer server's stream: a piece of text, the whole text, the end,
  // or an error (the desktop's own error events carry {"detail": ...}).
  function readEvent(ev) {
    const j = ev.json && typeof ev.json === 'object' ? ev.json : null;
    const kind = String((j && (j.type || j.event)) || ev.event || '');
    if (ev.event === 'error' || /error/i.test(kind)) {
      return { error: String((j && (j.detail || j.message || j.error)) || ev.data || 'The answer failed.') };
    }
    if (ev.data === '[DONE]' || /^(done|end|complete|finish)/i.test(ev.event) || /^(done|end|complete|finish)/i.test(kind)) {
      const full = j && (j.full_text || j.answer || j.text);
      return { done: true, full: typeof full === 'string' ? full : null };
    }
    if (!j) return ev.json === null && ev.data ? { delta: ev.data } : {};
    if (/^start/i.test(kind) && typeof j.audio_seconds === 'number') {
      return { received: 'The server got ' + j.audio_seconds.toFixed(1) + ' s of sound' + (j.has_image ? ' and the screenshot' : '') + '. Writing…' };
    }
    const delta = j.delta ?? j.token ?? j.chunk ?? j.content ?? null;
    if (typeof delta === 'string') return { delta };
    const full = j.full_text ?? j.answer ?? j.text ?? null;
    if (typeof full === 'string') return { full };
    return {};
  }

  // The desktop's refusals are in Chinese; say them in English too, keeping the original.
  const PLAIN = [
    [/產生回答失敗/, 'The answer server could not produce an answer. Please try again.'],
    [/無法連到伺服器/, 'Cannot reach the answer server. Please try again in a moment.'],
    [/還沒收到聲音/, 'No sound has arrived yet. Check that the microphone or system audio is on.'],
    [/缺 meeting_id/, 'The meeting has no id. Reload this page.'],
  ];
  function plain(detail) {
    for (const [re, text] of PLAIN) if (re.test(detail)) return text + ' (' + detail + ')';
    return detail;
  }

  let busy = false;
  let controller = null;
  const body = $('#answer-body');
  const stateBox = $('#answer-state');
  const errBox = $('#answer-error');

  const view = Orv.markdownView(body);
  $('#answer-copy').replaceWith(Orv.copyButton('Copy answer', () => view.text()));

  function archive() {
    const kept = view.text();
    if (!kept) return;
    const h = $('#history');
    const old = Orv.el('div', { class: 'body' });
    Orv.renderMarkdown(old, kept);
    h.prepend(Orv.el('article', { class: 'answer' },
      Orv.el('div', { class: 'answer-head' }, Orv.el('span', { class: 'tag gpt' }, 'Answer'), Orv.el('span', {}, body.dataset.when || ''),
        Orv.copyButton('Copy answer', () => kept)),
      old));
    while (h.children.length > 20) h.lastChild.remove();
    $('#history-box').hidden = false;
  }

  async function answerMe() {
    if (busy) return;
    busy = true;
    archive();
    errBox.textContent = '';
    view.now('');
    body.dataset.when = Orv.clock();
    body.classList.add('caret');
    $('#answer-empty').hidden = true;
    $('#answer-me').disabled = true;
    $('#answer-me').textContent = 'Sending…';
    $('#cancel').hidden = false;
    stateBox.textContent = 'Uploading the last ' + LOOKBACK + ' s of speech…';
    const started = performance.now();
    let text = '';
    let failed = null;
    let first = true;
    controller = new AbortController();
    const payload = {
      meeting_id: meetingId,
      note: $('#note').value.trim() || null,
      include_screenshot: $('#with-shot').checked,
    };
    try {
      await Orv.postStream('/api/answer_me', payload, (ev) => {
        const r = readEvent(ev);
        if (r.error) { failed = r.error; return; }
        if (r.received) stateBox.textContent = r.received;
        if (r.delta) text += r.delta;
        else if (typeof r.full === 'string' && r.full.length >= text.length) text = r.full;
        if (first && text) { first = false; if (!/Writing/.test(stateBox.textContent)) stateBox.textContent = 'Writing…'; }
        view.set(text);
      }, controller.signal);
    } catch (e) {
      failed = controller.signal.aborted ? 'Stopped.' : (e.detail || String(e));
    }
    view.now(text);
    body.classList.remove('caret');
    const secs = ((performance.now() - started) / 1000).toFixed(1);
    if (failed) {
      errBox.textContent = plain(failed);
      stateBox.textContent = text ? 'Interrupted after ' + secs + ' s' : 'No answer';
    } else if (!text) {
      stateBox.textContent = 'The server sent an empty answer';
    } else {
      stateBox.textContent = 'Done in ' + secs + ' s';
    }
    if (!text && !failed) $('#answer-empty').hidden = false;
    busy = false;
    controller = null;
    $('#cancel').hidden = true;
    $('#answer-me').textContent = 'Answer me';
    $('#answer-me').disabled = meetingMode === false;
  }

  $('#answer-me').addEventListener('click', answerMe);
  $('#cancel').addEventListener('click', () => { if (controller) controller.abort(); });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); answerMe(); }
  });

  bind();

  pollBuffer();
  pollHealth();
  // The live level comes over the page socket, ten times a second.
  const level = new Orv.LevelView($('#level'), $('#level-fill'), $('#level-hint'));
  // The desktop's word on what it records: when nothing is captured, the page says why.
  function onRuntimeState(rt) {
    runtime = rt;
    const box = $('#runtime-alert');
    box.hidden = rt.state !== 'unavailable';
    if (rt.state === 'unavailable') box.textContent = Orv.runtimeProblem(rt);
    pollBuffer();
  }
  new Orv.EventSocket((msg) => {
    if (msg.type === 'audio_level') level.feed(msg);
    else if (msg.type === 'runtime_state') onRuntimeState(msg);
  }).start();

  setInterval(pollBuffer, 1000);
  setInterval(pollHealth, 4000);
})();
