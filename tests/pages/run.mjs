// Browser tests of the pages against the real Orvalin and the development answer server, both
// started here on loopback. Run: node tests/pages/run.mjs (exits non-zero on a failure).
// ORVALIN_BIN and DEVSERVER_BIN name the programs; CHROMIUM_BIN the browser (/usr/bin/chromium).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import {
  CHROMIUM_FLAGS, Child, LAPTOP, PHONE, ROOT, binary, ensurePulse, freePort, httpOk, launchBrowser, makeRunDir,
  shot, sleep, speak, waitFor,
} from './harness.mjs';
import './sse_parser.test.mjs';
import './answer_reader.test.mjs';
import { registerTruthTests } from './truth.mjs';

const MEETING_SECRET = 'page-test-meeting-key';

const run = {
  dir: null, env: null, pulse: null, dev: null, orv: null, browser: null,
  devPort: 0, port: 0, base: '', laptop: null, user: null,
};

function orvalinBin() {
  for (const p of [process.env.ORVALIN_BIN, path.join(ROOT, 'build/Orvalin'), path.join(ROOT, 'build/src/launcher/Orvalin')]) {
    if (p && fs.existsSync(p)) return p;
  }
  return binary('ORVALIN_BIN', 'build/src/launcher/Orvalin');
}

async function startOrvalin(extra = {}) {
  const env = {
    ...run.env,
    CLIENT_PORT: String(run.port),
    MO_PORT_SCAN_SPAN: '0',
    MO_NO_TRAY: '1',
    MO_NO_MENUBAR: '1',
    SERVER_WS_URL: `ws://127.0.0.1:${run.devPort}/ws/client`,
    SERVER_HTTP_BASE: `http://127.0.0.1:${run.devPort}`,
    ASR_LOCATION: 'meeting',
    MEETING_SECRET,
    ...extra,
  };
  run.orv = new Child('orvalin', orvalinBin(), [], { cwd: run.dir, env, logDir: run.dir });
  await waitFor('Orvalin /health', async () => {
    if (!run.orv.alive()) throw new Error('Orvalin exited:\n' + run.orv.tail());
    const r = await fetch(run.base + '/health', { signal: AbortSignal.timeout(2000) });
    return r.ok && (await r.json()).app === 'Orvalin';
  }, 30000, 200);
}

function startDevserver() {
  return new Child('devserver', binary('DEVSERVER_BIN', 'build/tools/devserver/orvalin-devserver'),
    // Like the real server: the answer link needs the signed-in user's token, the meeting
    // upload the shared key.
    ['--port', String(run.devPort), '--require-login', '--meeting-key', MEETING_SECRET],
    { cwd: run.dir, env: run.env, logDir: run.dir });
}

async function devserverReady() {
  await waitFor('development answer server', async () => {
    if (!run.dev.alive()) throw new Error('devserver exited:\n' + run.dev.tail());
    return httpOk(`http://127.0.0.1:${run.devPort}/health`);
  }, 15000);
}

before(async () => {
  run.dir = makeRunDir();
  fs.mkdirSync(path.join(run.dir, 'tmp'));
  // A private temp folder keeps Orvalin's pid file (and its takeover of an earlier instance)
  // away from any other Orvalin on this machine.
  // XDG_STATE_HOME: the per-user folder (history, preferences) is the run's own.
  run.env = {
    ...process.env, TMPDIR: path.join(run.dir, 'tmp'), HOME: process.env.HOME || run.dir,
    XDG_STATE_HOME: path.join(run.dir, 'state'),
  };
  delete run.env.CLIENT_PORT;
  delete run.env.MO_CLIENT_PORT;
  run.pulse = await ensurePulse(run.dir, run.env);
  run.devPort = await freePort();
  run.dev = startDevserver();
  await devserverReady();
  run.port = await freePort();
  run.base = `http://127.0.0.1:${run.port}`;
  await startOrvalin();
  run.browser = await launchBrowser();
  run.laptop = await run.browser.newContext(LAPTOP);
  console.log(`# logs and profile under ${run.dir}`);
});

after(async () => {
  if (run.browser) await run.browser.close().catch(() => {});
  if (run.orv) await run.orv.stop();
  if (run.dev) await run.dev.stop();
  if (run.pulse) await run.pulse.stop();
});

// Collects what a page reports as broken: uncaught errors, console errors (a missing icon or
// script shows there) and failed local requests.
function watch(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location()?.url || '';
    // A refused API call is the app's own answer, shown to the user in words (and tested as
    // such); a missing page resource (icon, script, style) is a fault.
    if (/^Failed to load resource/.test(m.text()) && /\/api\/|\/ws\/mobile/.test(where)) return;
    problems.push('console error: ' + m.text() + ' ' + where);
  });
  page.on('requestfailed', (r) => {
    if (!/\/ws\/mobile/.test(r.url()) && r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push('request failed: ' + r.url());
  });
  return problems;
}

// The audio sources, asked again while the devices are still being found (503), as a page does.
async function audioSources() {
  for (let i = 0; i < 100; i++) {
    const r = await fetch(run.base + '/api/audio_sources');
    if (r.status !== 503) return r.json();
    await sleep(300);
  }
  throw new Error('the audio sources stayed unknown');
}

async function pillState(page, sel) {
  return page.$eval(sel, (n) => n.dataset.state);
}

async function waitPill(page, sel, want, timeout = 20000) {
  await page.waitForFunction(([s, w]) => document.querySelector(s)?.dataset.state === w, [sel, want], { timeout });
}

