/* Shared helpers of the Orvalin pages: local API calls, the sign-in token, the live event
   socket with reconnection, server-sent events over fetch, answer assembly, small DOM helpers.
   Everything from the outside world is put into the page as text, never as markup. */
(function () {
  'use strict';

  const Orv = {};

  /* ---------- DOM ---------- */

  // el('div', {class: 'x', onclick: fn}, 'text', childNode, ...)
  Orv.el = function (tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else if (k === 'class') node.className = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  };
  Orv.$ = (sel, root) => (root || document).querySelector(sel);

  Orv.clock = function (when) {
    const d = when instanceof Date ? when : new Date(when === undefined ? Date.now() : when);
    return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  };

  // A pill shows its state in words as well as in colour.
  Orv.setPill = function (node, kind, text) {
    if (!node) return;
    node.classList.remove('ok', 'warn', 'bad');
    if (kind) node.classList.add(kind);
    node.textContent = text;
    node.dataset.state = kind || 'idle';
  };

  /* ---------- notices ---------- */

  Orv.notice = function (text, kind, ms) {
    let box = document.getElementById('notices');
    if (!box) {
      box = Orv.el('div', { id: 'notices', class: 'notices', role: 'status', 'aria-live': 'polite' });
      document.body.append(box);
    }
    const n = Orv.el('div', { class: 'notice ' + (kind || '') },
      Orv.el('span', {}, text),
      Orv.el('button', { class: 'x', 'aria-label': 'Dismiss', onclick: () => n.remove() }, '×'));
    box.append(n);
    while (box.children.length > 4) box.firstChild.remove();
    if (ms !== 0) setTimeout(() => n.remove(), ms || 6000);
    return n;
  };

  /* ---------- sign-in state ---------- */

  const AUTH_KEY = 'orvalin.auth';
  Orv.auth = {
    get() {
      try {
        const v = JSON.parse(localStorage.getItem(AUTH_KEY) || 'null');
        return v && typeof v.token === 'string' && v.token ? v : null;
      } catch (_) { return null; }
    },
    set(value) { localStorage.setItem(AUTH_KEY, JSON.stringify(value)); },
    clear() { localStorage.removeItem(AUTH_KEY); },
  };

  // Sends the visitor to sign-in when there is no token; returns the auth record otherwise.
  Orv.requireAuth = function () {
    const a = Orv.auth.get();
    if (!a) {
      const next = location.pathname + location.search;
      location.replace('/login?next=' + encodeURIComponent(next));
      return null;
    }
    return a;
  };

  // Only same-site paths are followed after sign-in, never an outside address.
  Orv.safeNext = function (value, fallback) {
    if (typeof value === 'string' && /^\/(?![\/\\])[^\s]*$/.test(value)) return value;
    return fallback;
  };

  /* ---------- HTTP ---------- */

  // Error with the service's own words: the JSON "detail", else the status line.
  class ApiError extends Error {
    constructor(status, detail) {
      super(detail);
      this.status = status;
      this.detail = detail;
    }
  }
  Orv.ApiError = ApiError;

  function detailOf(status, text) {
    try {
      const j = JSON.parse(text);
      if (j && j.detail !== undefined) {
        if (typeof j.detail === 'string') return j.detail;
        if (Array.isArray(j.detail) && j.detail.length && j.detail[0].msg) return j.detail.map(d => d.msg).join('; ');
        return JSON.stringify(j.detail);
      }
      if (j && typeof j.error === 'string') return j.error;
      if (j && typeof j.message === 'string') return j.message;
    } catch (_) { /* not JSON */ }
    const plain = (text || '').replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
    if (plain && plain.length < 200) return plain;
    return status ? 'Request failed (HTTP ' + status + ')' : 'Request failed';
  }
  Orv.detailOf = detailOf;

  // api(path, {method, body, auth, timeoutMs}) → parsed JSON (or text); throws ApiError.
  Orv.api = async function (path, opts) {
    const o = opts || {};
    const headers = {};
    let body;
    if (o.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(o.body);
    }
    if (o.auth !== false) {
      const a = Orv.auth.get();
      if (a) headers['Authorization'] = 'Bearer ' + a.token;
    }
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), o.timeoutMs || 20000);
    let res;
    try {
      res = await fetch(path, { method: o.method || (body ? 'POST' : 'GET'), headers, body, signal: ctl.signal, cache: 'no-store' });
    } catch (e) {
      throw new ApiError(0, ctl.signal.aborted ? 'The desktop app did not answer in time.' : 'Cannot reach the Orvalin desktop app. Is it still running?');
    } finally {
      clearTimeout(timer);
    }
    const text = await res.text();
    if (!res.ok) throw new ApiError(res.status, detailOf(res.status, text));
    const type = res.headers.get('content-type') || '';
    if (type.includes('json')) {
      try { return JSON.parse(text); } catch (_) { return text; }
    }
    return text;
  };

  /* ---------- server-sent events over fetch (the answer route is a POST) ---------- */

  // Calls onEvent({event, data, json}) for each event as it arrives. Resolves when the stream
  // ends; throws ApiError when the route refuses before streaming.
  Orv.postStream = async function (path, body, onEvent, signal) {
    const headers = { 'Content-Type': 'application/json', 'Accept': 'text/event-stream' };
    const a = Orv.auth.get();
    if (a) headers['Authorization'] = 'Bearer ' + a.token;
    let res;
    try {
      res = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body), signal, cache: 'no-store' });
    } catch (e) {
      if (signal && signal.aborted) throw e;
      throw new ApiError(0, 'Cannot reach the Orvalin desktop app. Is it still running?');
    }
    if (!res.ok) throw new ApiError(res.status, detailOf(res.status, await res.text()));
    const reader = res.body.getReader();
    const parser = Orv.sseParser(onEvent);
    const dec = new TextDecoder('utf-8');
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parser.push(dec.decode(value, { stream: true }));
    }
    parser.push(dec.decode());
    parser.end();
  };

  // Incremental parser of the text/event-stream format (fields event/data/id, comments, CRLF).
  Orv.sseParser = function (onEvent) {
    let buf = '';
    let event = '';
    let data = [];
    function dispatch() {
      if (!data.length && !event) return;
      const text = data.join('\n');
      let parsed = null;
      try { parsed = JSON.parse(text); } catch (_) { /* plain text data */ }
      onEvent({ event: event || 'message', data: text, json: parsed });
      event = '';
      data = [];
    }
    function line(l) {
      if (l === '') { dispatch(); return; }
      if (l[0] === ':') return;
      const i = l.indexOf(':');
      const field = i < 0 ? l : l.slice(0, i);
      let val = i < 0 ? '' : l.slice(i + 1);
      if (val[0] === ' ') val = val.slice(1);
      if (field === 'event') event = val;
      else if (field === 'data') data.push(val);
    }
    return {
      push(chunk) {
        buf += chunk;
        let m;
        while ((m = /\r\n|\r|\n/.exec(buf)) !== null) {
          // A lone CR at the very end may be the first half of CRLF: wait for more.
          if (m[0] === '\r' && m.index === buf.length - 1) break;
          line(buf.slice(0, m.index));
          buf = buf.slice(m.index + m[0].length);
        }
      },
      end() { if (buf) { line(buf); buf = ''; } dispatch(); },
    };
  };

  /* ---------- the live event socket (/ws/mobile) ---------- */

  // Keeps one socket open, reconnecting after a growing pause (0.5 s doubling to 5 s).
  // onState(state, info): state is 'connecting' | 'open' | 'closed'.
  Orv.EventSocket = class {
    constructor(onEvent, onState) {
      this.onEvent = onEvent;
      this.onState = onState || (() => {});
      this.ws = null;
      this.pause = 500;
      this.attempt = 0;
      this.stopped = false;
      this.timer = null;
      this.connectedOnce = false;
      window.addEventListener('online', () => this.kick());
      document.addEventListener('visibilitychange', () => { if (!document.hidden) this.kick(); });
    }
    url() {
      return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws/mobile';
    }
    start() { this.stopped = false; this.open(); return this; }
    stop() { this.stopped = true; clearTimeout(this.timer); if (this.ws) this.ws.close(); }
    // Reconnect now instead of waiting out the pause (the phone came back, the tab woke up).
    kick() {
      if (this.stopped) return;
      if (this.ws && (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING)) return;
      clearTimeout(this.timer);
      this.pause = 500;
      this.open();
    }
    open() {
      this.attempt += 1;
      this.onState('connecting', { attempt: this.attempt, again: this.connectedOnce });
      let ws;
      try { ws = new WebSocket(this.url()); } catch (_) { this.retry(); return; }
      this.ws = ws;
      // A socket that never opens (a half-dead network) is given up after 8 s.
      const guard = setTimeout(() => { if (ws.readyState === WebSocket.CONNECTING) ws.close(); }, 8000);
      ws.onopen = () => {
        clearTimeout(guard);
        this.pause = 500;
        this.attempt = 0;
        const again = this.connectedOnce;
        this.connectedOnce = true;
        this.onState('open', { again });
      };
      ws.onmessage = (ev) => {
        if (typeof ev.data !== 'string') return;
        let msg;
        try { msg = JSON.parse(ev.data); } catch (_) { return; }
        if (msg && typeof msg === 'object' && typeof msg.type === 'string') {
          try { this.onEvent(msg); } catch (e) { console.error('event handler failed', e); }
        }
      };
      ws.onclose = () => {
        clearTimeout(guard);
        if (this.ws !== ws) return;
        this.ws = null;
        if (this.stopped) { this.onState('closed', {}); return; }
        this.retry();
      };
      ws.onerror = () => { /* onclose follows */ };
    }
    retry() {
      const wait = this.pause;
      this.pause = Math.min(this.pause * 2, 5000);
      this.onState('closed', { retryIn: wait, attempt: this.attempt });
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.open(), wait);
    }
  };

  /* ---------- Markdown answers ---------- */

  // Answer servers write Markdown. It is rendered with markdown-it (raw HTML off), then cleaned
  // by DOMPurify before it reaches the page, since the text comes from a remote server; code
  // blocks are coloured by highlight.js. Without those libraries the text is shown as it is.
  let mdParser = null;
  function markdown() {
    if (mdParser || typeof window.markdownit !== 'function') return mdParser;
    mdParser = window.markdownit({
      html: false, linkify: true, breaks: true,
      highlight(code, lang) {
        const hl = window.hljs;
        if (!hl) return '';
        try {
          if (lang && hl.getLanguage(lang)) return hl.highlight(code, { language: lang, ignoreIllegals: true }).value;
          return code.length < 20000 ? hl.highlightAuto(code).value : '';
        } catch (_) { return ''; }
      },
    });
    return mdParser;
  }

  // Copies text to the clipboard; falls back to a selection for pages that are not a secure
  // context (a phone on the LAN address), where navigator.clipboard does not exist.
  Orv.copyText = async function (text) {
    try {
      if (navigator.clipboard && window.isSecureContext) { await navigator.clipboard.writeText(text); return true; }
    } catch (_) { /* fall through */ }
    const area = Orv.el('textarea', { class: 'copy-buffer', 'aria-hidden': 'true' });
    area.value = text;
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
    area.remove();
    return ok;
  };

  function copyButton(label, getText) {
    const b = Orv.el('button', { type: 'button', class: 'copy', 'aria-label': label, title: label });
    b.addEventListener('click', async (e) => {
      e.stopPropagation();
      const ok = await Orv.copyText(getText());
      b.dataset.copied = ok ? 'yes' : 'no';
      setTimeout(() => { delete b.dataset.copied; }, 1500);
    });
    return b;
  }
  Orv.copyButton = copyButton;

  // Renders `text` as Markdown into `node`, with a copy button on each code block.
  Orv.renderMarkdown = function (node, text) {
    const md = markdown();
    if (!md || !window.DOMPurify || !window.DOMPurify.isSupported) {
      node.classList.remove('md');
      node.textContent = text;
      return;
    }
    const clean = window.DOMPurify.sanitize(md.render(text), {
      RETURN_DOM_FRAGMENT: true, FORBID_TAGS: ['style', 'form', 'input', 'button'], FORBID_ATTR: ['style'],
    });
    // Pictures in an answer would be fetched from wherever the answer points; they become links.
    for (const img of clean.querySelectorAll('img')) {
      const src = img.getAttribute('src') || '';
      img.replaceWith(src ? Orv.el('a', { href: src }, img.getAttribute('alt') || src) : document.createTextNode(img.getAttribute('alt') || ''));
    }
    for (const a of clean.querySelectorAll('a[href]')) {
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
    }
    for (const pre of clean.querySelectorAll('pre')) {
      const code = pre.querySelector('code') || pre;
      const wrap = Orv.el('div', { class: 'code-block' });
      pre.replaceWith(wrap);
      wrap.append(copyButton('Copy code', () => code.textContent), pre);
    }
    node.classList.add('md');
    node.replaceChildren(clean);
  };

  // Renders a growing answer at most once per frame: a long answer arriving in many small
  // pieces is parsed once per frame, not once per piece.
  Orv.markdownView = function (node) {
    let text = '';
    let queued = false;
    return {
      set(t) {
        text = t;
        if (queued) return;
        queued = true;
        requestAnimationFrame(() => { queued = false; Orv.renderMarkdown(node, text); });
      },
      now(t) { text = t; Orv.renderMarkdown(node, text); },
      text() { return text; },
    };
  };

  /* ---------- answers from the answer server ---------- */

  // The answer server streams generated answers as events on the live socket. Its members are
  // its own business; this reads the common shapes: a start, pieces, a final text, an end, and an
  // error, grouped by a message id. The desktop's history reads them with the same rules
  // (src/service/answer_event.cpp); tests/fixtures/answer_events.json holds both to them.
  const ANSWER_TYPES = /answer|reply|response|chatgpt|claude|gpt|llm|assistant/i;
  const NOT_ANSWERS = /^(asr_|voice_|session_|system_|screenshot_|runtime_)/;
  const END_WORDS = new Set(['done', 'end', 'ended', 'final', 'complete', 'completed', 'finish', 'finished', 'stop', 'stopped']);
  const ERROR_WORDS = new Set(['error', 'fail', 'failed', 'failure']);
  // "answer_done", "answer.done" and "answerDone" all give the words "answer", "done".
  function typeWords(type) {
    return type.replace(/([a-z])([A-Z])/g, '$1 $2').split(/[^A-Za-z0-9]+/).filter(Boolean).map((w) => w.toLowerCase());
  }
  Orv.readAnswer = function (msg) {
    const type = typeof msg.type === 'string' ? msg.type : '';
    if (!ANSWER_TYPES.test(type) || NOT_ANSWERS.test(type)) return null;
    const words = typeWords(type);
    const text = (...names) => { for (const n of names) if (typeof msg[n] === 'string') return msg[n]; return null; };
    let id = null;
    for (const n of ['answer_id', 'id', 'message_id', 'msg_id', 'client_msg_id', 'request_id', 'reply_to']) {
      const v = msg[n];
      if (typeof v === 'string' && v) { id = v; break; }
      if (Number.isInteger(v)) { id = String(v); break; }
    }
    const clientMsgId = text('client_msg_id') || null;
    const model = (text('model', 'provider', 'engine') || type).toLowerCase().includes('claude') ? 'claude' : 'chatgpt';
    const full = text('full_text', 'answer', 'text', 'content');
    let error = null;
    if (words.some((w) => ERROR_WORDS.has(w))) error = text('error', 'detail', 'message') ?? full ?? 'The answer server reported an error.';
    const done = error !== null || words.some((w) => END_WORDS.has(w)) || msg.done === true || msg.final === true || msg.finished === true;
    return {
      id,
      clientMsgId,
      model,
      delta: text('delta', 'chunk', 'token', 'piece'),
      full,
      error,
      done,
      question: text('question', 'prompt', 'source_text', 'query'),
    };
  };

  // Renders answers into a container, newest first, each growing as its pieces arrive.
  // A question sent from this page first shows as a waiting card; the first answer of the same
  // model that is not yet placed takes that card over. Cards are keyed by the answer's id within
  // a generation: once answers are cut off (the link dropped, the server restarted and counts its
  // ids from the start again) a new generation begins, so a new answer never lands in an old card.
  Orv.AnswerBoard = class {
    constructor(container, opts) {
      this.box = container;
      this.cards = new Map();   // key → card
      this.alias = new Map();   // answer id → key
      this.lastOpen = { chatgpt: null, claude: null };
      this.generation = 0;
      this.onChange = (opts && opts.onChange) || (() => {});
      this.emptyNode = container.querySelector('.empty');
    }
    keyOf(id) { return this.generation + ':' + id; }
    make(key, model, stateText, shownId) {
      const label = model === 'claude' ? 'Claude' : 'ChatGPT';
      const state = Orv.el('span', { class: 'state' }, stateText);
      const body = Orv.el('div', { class: 'body caret' });
      const q = Orv.el('div', { class: 'q' });
      q.hidden = true;
      const c = { key, model, body, state, q, text: '', done: false, pending: false, born: Date.now() };
      c.node = Orv.el('article', { class: 'answer ' + model, 'data-answer-id': shownId || key },
        Orv.el('div', { class: 'answer-head' },
          Orv.el('span', { class: 'tag ' + (model === 'claude' ? 'claude' : 'gpt') }, label),
          Orv.el('span', {}, Orv.clock()), state, copyButton('Copy answer', () => c.text)),
        q, body);
      c.view = Orv.markdownView(body);
      const node = c.node;
      this.cards.set(key, c);
      if (this.emptyNode) this.emptyNode.hidden = true;
      this.box.prepend(node);
      while (this.cards.size > 60) {
        const oldest = this.cards.keys().next().value;
        this.cards.get(oldest).node.remove();
        this.cards.delete(oldest);
      }
      return c;
    }
    setQuestion(c, text) {
      if (!text || !c.q.hidden) return;
      c.q.hidden = false;
      c.q.textContent = '“' + (text.length > 280 ? text.slice(0, 277) + '…' : text) + '”';
    }
    // A question this page just sent; shown at once so the user sees it is on its way.
    pending(model, question, clientMsgId) {
      const c = this.make(clientMsgId, model, 'waiting for the answer…');
      c.pending = true;
      this.setQuestion(c, question);
      this.onChange(c);
      return c;
    }
    failPending(key, message) {
      const c = this.cards.get(key);
      if (!c) return;
      c.pending = false;
      c.done = true;
      c.node.classList.add('error');
      c.body.classList.remove('caret');
      c.text = message;
      c.body.textContent = message;
      c.state.textContent = 'not sent';
      this.onChange(c);
    }
    find(a) {
      if (a.id) {
        const k = this.keyOf(a.id);
        if (this.cards.has(k)) return this.cards.get(k);
        if (this.alias.has(k)) return this.cards.get(this.alias.get(k)) || null;
      } else if (this.lastOpen[a.model]) {
        const c = this.cards.get(this.lastOpen[a.model]);
        if (c && !c.done) return c;
      }
      // The answer names the question it belongs to: the card this page made when sending it.
      if (a.clientMsgId) {
        const c = this.cards.get(a.clientMsgId);
        if (c && !c.done) {
          if (a.id) this.alias.set(this.keyOf(a.id), c.key);
          c.pending = false;
          return c;
        }
      }
      // Otherwise the oldest waiting card of this model takes the answer over.
      for (const c of this.cards.values()) {
        if (c.pending && c.model === a.model) {
          c.pending = false;
          if (a.id) this.alias.set(this.keyOf(a.id), c.key);
          return c;
        }
      }
      return null;
    }
    // Every answer still being written (or waited for) ends as cut off, saying why; the next
    // answers start a new generation of cards.
    cutOff(reason) {
      for (const c of this.cards.values()) {
        if (c.done) continue;
        c.done = true;
        c.pending = false;
        c.node.classList.add('cut');
        c.body.classList.remove('caret');
        c.view.now(c.text);
        c.state.textContent = 'cut off';
        c.node.append(Orv.el('p', { class: 'cut-note' }, reason));
        this.onChange(c);
      }
      this.generation += 1;
      this.alias.clear();
      this.lastOpen = { chatgpt: null, claude: null };
    }
    feed(a) {
      const c = this.find(a) || this.make(a.id ? this.keyOf(a.id) : 'answer-' + Orv.newId(), a.model, 'writing…', a.id);
      c.pending = false;
      if (!c.done) c.state.textContent = 'writing…';
      this.setQuestion(c, a.question);
      if (a.error) {
        c.node.classList.add('error');
        c.text += (c.text ? '\n\n' : '') + a.error;
      } else {
        if (a.delta !== null) c.text += a.delta;
        if (a.full !== null && (a.done || a.full.length >= c.text.length)) c.text = a.full;
      }
      if (a.done) c.view.now(c.text);
      else c.view.set(c.text);
      this.lastOpen[a.model] = a.done ? null : c.key;
      if (a.done) {
        c.done = true;
        c.body.classList.remove('caret');
        c.state.textContent = a.error ? 'failed' : 'done · ' + ((Date.now() - c.born) / 1000).toFixed(1) + ' s';
      }
      this.onChange(c);
    }
    count() { return this.cards.size; }
    // Answers kept in the history (a reloaded page): shown as they were stored, oldest first so
    // the newest ends on top; answers that arrive from now on get cards of their own.
    restore(items) {
      for (const e of items) {
        if (e.kind !== 'answer' && e.kind !== 'meeting_answer') continue;
        const key = 'kept-' + e.id;
        if (this.cards.has(key)) continue;
        const c = this.make(key, e.model === 'claude' ? 'claude' : 'chatgpt', 'earlier');
        c.done = true;
        c.text = e.text || '';
        c.body.classList.remove('caret');
        this.setQuestion(c, e.question || e.note || '');
        c.node.querySelector('.answer-head > span:nth-child(2)').textContent = Orv.clock(e.at * 1000);
        c.view.now(c.text);
      }
      this.generation += 1;
    }
  };

  // Sends a question to one model through the desktop app; the board shows it waiting.
  // Throws ApiError with the app's own words when it is refused.
  Orv.ask = async function (model, text, board) {
    const clean = String(text || '').trim();
    if (!clean) throw new ApiError(400, 'Type or pick some text first.');
    const id = Orv.newId();
    if (board) board.pending(model, clean, id);
    try {
      await Orv.api(model === 'claude' ? '/api/claude_text' : '/api/asr_text', {
        body: { text: clean, final: true, client_ts: Date.now() / 1000, client_msg_id: id },
      });
    } catch (e) {
      if (board) board.failPending(id, e.detail || String(e));
      throw e;
    }
    return id;
  };

  /* ---------- recognised sentences ---------- */

  // Text of a recognition event, or null. Covers the desktop and server recognizers
  // ("voice_recognition"); the raw "asr_result" is left out because its twin follows it.
  Orv.readSentence = function (msg) {
    if (msg.type !== 'voice_recognition') return null;
    const text = typeof msg.text === 'string' ? msg.text.trim() : '';
    if (!text) return null;
    const meta = msg.metadata && typeof msg.metadata === 'object' ? msg.metadata : {};
    return {
      text,
      final: msg.final !== false,
      time: typeof msg.timestamp === 'number' ? msg.timestamp * 1000 : Date.now(),
      mode: meta.recognition_mode || null,
      source: msg.audio_source || msg.source || null,
      speaker: Orv.speaker(msg.audio_source),
    };
  };

  // Who spoke, from the capture a sentence was heard on: the other party is heard in the system
  // audio, the user in the microphone (with "both", each side has its own recognizer).
  Orv.speaker = function (audioSource) {
    if (audioSource === 'system') return 'Them';
    if (audioSource === 'microphone') return 'You';
    return null;
  };

  // A sentence's "Them"/"You" tag, or nothing.
  Orv.speakerTag = function (s) {
    return s.speaker ? Orv.el('span', { class: 'who ' + (s.speaker === 'Them' ? 'them' : 'you') }, s.speaker) : null;
  };

  /* ---------- phone address QR ---------- */

  // Draws a QR code of `text` on a canvas with the qrcode-generator package.
  Orv.drawQr = function (canvas, text) {
    if (typeof window.qrcode !== 'function') return false;
    const q = window.qrcode(0, 'M');
    q.addData(text, 'Byte');
    q.make();
    const n = q.getModuleCount();
    const scale = Math.max(2, Math.floor(360 / (n + 8)));
    const size = (n + 8) * scale;
    canvas.width = size;
    canvas.height = size;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, size, size);
    g.fillStyle = '#000';
    for (let r = 0; r < n; r++) {
      for (let c = 0; c < n; c++) if (q.isDark(r, c)) g.fillRect((c + 4) * scale, (r + 4) * scale, scale, scale);
    }
    canvas.dataset.qr = text;
    return true;
  };

  /* ---------- live level of the source listened to ---------- */

  // Shows the "audio_level" events (ten a second) on a bar: -60 dBFS and below is empty, 0 full.
  // Without events for a second the bar empties and says that no sound arrives.
  // Shows the "audio_level" events (ten a second) on a bar: -60 dBFS and below is empty, 0 full.
  // Without events for a second the bar empties and says that no sound arrives. With "both" the
  // events of the two sides alternate: each side keeps a bar of its own (the second shows once a
  // second side is heard) and the hint names both.
  Orv.LevelView = class {
    constructor(meter, fill, hint) {
      this.meter = meter;
      this.fill = fill;
      this.hint = hint;
      this.last = 0;
      this.quietSince = null;
      this.sides = new Map();  // source -> { rms, at, fill }
      setInterval(() => this.tick(), 500);
    }
    static sourceName(source) {
      if (source === 'system') return 'system audio';
      return source || 'the source';
    }
    sideOf(source) {
      let side = this.sides.get(source);
      if (!side) {
        const fill = this.sides.size === 0 ? this.fill : this.meter.appendChild(Orv.el('span', { class: 'level-fill second' }));
        side = { rms: -100, at: 0, fill };
        this.sides.set(source, side);
      }
      return side;
    }
    feed(msg) {
      const rms = Number(msg.rms_dbfs);
      if (!Number.isFinite(rms)) return;
      const now = Date.now();
      this.last = now;
      const side = this.sideOf(msg.source || '');
      side.rms = rms;
      side.at = now;
      const fresh = [...this.sides.entries()].filter(([, v]) => now - v.at < 1000);
      this.meter.classList.toggle('two', fresh.length > 1);
      const pct = (v) => Math.max(0, Math.min(100, (v + 60) / 60 * 100));
      side.fill.style.width = pct(rms).toFixed(1) + '%';
      const loudest = Math.max(...fresh.map(([, v]) => v.rms));
      this.meter.setAttribute('aria-valuenow', pct(loudest).toFixed(0));
      this.meter.dataset.level = String(loudest);
      if (fresh.length > 1) this.meter.dataset.levels = JSON.stringify(Object.fromEntries(fresh.map(([k, v]) => [k, v.rms])));
      else delete this.meter.dataset.levels;
      const silent = loudest < -55;
      if (!silent) this.quietSince = null;
      else if (this.quietSince === null) this.quietSince = now;
      const longQuiet = this.quietSince !== null && now - this.quietSince > 5000;
      this.meter.classList.toggle('silent', longQuiet);
      const levelText = (v) => (v <= -99 ? 'silent' : v.toFixed(0) + ' dBFS');
      if (fresh.length > 1) {
        this.hint.textContent = fresh
          .map(([k, v]) => (Orv.speaker(k) || k) + ' (' + Orv.LevelView.sourceName(k) + '): ' + levelText(v.rms))
          .join(' · ');
        return;
      }
      const src = Orv.LevelView.sourceName(msg.source);
      this.hint.textContent = longQuiet
        ? 'Silence from ' + src + ' for ' + Math.round((now - this.quietSince) / 1000) + ' s. Muted, or the wrong device?'
        : 'Level of ' + src + ': ' + levelText(rms);
    }
    tick() {
      if (this.last && Date.now() - this.last < 1000) return;
      for (const v of this.sides.values()) v.fill.style.width = '0%';
      this.meter.classList.remove('two');
      this.meter.setAttribute('aria-valuenow', '0');
      delete this.meter.dataset.level;
      delete this.meter.dataset.levels;
      this.hint.textContent = this.last ? 'No sound is arriving from the computer.' : 'Level: waiting for sound…';
    }
  };

  /* ---------- the voice runtime, as the desktop app tells it ("runtime_state") ---------- */

  Orv.sourceLabel = function (id) {
    if (id === 'both') return 'both sides (system audio and microphone)';
    return id === 'system' ? 'system audio' : id === 'microphone' ? 'the microphone' : (id || 'the source');
  };
  // [pill kind, pill text] for a runtime state (null: not told yet).
  Orv.runtimePill = function (rt) {
    if (!rt) return [null, 'Listening: …'];
    switch (rt.state) {
      case 'starting': return ['warn', 'Listening: starting…'];
      case 'listening': return ['ok', 'Listening: ' + ({ system: 'system audio', microphone: 'microphone', both: 'both sides' }[rt.source] || rt.source)];
      case 'unavailable': return ['bad', 'Not listening'];
      case 'stopped': return [null, 'Listening: stopped'];
      default: return [null, 'Listening: ' + rt.state];
    }
  };
  Orv.runtimeProblem = function (rt) {
    return 'Not listening: ' + (rt.reason || 'the audio could not be started.') + (rt.action ? ' ' + rt.action : '');
  };

  Orv.newId = function () {
    if (crypto.randomUUID) return crypto.randomUUID();
    return 'id-' + Date.now().toString(36) + Math.random().toString(36).slice(2);
  };

  window.Orv = Orv;
})();
