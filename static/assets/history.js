/* The history page: sessions kept on this computer, newest first, searchable; one opens on the
   right with everything heard, asked and answered, and can be exported or deleted. */
(function () {
  'use strict';
  const Orv = window.Orv;
  const $ = Orv.$;
  let openId = null;
  let searchTimer = null;

  const when = (s) => new Date(s * 1000).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
  const clock = (s) => new Date(s * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  const mb = (b) => (b / 1048576).toFixed(b < 10485760 ? 1 : 0) + ' MB';

  function showSettings(r) {
    $('#enabled').checked = r.enabled;
    $('#max-mb').value = r.max_mb;
    const kept = r.kept ? 'Kept: ' : r.enabled ? 'Not stored right now (see below) · stored: ' : 'Not keeping new sessions · stored: ';
    $('#usage').textContent = kept + mb(r.used_bytes) + ' of ' + r.max_mb + ' MB';
    $('#problem').hidden = !r.problem;
    $('#problem').textContent = r.problem ? 'History: ' + r.problem + '.' : '';
  }

  async function list() {
    const q = $('#search').value.trim();
    let r;
    try {
      r = await Orv.api('/api/history' + (q ? '?q=' + encodeURIComponent(q) : ''));
    } catch (e) {
      Orv.notice('Could not read the history: ' + (e.detail || e.message), 'bad');
      return;
    }
    showSettings(r);
    const ul = $('#sessions');
    ul.replaceChildren(...r.sessions.map((s) => {
      const li = Orv.el('li', { 'data-session-id': String(s.id), class: s.id === openId ? 'open' : '' },
        Orv.el('button', { type: 'button', class: 'session', onclick: () => open(s.id) },
          Orv.el('span', { class: 'tag ' + (s.kind === 'meeting' ? 'claude' : 'gpt') }, s.kind === 'meeting' ? 'Meeting' : 'Interview'),
          Orv.el('strong', {}, s.title),
          Orv.el('span', { class: 'muted small' }, when(s.updated) + ' · ' + s.events + (s.events === 1 ? ' item' : ' items')),
          Orv.el('span', { class: 'preview' }, s.preview || '')));
      return li;
    }));
    $('#count').textContent = q ? r.sessions.length + ' found' : r.sessions.length ? r.sessions.length + ' kept' : '';
    $('#sessions-empty').hidden = r.sessions.length > 0;
    $('#sessions-empty').textContent = q ? 'No session mentions “' + q + '”.' : 'Nothing kept yet. Sessions appear here as you use the interview and meeting pages.';
  }

  function item(e) {
    const who = e.model === 'claude' ? 'Claude' : 'ChatGPT';
    const head = (label, cls) => Orv.el('div', { class: 'answer-head' }, Orv.el('span', { class: 'tag ' + cls }, label), Orv.el('span', {}, clock(e.at)));
    if (e.kind === 'heard') {
      const speaker = Orv.speaker(e.note);
      return Orv.el('div', { class: 'history-item heard' }, head(speaker ? 'Heard · ' + speaker : 'Heard', 'you'), Orv.el('div', { class: 'text' }, e.text));
    }
    if (e.kind === 'question') {
      return Orv.el('div', { class: 'history-item question' }, head('Asked ' + who, 'gpt'), Orv.el('div', { class: 'text' }, e.text));
    }
    const body = Orv.el('div', { class: 'body' });
    Orv.renderMarkdown(body, e.text || '(no text)');
    const card = Orv.el('article', { class: 'answer ' + (e.model === 'claude' ? 'claude' : 'chatgpt') },
      Orv.el('div', { class: 'answer-head' },
        Orv.el('span', { class: 'tag ' + (e.model === 'claude' ? 'claude' : 'gpt') }, e.kind === 'meeting_answer' ? 'Meeting answer' : who),
        Orv.el('span', {}, clock(e.at)), Orv.copyButton('Copy answer', () => e.text)));
    if (e.question) card.append(Orv.el('div', { class: 'q' }, '“' + e.question + '”'));
    if (e.note) card.append(Orv.el('div', { class: 'q' }, 'Note: ' + e.note));
    card.append(body);
    return card;
  }

  async function open(id) {
    let s;
    try {
      s = await Orv.api('/api/history/session?id=' + id);
    } catch (e) {
      Orv.notice(e.status === 404 ? 'That session is no longer kept.' : 'Could not open it: ' + (e.detail || e.message), 'bad');
      return list();
    }
    openId = id;
    $('#h-session').textContent = s.title;
    $('#export').hidden = false;
    $('#export').href = '/api/history/export?id=' + id;
    $('#delete').hidden = false;
    $('#items').replaceChildren(...(s.items.length ? s.items.map(item) : [Orv.el('p', { class: 'empty' }, 'This session holds nothing yet.')]));
    for (const li of document.querySelectorAll('#sessions li')) li.classList.toggle('open', li.dataset.sessionId === String(id));
  }

  $('#delete').addEventListener('click', async () => {
    if (openId === null) return;
    try {
      await Orv.api('/api/history/delete', { body: { id: openId } });
    } catch (e) {
      Orv.notice('Could not delete it: ' + (e.detail || e.message), 'bad');
      return;
    }
    openId = null;
    $('#h-session').textContent = 'Session deleted';
    $('#items').replaceChildren();
    $('#export').hidden = true;
    $('#delete').hidden = true;
    Orv.notice('Deleted.', 'ok', 2500);
    list();
  });

  $('#search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(list, 200);
  });

  async function saveSettings() {
    try {
      const r = await Orv.api('/api/history/settings', { body: { enabled: $('#enabled').checked, max_mb: Number($('#max-mb').value) } });
      showSettings(r);
      Orv.notice(r.enabled ? 'History is kept.' : 'History is off: nothing new is kept.', 'ok', 2500);
      list();
    } catch (e) {
      Orv.notice('Not saved: ' + (e.detail || e.message), 'bad');
    }
  }
  $('#enabled').addEventListener('change', saveSettings);
  $('#save-settings').addEventListener('click', saveSettings);

  list().then(() => {
    const first = document.querySelector('#sessions li');
    if (first && matchMedia('(min-width: 900px)').matches) open(Number(first.dataset.sessionId));
  });
})();