// The interview page of a new session (`name` and the time) on the laptop; it resolves once the
// page has started the runtime and each pill in `ready` shows ok. The start connects the answer
// link anew, and the pills may still show the link and runtime from before it: so with the
// server pill asked for, the new link is awaited too (the old one is gone once the start has
// answered), or a question asked at once could go out on the old link and its answer be lost.
async function openInterview(name, ready = ['#pill-server']) {
  const page = await run.laptop.newPage();
  const problems = watch(page);
  const started = page.waitForResponse((r) => r.url().endsWith('/api/runtime/start'), { timeout: 30000 });
  await page.goto(run.base + '/interview?session=' + encodeURIComponent(name + '-' + Date.now()));
  await started;
  if (ready.includes('#pill-server')) {
    await waitFor('the answer link', async () => (await (await fetch(run.base + '/health')).json()).server_connected === true, 30000, 100);
  }
  for (const pill of ready) await waitPill(page, pill, 'ok', 30000);
  return { page, problems };
}

// A phone: a browser context of its own (no cookie or storage shared with the desktop pages)
// with one page, opened at `at` (the phone page by default) on `base`. Unless `socket` is false
// it resolves once the page's socket is up. `problems` collects what the page reports as broken
// (see watch); `response` is the answer to the page's own request.
async function openPhone({ browser = run.browser, base = run.base, at = '/mobile', socket = true, timeout = 20000 } = {}) {
  const context = await browser.newContext(PHONE);
  const page = await context.newPage();
  const problems = watch(page);
  const response = await page.goto(base + at);
  if (socket) await waitPill(page, '#pill-socket', 'ok', timeout);
  return { context, page, problems, response };
}

// A request to the development answer server's own controls (/dev/...).
function devPost(what, body) {
  return fetch(`http://127.0.0.1:${run.devPort}${what}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
  });
}
// A message as if the answer server had sent it to the program.
const serverSends = (msg) => devPost('/dev/clients/send', msg);

// Records every length the newest answer's text had, to tell streaming from one late block.
async function recordAnswerGrowth(page) {
  await page.evaluate(() => {
    window.__growth = [];
    const box = document.getElementById('answers');
    new MutationObserver(() => {
      const body = box.querySelector('.answer .body');
      if (body) window.__growth.push(body.textContent.length);
    }).observe(box, { subtree: true, childList: true, characterData: true });
  });
}

async function doneAnswer(page, model, timeout = 30000) {
  const sel = `.answer.${model}`;
  await page.waitForFunction((s) => {
    const c = document.querySelector(s);
    return c && /^done/.test(c.querySelector('.state').textContent);
  }, sel, { timeout });
  return page.$eval(sel, (c) => ({
    text: c.querySelector('.body').textContent,
    error: c.classList.contains('error'),
  }));
}

test('register, sign in, open the interview: session bound, runtime started, link and QR shown', async () => {
  const page = await run.laptop.newPage();
  const problems = watch(page);
  run.user = { name: 'pt' + Date.now().toString(36), password: 'calm-under-stress-1' };
  await page.goto(run.base + '/register');
  await page.fill('#username', run.user.name);
  await page.fill('#password', run.user.password);
  await page.fill('#password2', run.user.password + 'x');
  await page.click('button[type=submit]');
  await page.waitForFunction(() => /not the same/.test(document.querySelector('[data-role=error]').textContent));
  await page.fill('#password2', run.user.password);
  await shot(page, 'register');
  await page.click('button[type=submit]');
  await page.waitForURL('**/app', { timeout: 15000 });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('orvalin.auth')));
  assert.ok(stored.token, 'a token is kept after registration');
  assert.equal(stored.username, run.user.name);
  await waitPill(page, '#pill-app', 'ok');
  await shot(page, 'app');

  await page.click('#start-interview');
  await page.waitForURL('**/interview?**', { timeout: 15000 });
  await waitPill(page, '#pill-runtime', 'ok', 30000);
  await waitPill(page, '#pill-socket', 'ok');
  await waitPill(page, '#pill-server', 'ok', 30000);
  // The link now carries the user's token: the answer server knows who is connected.
  const lan = await (await fetch(run.base + '/api/lan_url')).json();
  // The phone address carries the pairing key (this page is on loopback, so it is told the key).
  assert.match(lan.url, new RegExp(`^http://[^/]+:${run.port}/mobile\\?key=[A-Za-z0-9_-]{43,}$`));
  await page.waitForFunction(() => document.getElementById('qr')?.dataset.qr, null, { timeout: 5000 });
  assert.equal(await page.$eval('#qr', (c) => c.dataset.qr), lan.url, 'the QR code holds the phone address');
  const darkModules = await page.$eval('#qr', (c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let dark = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] < 128) dark++;
    return dark / (d.length / 4);
  });
  assert.ok(darkModules > 0.2 && darkModules < 0.6, `QR code drawn (dark share ${darkModules.toFixed(2)})`);
  await page.waitForFunction(() => document.querySelectorAll('#sources button').length > 0 || /device/i.test(document.getElementById('sources').textContent));
  assert.deepEqual(problems, []);
  await page.close();
});

test('every page loads its icon and logs no console error', async () => {
  const icon = await fetch(run.base + '/favicon.ico');
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get('content-type'), 'image/x-icon');
  const ctx = await run.browser.newContext(LAPTOP);
  for (const path of ['/login', '/register', '/app', '/desktop-auth', '/interview', '/meeting', '/mobile']) {
    const page = await ctx.newPage();
    const problems = watch(page);
    await page.goto(run.base + path);
    await page.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => {});
    // Headless Chromium does not ask for icons itself: the page's own link is followed here.
    const linked = await page.$eval('link[rel=icon]', async (l) => {
      const r = await fetch(l.href);
      return { path: new URL(l.href).pathname, status: r.status, type: r.headers.get('content-type') };
    });
    assert.deepEqual(linked, { path: '/favicon.ico', status: 200, type: 'image/x-icon' }, path);
    assert.deepEqual(problems, [], path);
    await page.close();
  }
  await ctx.close();
});

test('a question typed on the phone streams its answer to the phone and the interview page', async () => {
  const { page: interview } = await openInterview('s', ['#pill-runtime', '#pill-server']);
  await recordAnswerGrowth(interview);

  const { context: phoneCtx, page: phone, problems } = await openPhone();
  const question = 'Tell me about a time you fixed a production outage.';
  await phone.fill('#question', question);
  await phone.click('#ask-gpt');
  // The box empties once the desktop accepted the question.
  await phone.waitForFunction(() => document.getElementById('question').value === '', null, { timeout: 10000 });
  const onPhone = await doneAnswer(phone, 'chatgpt');
  const onDesk = await doneAnswer(interview, 'chatgpt');
  assert.ok(!onPhone.error && onPhone.text.trim().length > 0, 'the phone shows an answer');
  assert.equal(onDesk.text, onPhone.text, 'both pages show the same answer');
  const growth = await interview.evaluate(() => [...new Set(window.__growth.filter((n) => n > 0))]);
  assert.ok(growth.length >= 3, `the answer arrived in pieces (lengths seen: ${growth.join(',')})`);
  assert.equal(await interview.$$eval('.answer.chatgpt', (n) => n.length), 1, 'one card per answer');

  // The interview page asks Claude from its own box.
  await interview.fill('#question', 'How would you design a rate limiter?');
  await interview.click('#ask-claude');
  const claude = await doneAnswer(interview, 'claude');
  assert.ok(!claude.error && claude.text.trim().length > 0, 'Claude answer shown');
  await doneAnswer(phone, 'claude');

  // An empty question is refused in words, without a request.
  await phone.fill('#question', '   ');
  await phone.click('#ask-gpt');
  await phone.waitForSelector('.notice', { timeout: 3000 });

  await shot(interview, 'interview');
  await interview.emulateMedia({ colorScheme: 'dark' });
  await interview.setViewportSize({ width: 1100, height: 800 });
  await shot(interview, 'interview-dark-narrow');
  await shot(phone, 'phone-answers');
  await phone.emulateMedia({ colorScheme: 'dark' });
  await shot(phone, 'phone-answers-dark');
  assert.deepEqual(problems, []);
  await interview.close();
  await phoneCtx.close();
});

// An answer as a model writes one for a coding question, with attacks a hostile or
// compromised answer server could try on the pages.
const MARKDOWN_ANSWER = [
  '## Two pointers\n\nWalk from both ends:\n\n',
  '```python\ndef is_palindrome(s: str) -> bool:\n    i, j = 0, len(s) - 1\n',
  '    while i < j:\n        if s[i] != s[j]:\n            return False\n        i, j = i + 1, j - 1\n    return True\n```\n\n',
  '| approach | time | space |\n|---|---|---|\n| two pointers | O(n) | O(1) |\n| reverse copy | O(n) | O(n) |\n\n',
  '- raw tag: <img src=x onerror="window.__pwned=1">\n',
  '- [a link](javascript:window.__pwned=2) and <a href="javascript:window.__pwned=3">another</a>\n',
  '- ![picture](x" onerror="window.__pwned=4) and <script>window.__pwned=5</script>\n',
  '- [data link](data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19wd25lZD02PC9zY3JpcHQ+)\n',
  '- ![a picture from elsewhere](http://192.0.2.1/track.png)\n',
];

test('a Markdown answer renders as it streams, with highlighted code, a table, copy buttons, and inert attacks', async () => {
  await run.laptop.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: run.base });
  const { page, problems } = await openInterview('md');
  const { context: phoneCtx, page: phone, problems: phoneProblems } = await openPhone();

  const id = 'md-' + Date.now();
  const base = { answer_id: id, model: 'chatgpt' };
  await serverSends({ type: 'answer_start', ...base, question: 'Check whether a string is a palindrome.' });
  await serverSends({ type: 'answer_delta', ...base, delta: MARKDOWN_ANSWER[0] + MARKDOWN_ANSWER[1] });
  // Mid-stream, with the code fence still open, the code already shows as a code block.
  const card = `.answer[data-answer-id="${id}"] .body`;
  await page.waitForSelector(card + ' .code-block pre code', { timeout: 10000 });
  for (const piece of MARKDOWN_ANSWER.slice(2)) await serverSends({ type: 'answer_delta', ...base, delta: piece });
  await serverSends({ type: 'answer_done', ...base, full_text: MARKDOWN_ANSWER.join('') });

  for (const p of [page, phone]) {
    await p.waitForFunction((s) => document.querySelector(s)?.querySelector('table'), card, { timeout: 10000 });
    const seen = await p.$eval(card, (b) => ({
      heading: b.querySelector('h2')?.textContent,
      keywords: [...b.querySelectorAll('pre code .hljs-keyword')].map((k) => k.textContent),
      cells: [...b.querySelectorAll('table td')].map((c) => c.textContent),
      codeCopy: b.querySelectorAll('.code-block > button.copy').length,
      handlers: [...b.querySelectorAll('*')].flatMap((n) => [...n.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
      hrefs: [...b.querySelectorAll('[href],[src]')].map((n) => n.getAttribute('href') || n.getAttribute('src')),
      scripts: b.querySelectorAll('script, iframe, object').length,
      imgs: b.querySelectorAll('img').length,
      text: b.textContent,
    }));
    assert.equal(seen.heading, 'Two pointers');
    assert.ok(seen.keywords.includes('def') && seen.keywords.includes('return'), `code coloured (${seen.keywords})`);
    assert.deepEqual(seen.cells, ['two pointers', 'O(n)', 'O(1)', 'reverse copy', 'O(n)', 'O(n)']);
    assert.equal(seen.codeCopy, 1, 'one copy button on the code block');
    assert.deepEqual(seen.handlers, [], 'no event handler attribute survives');
    assert.ok(seen.hrefs.every((h) => !/^\s*(javascript|data|vbscript):/i.test(h)), `no script address (${seen.hrefs})`);
    assert.equal(seen.scripts, 0);
    assert.equal(seen.imgs, 0, 'a picture becomes a link: nothing is fetched from elsewhere');
    assert.match(seen.text, /raw tag: <img src=x onerror/, 'a raw tag shows as text');
    assert.equal(await p.evaluate(() => window.__pwned), undefined, 'no injected code ran');
  }

  // Copy the code block and the whole answer.
  await page.click(card + ' .code-block > button.copy');
  await page.waitForFunction((s) => document.querySelector(s + ' .code-block > button.copy').dataset.copied === 'yes', card);
  const code = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(code, MARKDOWN_ANSWER[1].replace(/^```python\n/, '') + MARKDOWN_ANSWER[2].replace(/```\n\n$/, ''));
  await page.click(`.answer[data-answer-id="${id}"] .answer-head button.copy`);
  await page.waitForFunction(async (want) => (await navigator.clipboard.readText()) === want, MARKDOWN_ANSWER.join(''));
  await page.$eval(card, (b) => b.scrollIntoView());
  await shot(page, 'interview-markdown');
  await phone.emulateMedia({ colorScheme: 'dark' });
  await shot(phone, 'phone-markdown-dark');
  assert.deepEqual(problems, []);
  assert.deepEqual(phoneProblems, []);
  await phoneCtx.close();
  await page.close();
});

test('both sides: offered as a source, a level bar per side, and every sentence says who spoke', async () => {
  const { page, problems } = await openInterview('both', ['#pill-runtime', '#pill-server']);
  const { context: phoneCtx, page: phone, problems: phoneProblems } = await openPhone();

  // The null sink's monitor is both the microphone and the system audio here, so both are offered.
  await page.click('#sources button:has-text("Both")');
  await page.waitForFunction(() => document.querySelector('#sources button[aria-pressed=true]')?.textContent.startsWith('Both'), null, { timeout: 20000 });
  await page.waitForFunction(() => document.getElementById('level').classList.contains('two'), null, { timeout: 10000 });
  const levels = JSON.parse(await page.$eval('#level', (m) => m.dataset.levels));
  assert.deepEqual(Object.keys(levels).sort(), ['microphone', 'system'], 'each side reports its own level');
  assert.match(await page.textContent('#level-hint'), /Them \(system audio\).* · You \(microphone\)|You \(microphone\).* · Them \(system audio\)/);

  const them = 'Why did you leave your last job?';
  const you = 'I wanted to build products end to end.';
  await serverSends({ type: 'voice_recognition', source: 'audio', text: them, final: true, audio_source: 'system' });
  await serverSends({ type: 'voice_recognition', source: 'audio', text: you, final: true, audio_source: 'microphone' });
  for (const p of [page, phone]) {
    await p.waitForFunction((t) => [...document.querySelectorAll('#feed li')].filter((li) => t.includes(li.dataset.text)).length === 2,
      [them, you], { timeout: 10000 });
    const said = await p.$$eval('#feed li', (lis) => Object.fromEntries(lis.map((li) => [li.dataset.text, li.querySelector('.who')?.textContent])));
    assert.equal(said[them], 'Them');
    assert.equal(said[you], 'You');
  }
  await shot(page, 'interview-both-sides');

  await page.click('#sources button:has-text("Microphone")');
  await page.waitForFunction(() => document.querySelector('#sources button[aria-pressed=true]')?.textContent.startsWith('Microphone'), null, { timeout: 20000 });
  assert.deepEqual(problems, []);
  assert.deepEqual(phoneProblems, []);
  await phoneCtx.close();
  await page.close();
});

test('the history keeps a session through a kill mid-stream; search, open, export, delete, switch off', async () => {
  const { page } = await openInterview('hist');
  const question = 'How do you keep a rollback plan for a schema migration?';
  await page.fill('#question', question);
  await page.click('#ask-gpt');
  const answered = await doneAnswer(page, 'chatgpt');

  // An answer still streaming when the program is killed: every piece that was stored is kept
  // and shown after the restart. Pages get a piece before it is stored (a kill may lose the last
  // 100 ms of pieces, as the README says), so the kill waits until the history has the piece.
  const base = { answer_id: 'cut-' + Date.now(), model: 'claude' };
  await serverSends({ type: 'answer_start', ...base, question: 'What is a blue-green deployment?' });
  await serverSends({ type: 'answer_delta', ...base, delta: 'Two identical environments, ' });
  await serverSends({ type: 'answer_delta', ...base, delta: 'one live and one idle.' });
  await page.waitForFunction(() => /one live and one idle/.test(document.getElementById('answers').textContent), null, { timeout: 10000 });
  const stored = async () => JSON.stringify(await (await fetch(run.base + '/api/history/current')).json());
  for (let i = 0; i < 100 && !(await stored()).includes('one live and one idle.'); i++) await sleep(100);
  assert.ok((await stored()).includes('one live and one idle.'), 'the last piece is stored while the answer streams');
  await page.close();
  await run.orv.stop('SIGKILL');
  await startOrvalin();

  const hist = await run.laptop.newPage();
  const problems = watch(hist);
  await hist.goto(run.base + '/history');
  await hist.waitForSelector('#sessions li', { timeout: 10000 });
  await hist.fill('#search', 'rollback plan');
  await hist.waitForFunction(() => /1 found/.test(document.getElementById('count').textContent), null, { timeout: 5000 });
  await shot(hist, 'history-search');
  await hist.click('#sessions li button');
  await hist.waitForSelector('#items .answer', { timeout: 5000 });
  const items = await hist.$$eval('#items > *', (n) => n.map((x) => x.textContent));
  assert.ok(items.some((t) => t.includes(question)), 'the question is kept');
  assert.ok(items.some((t) => t.includes(answered.text.trim().slice(0, 60))), 'the finished answer is kept');
  assert.ok(items.some((t) => t.includes('Two identical environments, one live and one idle.')), 'the cut answer is kept up to its last piece');
  await shot(hist, 'history-session');

  const exportUrl = await hist.$eval('#export', (a) => a.href);
  const md = await (await fetch(exportUrl)).text();
  assert.match(md, /^# Interview/);
  assert.ok(md.includes(question) && md.includes('one live and one idle.'));

  // Off: nothing new is kept; the stored sessions stay.
  await hist.click('.history-settings summary');
  await hist.uncheck('#enabled');
  await hist.waitForFunction(() => /Not keeping/.test(document.getElementById('usage').textContent));
  const { page: off } = await openInterview('off');
  await off.fill('#question', 'This one is not for the history');
  await off.click('#ask-gpt');
  await doneAnswer(off, 'chatgpt');
  await off.close();
  const searched = await (await fetch(run.base + '/api/history?q=' + encodeURIComponent('not for the history'))).json();
  assert.equal(searched.sessions.length, 0, 'nothing is kept while the history is off');
  await hist.check('#enabled');
  await hist.waitForFunction(() => /^Kept/.test(document.getElementById('usage').textContent));

  // One click deletes the open session.
  await hist.click('#delete');
  await hist.waitForFunction(() => document.getElementById('h-session').textContent === 'Session deleted');
  const after = await (await fetch(run.base + '/api/history?q=' + encodeURIComponent('rollback plan'))).json();
  assert.equal(after.sessions.length, 0, 'the session is gone');
  assert.equal((await fetch(exportUrl)).status, 404);
  await hist.fill('#search', '');
  await shot(hist, 'history-list');
  assert.deepEqual(problems, []);
  await hist.close();
});

// Plays a spoken sentence into one sink, again and again, until stopped.
function talkInto(sink, runDir, env) {
  const wav = path.join(runDir, 'talk-' + sink + '.wav');
  spawnSync('espeak-ng', ['-w', wav, 'This is the sound of one output only, spoken again and again.'], { env });
  let child = null;
  let stopped = false;
  const again = () => {
    if (stopped) return;
    child = spawn('paplay', ['-d', sink, wav], { env, stdio: 'ignore' });
    child.once('exit', again);
  };
  again();
  return () => { stopped = true; if (child) child.kill(); };
}

// The highest level the page's meter shows within `ms`.
async function loudestLevel(page, ms) {
  let best = -Infinity;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await page.$eval('#level', (n) => n.dataset.level);
    if (v !== undefined) best = Math.max(best, Number(v));
    await sleep(100);
  }
  return best;
}

test('devices by name: a chosen output and microphone are captured, remembered, and an unplugged one falls back with a notice', async () => {
  // Two outputs and a microphone of this test's own (a remapped monitor of the first output);
  // the machine's default devices are left as they are.
  const tag = 'orvt' + process.pid;
  const sinkA = tag + '_a';
  const sinkB = tag + '_b';
  const mic = tag + '_mic';
  const pactl = (...args) => spawnSync('pactl', args, { env: run.env, encoding: 'utf8' });
  const modules = [];
  const load = (...args) => {
    const r = pactl('load-module', ...args);
    assert.equal(r.status, 0, 'pactl load-module ' + args.join(' ') + ': ' + r.stderr);
    modules.push(r.stdout.trim());
    return r.stdout.trim();
  };
  const stops = [];
  let page = null;
  try {
    load('module-null-sink', `sink_name=${sinkA}`, `sink_properties=device.description=Test-output-A`);
    const moduleB = load('module-null-sink', `sink_name=${sinkB}`, `sink_properties=device.description=Test-output-B`);
    load('module-remap-source', `master=${sinkA}.monitor`, `source_name=${mic}`, `source_properties=device.description=Test-microphone`);

    let problems;
    ({ page, problems } = await openInterview('dev', ['#pill-runtime']));
    const listed = await audioSources();
    const outs = listed.devices.outputs.map((d) => d.name);
    const ins = listed.devices.inputs.map((d) => d.name);
    assert.ok(outs.includes(sinkA) && outs.includes(sinkB), `outputs listed by name (${outs})`);
    assert.ok(ins.includes(mic), `inputs listed by name (${ins})`);
    assert.ok(!ins.some((n) => n.endsWith('.monitor')), 'monitors are not offered as microphones');
    assert.equal(listed.devices.outputs.filter((d) => d.default).length, 1, 'one default output marked');
    assert.equal(listed.devices.outputs.find((d) => d.name === sinkB).label, 'Test-output-B');
    await page.waitForFunction((n) => [...document.querySelectorAll('#pick-output option')].some((o) => o.value === n), sinkB);

    // System audio from output B only: sound played into A does not move the meter, into B it does.
    await page.selectOption('#pick-output', sinkB);
    await page.waitForFunction(() => !document.getElementById('pick-output').disabled, null, { timeout: 30000 });
    await page.click('#sources button:has-text("System")');
    await page.waitForFunction(() => document.querySelector('#sources button[aria-pressed=true]')?.textContent.startsWith('System'), null, { timeout: 20000 });
    assert.match(await page.textContent('#source-hint'), /Test-output-B/);
    const stopA = talkInto(sinkA, run.dir, run.env);
    stops.push(stopA);
    const whileA = await loudestLevel(page, 2500);
    stopA();
    const stopB = talkInto(sinkB, run.dir, run.env);
    stops.push(stopB);
    await page.waitForFunction(() => Number(document.getElementById('level').dataset.level) > -50, null, { timeout: 15000 });
    await shot(page, 'interview-device-choice');
    stopB();
    assert.ok(whileA < -70, `sound on another output is not captured (loudest ${whileA} dBFS)`);

    // The microphone by name: the test microphone hears what plays on A.
    await page.selectOption('#pick-mic', mic);
    await page.waitForFunction(() => !document.getElementById('pick-mic').disabled, null, { timeout: 30000 });
    await page.click('#sources button:has-text("Microphone")');
    await page.waitForFunction(() => document.querySelector('#sources button[aria-pressed=true]')?.textContent.startsWith('Microphone'), null, { timeout: 20000 });
    assert.match(await page.textContent('#source-hint'), /Test-microphone/);
    const stopMic = talkInto(sinkA, run.dir, run.env);
    stops.push(stopMic);
    await page.waitForFunction(() => Number(document.getElementById('level').dataset.level) > -50, null, { timeout: 15000 });
    stopMic();
    assert.deepEqual(problems, []);
    await page.close();
    page = null;

    // Remembered across a restart.
    await run.orv.stop();
    await startOrvalin();
    await waitFor('the assistant', async () => (await fetch(run.base + '/api/audio_sources')).ok, 30000, 300);
    const kept = await audioSources();
    assert.deepEqual(kept.chosen, { microphone: mic, output: sinkB });
    assert.deepEqual(kept.notices, {});

    // Output B unplugged: the automatic choice holds, and the page says so.
    pactl('unload-module', moduleB);
    modules.splice(modules.indexOf(moduleB), 1);
    await run.orv.stop();
    await startOrvalin();
    ({ page } = await openInterview('dev2', ['#pill-runtime']));
    await page.waitForFunction(() => !document.getElementById('device-notice').hidden, null, { timeout: 15000 });
    assert.match(await page.textContent('#device-notice'), /Test-output-B|orvt.*_b.*not available/);
    assert.match(await page.$eval('#pick-output', (s) => s.selectedOptions[0].textContent), /not connected/);
    const sources = await audioSources();
    assert.ok(sources.sources.some((s) => s.id === 'system'), 'system audio is still offered, chosen automatically');
    await shot(page, 'interview-device-unplugged');
    // Back to automatic: the notice goes.
    await page.selectOption('#pick-output', '');
    await page.selectOption('#pick-mic', '');
    await page.waitForFunction(() => document.getElementById('device-notice').hidden, null, { timeout: 30000 });
  } finally {
    for (const stop of stops) stop();
    if (page) await page.close();
    for (const m of modules.reverse()) pactl('unload-module', m);
  }
});

// A second network namespace joined by a veth pair: a phone that is not on loopback. Null with
// the reason when it cannot be made (it needs root).
function makePhoneNetwork() {
  const name = 'orvpg' + process.pid;
  const hostLink = 'orvgh' + (process.pid % 1000000);
  const peerLink = 'orvgp' + (process.pid % 1000000);
  const net = `10.214.${(process.pid >> 6) & 255}.`;
  const base = (process.pid & 63) * 4;
  const host = net + (base + 1);
  const peer = net + (base + 2);
  const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const cleanup = () => {
    for (const args of [['netns', 'del', name], ['link', 'del', hostLink]]) {
      try { ip(...args); } catch (_) { /* already gone */ }
    }
  };
  if (process.getuid && process.getuid() !== 0) return { why: 'a network namespace needs root' };
  cleanup();
  try {
    ip('netns', 'add', name);
    ip('link', 'add', hostLink, 'type', 'veth', 'peer', 'name', peerLink);
    ip('link', 'set', peerLink, 'netns', name);
    ip('addr', 'add', host + '/30', 'dev', hostLink);
    ip('link', 'set', hostLink, 'up');
    ip('netns', 'exec', name, 'ip', 'addr', 'add', peer + '/30', 'dev', peerLink);
    ip('netns', 'exec', name, 'ip', 'link', 'set', peerLink, 'up');
    ip('netns', 'exec', name, 'ip', 'link', 'set', 'lo', 'up');
  } catch (e) {
    cleanup();
    return { why: 'network namespace: ' + (e.stderr?.toString() || e.message) };
  }
  // Chromium itself runs inside the namespace: every request it makes comes from the peer address.
  const launchBrowser = () => {
    const wrapper = path.join(run.dir, 'chromium-in-' + name);
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${name} ${process.env.CHROMIUM_BIN || '/usr/bin/chromium'} "$@"\n`, { mode: 0o755 });
    return chromium.launch({ executablePath: wrapper, args: CHROMIUM_FLAGS, headless: true });
  };
  return { name, host, cleanup, launchBrowser };
}

test('a phone off loopback is refused without the key and works end to end with the QR address', async (t) => {
  const phoneNet = makePhoneNetwork();
  if (!phoneNet.name) {
    console.log('# skipped: ' + phoneNet.why);
    t.skip(phoneNet.why);
    return;
  }
  let browser = null;
  let interview = null;
  try {
    ({ page: interview } = await openInterview('lan'));
    await interview.waitForFunction(() => document.getElementById('qr')?.dataset.qr, null, { timeout: 5000 });
    const qr = new URL(await interview.$eval('#qr', (c) => c.dataset.qr));
    const key = qr.searchParams.get('key');
    assert.ok(key && key.length >= 43, 'the QR code carries the pairing key');

    browser = await phoneNet.launchBrowser();
    const lanBase = `http://${phoneNet.host}:${run.port}`;

    const { context: strangerCtx, page: stranger, response: refused } = await openPhone({ browser, base: lanBase, socket: false });
    assert.equal(refused.status(), 403);
    assert.match(await stranger.textContent('body'), /not paired/);
    await shot(stranger, 'phone-unpaired');
    const api = await stranger.evaluate(async () => { const r = await fetch('/api/lan_url'); return { status: r.status, body: await r.json() }; });
    assert.equal(api.status, 403);
    assert.match(api.body.detail, /Pairing key required/);
    const history = await stranger.evaluate(async () => (await fetch('/api/history')).status);
    assert.equal(history, 403, 'the history is not served to an unpaired address');
    await strangerCtx.close();

    // The address as the QR code gives it, with the service's address on the veth pair.
    const { context: phoneCtx, page: phone, problems } = await openPhone({
      browser, base: lanBase, at: qr.pathname + qr.search, socket: false,
    });
    const cookies = await phoneCtx.cookies();
    const kept = cookies.find((c) => c.name === 'orvalin_key');
    assert.ok(kept && kept.httpOnly && kept.sameSite === 'Strict', 'the key is kept in an HttpOnly, SameSite=Strict cookie');
    // From here on the cookie alone opens the page, its socket and the API.
    await phone.goto(lanBase + '/mobile');
    await waitPill(phone, '#pill-socket', 'ok');
    await waitPill(phone, '#pill-server', 'ok', 30000);
    await phone.fill('#question', 'How do you keep a service safe on a shared network?');
    await phone.click('#ask-gpt');
    const answer = await doneAnswer(phone, 'chatgpt');
    assert.ok(!answer.error && answer.text.trim().length > 0, 'the paired phone shows the answer stream');
    await doneAnswer(interview, 'chatgpt');
    await shot(phone, 'phone-paired-lan');
    assert.deepEqual(problems, []);
    await phoneCtx.close();
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (interview) await interview.close();
    phoneNet.cleanup();
  }
});

test('a screenshot upload appears as a preview on the phone and can be sent with a prompt', async () => {
  const { context: phoneCtx, page: phone, problems } = await openPhone();
  await waitPill(phone, '#pill-server', 'ok', 20000);

  // A real picture: the login page, as the screenshot worker would upload it.
  const helper = await run.laptop.newPage();
  await helper.goto(run.base + '/login');
  const png = await helper.screenshot({ type: 'jpeg', quality: 80 });
  await helper.close();
  const form = new FormData();
  form.append('file', new Blob([png], { type: 'image/jpeg' }), 'screen.jpg');
  const up = await fetch(run.base + '/api/screenshot', { method: 'POST', body: form });
  assert.equal(up.status, 200);
  const preview = await up.json();

  await phone.waitForFunction(() => document.getElementById('n-shots').textContent.trim() === '1');
  await phone.click('#tab-shots');
  const card = `[data-shot-id="${preview.id}"]`;
  await phone.waitForFunction((s) => {
    const img = document.querySelector(s + ' img');
    return img && img.complete && img.naturalWidth > 0;
  }, card, { timeout: 10000 });
  await phone.fill(card + ' input', 'What is the bug in this code?');
  await phone.click(card + ' button');
  await phone.waitForFunction((s) => /^Sent/.test(document.querySelector(s + ' [role=status]').textContent), card, { timeout: 15000 });
  await shot(phone, 'phone-screenshot');

  // An id with no stored file is refused plainly.
  const missing = await fetch(run.base + '/api/screenshot_send', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: 'shot-1' }),
  });
  assert.equal(missing.status, 404);
  assert.deepEqual(problems, []);
  await phoneCtx.close();
});

test('the meeting page shows buffered seconds growing and streams an answer', async () => {
  const page = await run.laptop.newPage();
  const problems = watch(page);
  await page.goto(run.base + '/meeting');
  await waitPill(page, '#pill-rec', 'ok', 20000);
  const seconds = () => page.$eval('#buf-seconds', (n) => Number(n.textContent));
  const first = await waitFor('buffered audio', async () => { const s = await seconds(); return s > 0 && s; }, 20000);
  await sleep(2500);
  const second = await seconds();
  assert.ok(second > first, `buffered seconds grow (${first} → ${second})`);
  const width = await page.$eval('#buf-fill', (n) => parseFloat(n.style.width));
  assert.ok(width > 0, 'the meter shows the level');
  // The live level arrives over the page socket.
  await page.waitForFunction(() => document.getElementById('level').dataset.level !== undefined, null, { timeout: 10000 });

  const talk = speak('Could you walk me through how you would scale this service to ten times the traffic?', run.dir, run.env);
  await new Promise((r) => talk.once('exit', r));
  await page.fill('#note', 'Keep it under a minute.');
  await page.click('#answer-me');
  await page.waitForFunction(() => /^Done in/.test(document.getElementById('answer-state').textContent) ||
    document.getElementById('answer-error').textContent, null, { timeout: 60000 });
  const errorText = await page.$eval('#answer-error', (n) => n.textContent);
  assert.equal(errorText, '', 'no error shown');
  const text = await page.$eval('#answer-body', (n) => n.textContent);
  assert.ok(text.trim().length > 0, 'the answer is shown');
  await shot(page, 'meeting');

  // The answer server refuses: the desktop's own words reach the page, the last answer moves
  // to the history, and the button is ready again.
  const faults = (sse) => devPost('/dev/faults', { sse });
  await faults({ status: 401 });
  try {
    await page.click('#answer-me');
    await page.waitForFunction(() => document.getElementById('answer-error').textContent.length > 0, null, { timeout: 30000 });
    assert.match(await page.$eval('#answer-error', (n) => n.textContent), /could not produce an answer.*\(產生回答失敗,請再試一次\)/);
    assert.equal(await page.$eval('#history', (n) => n.children.length), 1, 'the earlier answer is kept');
    await page.waitForFunction(() => !document.getElementById('answer-me').disabled);
    await shot(page, 'meeting-error');
  } finally {
    await faults({ status: 200 });
  }
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.setViewportSize({ width: 390, height: 844 });
  await shot(page, 'meeting-phone-dark');
  assert.deepEqual(problems, []);
  await page.close();
});

test('sign-in errors are shown plainly; a handed-over token signs this computer in', async () => {
  const ctx = await run.browser.newContext(LAPTOP);
  const page = await ctx.newPage();
  await page.goto(run.base + '/login');
  await page.fill('#username', run.user.name);
  await page.fill('#password', 'not-the-password');
  await page.click('button[type=submit]');
  await page.waitForFunction(() => document.querySelector('[data-role=error]').textContent.trim().length > 0);
  assert.equal(page.url(), run.base + '/login', 'stays on the sign-in page');
  await shot(page, 'login-error');
  await page.fill('#password', run.user.password);
  await page.click('button[type=submit]');
  await page.waitForURL('**/app', { timeout: 15000 });
  const token = await page.evaluate(() => JSON.parse(localStorage.getItem('orvalin.auth')).token);

  const fresh = await run.browser.newContext(LAPTOP);
  const desk = await fresh.newPage();
  await desk.goto(run.base + '/desktop-auth#token=not-a-real-token');
  await desk.waitForFunction(() => document.getElementById('error').textContent.trim().length > 0, null, { timeout: 10000 });
  assert.equal(new URL(desk.url()).hash, '', 'the token is taken off the address bar');
  await shot(desk, 'desktop-auth');
  await desk.goto(run.base + '/desktop-auth#token=' + encodeURIComponent(token));
  await desk.waitForURL('**/app', { timeout: 10000 });
  assert.equal(await desk.evaluate(() => JSON.parse(localStorage.getItem('orvalin.auth')).token), token);
  await fresh.close();
  await ctx.close();
});

test('after the service restarts the phone page reconnects and the interview page binds again', async () => {
  const { page: interview } = await openInterview('restart');
  const { context: phoneCtx, page: phone } = await openPhone();
  await run.orv.stop();
  await waitPill(interview, '#pill-socket', 'bad', 10000);
  await waitPill(phone, '#pill-socket', 'bad', 10000);
  assert.equal(await phone.$eval('#banner', (b) => b.hidden), false, 'the lost connection is said plainly');
  await shot(phone, 'phone-offline');
  await startOrvalin();
  await waitPill(phone, '#pill-socket', 'ok', 15000);
  assert.equal(await phone.$eval('#banner', (b) => b.hidden), true);
  // The restarted app knows no user until the interview page binds again; then the answer link
  // comes back and the new phone connection receives broadcasts.
  await waitPill(interview, '#pill-server', 'ok', 30000);
  await waitPill(phone, '#pill-server', 'ok', 30000);
  await phone.fill('#question', 'Are you still there?');
  await phone.click('#ask-gpt');
  const a = await doneAnswer(phone, 'chatgpt');
  assert.ok(a.text.trim().length > 0);
  await doneAnswer(interview, 'chatgpt');
  await shot(phone, 'phone-reconnected');
  await phoneCtx.close();
  await interview.close();
});

test('with server recognition, what is heard shows live; a picked sentence is answered; modes switch', async () => {
  await run.orv.stop();
  await startOrvalin({ ASR_LOCATION: 'server', RECOGNITION_MODE: 'flux' });
  const { page, problems } = await openInterview('server', ['#pill-runtime', '#pill-server']);
  await page.waitForFunction(() => document.querySelector('#modes button[aria-pressed=true]')?.textContent === 'Flux');

  const talk = speak('Tell me about the hardest bug you have fixed, and how you found it.', run.dir, run.env);
  await new Promise((r) => talk.once('exit', r));
  await page.waitForSelector('#feed li:not(.partial)', { timeout: 20000 });
  const heard = await page.$eval('#feed li:not(.partial)', (li) => li.dataset.text);
  await page.click('#feed li:not(.partial)');
  assert.equal(await page.$eval('#question', (t) => t.value), heard, 'a picked sentence goes into the question box');
  await page.click('#ask-gpt');
  const a = await doneAnswer(page, 'chatgpt');
  assert.ok(a.text.includes(heard), 'the answer is to the picked sentence');

  // The server recognises only flux and qwen: a refused mode is said, and the choice narrows.
  await page.click('#modes button:has-text("Whisper")');
  await page.waitForSelector('.notice.bad', { timeout: 5000 });
  assert.match(await page.textContent('.notice.bad'), /flux\/qwen/);
  assert.deepEqual(await page.$$eval('#modes button', (b) => b.map((x) => x.textContent)), ['Flux', 'Qwen']);
  await page.click('#modes button:has-text("Qwen")');
  await page.waitForFunction(() => document.querySelector('#modes button[aria-pressed=true]')?.textContent === 'Qwen');
  await page.waitForFunction(() => /Qwen/.test(document.getElementById('pill-mode').textContent));
  await shot(page, 'interview-server-recognition');
  assert.deepEqual(problems, []);
  await page.close();
});

registerTruthTests({
  run, startOrvalin, watch, waitPill, doneAnswer, makePhoneNetwork, openInterview, openPhone, devPost, serverSends, startDevserver, devserverReady,
});
