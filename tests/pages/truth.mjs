// The pages tell the truth: each case is a fault a user met, the page where it showed, and what
// the page must show instead. Registered by run.mjs, against its Orvalin and answer server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LAPTOP, shot, sleep, waitFor } from './harness.mjs';

export function registerTruthTests(ctx) {
  const { run, startOrvalin, watch, waitPill, doneAnswer, makePhoneNetwork, openInterview, openPhone, devPost, serverSends } = ctx;
  const restart = async (env = {}) => { await run.orv.stop(); await startOrvalin(env); };
  const progressText = (page) => page.$eval('#progress', (n) => (n.hidden ? '' : n.textContent));
  const cardState = (page, id) => page.$$eval(`.answer[data-answer-id="${id}"] .state`, (n) => n.map((x) => x.textContent));

  // Cases 2: nothing is captured, so no page says it listens; it says why and what to do.
  const notListening = [
    {
      name: 'a recognition mode in the wrong case', env: { ASR_LOCATION: 'client', RECOGNITION_MODE: 'Flux' },
      reason: /Not listening: The recognition mode "Flux" is not one Orvalin knows\. Set RECOGNITION_MODE/, shot: 'truth-2-unknown-mode',
    },
    {
      name: 'no sound server', env: { PULSE_SERVER: 'unix:/nonexistent/pulse/native', AUDIODEV: 'null' },
      reason: /Not listening: No microphone or system audio was found.*sound service/, shot: 'truth-2-no-sound-server',
    },
  ];
  for (const c of notListening) {
    test(`truth 2 (${c.name}): the interview and phone pages say it does not listen, and why`, async () => {
      await restart(c.env);
      const page = await run.laptop.newPage();
      const problems = watch(page);
      const said = [];
      await page.exposeFunction('__said', (t) => said.push(t));
      await page.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => {
          const p = document.getElementById('progress');
          new MutationObserver(() => window.__said(p.textContent)).observe(p, { childList: true, characterData: true, subtree: true });
        });
      });
      await page.goto(run.base + '/interview?session=truth2-' + Date.now());
      await waitPill(page, '#pill-runtime', 'bad', 30000);
      assert.match(await progressText(page), c.reason);
      assert.equal(await page.$eval('#pill-runtime', (n) => n.textContent), 'Not listening');
      assert.ok(!said.some((t) => /Ready/.test(t)), `never "Ready" (said: ${said.join(' | ')})`);
      await shot(page, c.shot);
      const { context: phoneCtx, page: phone } = await openPhone({ socket: false });
      await waitPill(phone, '#pill-runtime', 'bad', 10000);
      assert.match(await phone.$eval('#runtime', (n) => n.textContent), c.reason);
      await shot(phone, c.shot + '-phone');
      assert.deepEqual(problems, []);
      await phoneCtx.close();
      await page.close();
    });
  }

  // Cases 1 and 11: the page shows the source the program listens to, also after reloads, and a
  // source that does not exist is refused.
  test('truth 1, 11: a switch to system audio survives reloads; an unknown source is refused', async () => {
    await restart();
    const { page, problems } = await openInterview('truth1', ['#pill-runtime']);
    await page.click('#sources button:has-text("System audio")');
    await page.waitForFunction(() => document.getElementById('pill-runtime').textContent === 'Listening: system audio', null, { timeout: 15000 });
    for (let i = 0; i < 3; i++) {
      const restarted = page.waitForResponse((r) => r.url().endsWith('/api/runtime/start'), { timeout: 30000 });
      await page.reload();
      await restarted;
      // Whatever the page shows on its way, it ends on what the program does.
      await page.waitForFunction(() => document.getElementById('pill-runtime').dataset.state === 'ok', null, { timeout: 30000 });
      assert.equal(await page.$eval('#pill-runtime', (n) => n.textContent), 'Listening: system audio', `reload ${i + 1}`);
      const src = await (await fetch(run.base + '/api/audio_sources')).json();
      assert.equal(src.current, 'system', `reload ${i + 1}: the program listens to system audio`);
      await page.waitForFunction(() => document.querySelector('#sources button[aria-pressed=true]')?.textContent === 'System audio');
    }
    await page.waitForFunction(() => /^Level of system audio/.test(document.getElementById('level-hint').textContent), null, { timeout: 10000 });
    await shot(page, 'truth-1-source-after-reload');
    const refused = await fetch(run.base + '/api/audio_source', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ source: 'speakers' }),
    });
    assert.equal(refused.status, 400);
    assert.match((await refused.json()).detail, /Unknown audio source "speakers"; the sources are: system, microphone, both/);
    assert.equal((await (await fetch(run.base + '/api/audio_sources')).json()).current, 'system', 'nothing changed');
    // Back to the microphone for the tests that follow.
    await page.click('#sources button:has-text("Microphone")');
    await page.waitForFunction(() => document.getElementById('pill-runtime').textContent === 'Listening: microphone', null, { timeout: 15000 });
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Case 3: an answer cut off by the link ends as "cut off" everywhere, and the next answer with
  // the same id (a restarted server counts from "ans-1" again) gets a card of its own.
  test('truth 3: a cut-off answer ends as "cut off" on both pages; the next one with its id is a new card', async () => {
    const { page, problems } = await openInterview('truth3');
    const { context: phoneCtx, page: phone } = await openPhone({ socket: false });
    await waitPill(phone, '#pill-server', 'ok', 20000);
    const base = { answer_id: 'ans-1', model: 'chatgpt' };
    await serverSends({ type: 'answer_start', ...base, question: 'What went wrong last time?' });
    await serverSends({ type: 'answer_delta', ...base, delta: 'The first half of an answer' });
    for (const p of [page, phone]) {
      await p.waitForFunction(() => /first half/.test(document.getElementById('answers').textContent), null, { timeout: 10000 });
    }
    await devPost('/dev/clients/drop');
    for (const p of [page, phone]) {
      await p.waitForFunction(() => document.querySelector('.answer[data-answer-id="ans-1"] .state')?.textContent === 'cut off', null, { timeout: 10000 });
      assert.match(await p.$eval('.answer[data-answer-id="ans-1"]', (n) => n.textContent), /connection to the answer server was lost/);
    }
    await shot(page, 'truth-3-cut-off');
    await shot(phone, 'truth-3-cut-off-phone');
    // The link comes back; the answer stays cut off, and a new answer "ans-1" is a new card.
    const linked = async () => (await (await fetch(run.base + '/health')).json()).server_connected;
    await waitFor('the link reconnected', async () => await linked(), 30000, 200);
    await serverSends({ type: 'answer_start', ...base, question: 'And now?' });
    await serverSends({ type: 'answer_delta', ...base, delta: 'A new answer.' });
    await serverSends({ type: 'answer_done', ...base });
    for (const p of [page, phone]) {
      await p.waitForFunction(() => {
        const cards = document.querySelectorAll('.answer[data-answer-id="ans-1"]');
        return cards.length === 2 && /^done/.test(cards[0].querySelector('.state').textContent);
      }, null, { timeout: 10000 });
      assert.deepEqual((await cardState(p, 'ans-1')).map((s) => s.replace(/ ·.*/, '')), ['done', 'cut off']);
      const texts = await p.$$eval('.answer[data-answer-id="ans-1"] .body', (n) => n.map((x) => x.textContent));
      assert.equal(texts[0].trim(), 'A new answer.');
      assert.match(texts[1], /^The first half of an answer/);
    }
    await shot(page, 'truth-3-new-card');
    assert.deepEqual(problems, []);
    await phoneCtx.close();
    await page.close();
  });

  // Cases 4 and 8: the phone link's key is not on screen; a phone stays paired across restarts
  // until the user forgets paired phones, and a forgotten phone says it must scan again.
  test('truth 4, 8: the key is off the screen, kept across restarts, and forgetting it unpairs phones', async (t) => {
    await run.laptop.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: run.base });
    const { page, problems } = await openInterview('truth4', []);
    await page.waitForFunction(() => document.getElementById('qr')?.dataset.qr, null, { timeout: 10000 });
    const link = await page.$eval('#qr', (c) => c.dataset.qr);
    const key = new URL(link).searchParams.get('key');
    assert.ok(key && key.length >= 43);
    assert.doesNotMatch(await page.textContent('body'), new RegExp(key), 'the key is nowhere in the page text');
    assert.equal(await page.$eval('#lan-url', (a) => a.textContent), link.replace(/\?.*$/, ''));
    await page.click('#copy-phone');
    await page.waitForFunction(async (want) => (await navigator.clipboard.readText()) === want, link);
    await shot(page, 'truth-8-qr-without-key');

    // The phone page drops ?key= from its address.
    const { context: phoneCtx, page: phone } = await openPhone({ at: '/mobile?key=' + encodeURIComponent(key), socket: false });
    await phone.waitForFunction(() => location.search === '', null, { timeout: 5000 });
    await phoneCtx.close();

    assert.deepEqual(problems, []);
    // A restart keeps the key (the open page sees the program go away meanwhile).
    await restart();
    const again = await (await fetch(run.base + '/api/lan_url')).json();
    assert.equal(new URL(again.url).searchParams.get('key'), key, 'the same key after a restart');

    // A phone on the network, paired with the key, is told to scan again once it is forgotten.
    const phoneNet = makePhoneNetwork();
    let browser = null;
    try {
      if (phoneNet.name) {
        browser = await phoneNet.launchBrowser();
        const { context: lanCtx, page: lanPhone } = await openPhone({
          browser, base: `http://${phoneNet.host}:${run.port}`, at: '/mobile?key=' + encodeURIComponent(key), timeout: 15000,
        });
        assert.equal(new URL(lanPhone.url()).search, '', 'the key left the address bar');
        await page.reload();
        await page.waitForFunction(() => document.getElementById('qr')?.dataset.qr, null, { timeout: 10000 });
        page.once('dialog', (d) => d.accept());
        await page.click('#forget-phones');
        await page.waitForFunction((old) => document.getElementById('qr').dataset.qr !== old, link, { timeout: 10000 });
        await waitPill(lanPhone, '#pill-socket', 'bad', 15000);
        await lanPhone.waitForFunction(() => /no longer paired.*Scan the QR code/.test(document.getElementById('banner').textContent), null, { timeout: 15000 });
        await shot(lanPhone, 'truth-4-phone-must-scan-again');
        await lanCtx.close();
      } else {
        console.log('# LAN phone part skipped: ' + phoneNet.why);
        page.once('dialog', (d) => d.accept());
        await page.click('#forget-phones');
        await page.waitForFunction((old) => document.getElementById('qr').dataset.qr !== old, link, { timeout: 10000 });
      }
      const renewed = new URL(await page.$eval('#qr', (c) => c.dataset.qr)).searchParams.get('key');
      assert.notEqual(renewed, key, 'a new key');
      await restart();
      const kept = await (await fetch(run.base + '/api/lan_url')).json();
      assert.equal(new URL(kept.url).searchParams.get('key'), renewed, 'the new key is the kept one');
    } finally {
      if (browser) await browser.close().catch(() => {});
      if (phoneNet.cleanup) phoneNet.cleanup();
    }
    await page.close();
  });

  // Cases 6 and 7: the start page's name titles the history; visits store nothing; the export
  // is named and writes each question once; a reload shows the answers so far.
  test('truth 6, 7: the typed name titles the session, a reload keeps the answers, the export is clean', async () => {
    const before = (await (await fetch(run.base + '/api/history')).json()).sessions.length;
    const meeting = await run.laptop.newPage();
    await meeting.goto(run.base + '/meeting');
    await meeting.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => {});
    await sleep(1000);
    await meeting.close();
    assert.equal((await (await fetch(run.base + '/api/history')).json()).sessions.length, before, 'a visit stores no empty session');

    const title = 'Acme backend round ' + Date.now().toString(36);
    const page = await run.laptop.newPage();
    const problems = watch(page);
    await page.goto(run.base + '/app');
    await page.fill('#title', title);
    await page.click('#start-interview');
    await page.waitForURL('**/interview?**', { timeout: 15000 });
    await waitPill(page, '#pill-server', 'ok', 30000);
    const question = 'How do you make a deploy safe to roll back?';
    await page.fill('#question', question);
    await page.click('#ask-gpt');
    const answered = await doneAnswer(page, 'chatgpt');
    const { context: phoneCtx, page: phone } = await openPhone();

    await page.reload();
    for (const p of [page, phone]) {
      if (p === phone) await p.reload();
      await p.waitForFunction((q) => [...document.querySelectorAll('.answer .q')].some((n) => n.textContent.includes(q)), question, { timeout: 10000 });
      const body = await p.$eval('.answer .body', (n) => n.textContent);
      assert.equal(body.trim(), answered.text.trim(), 'the answer is shown again after a reload');
    }
    await shot(page, 'truth-7-reload-interview');
    await shot(phone, 'truth-7-reload-phone');

    const list = (await (await fetch(run.base + '/api/history?q=' + encodeURIComponent('roll back'))).json()).sessions;
    const mine = list.find((s) => s.title === title);
    assert.ok(mine, `the session is titled "${title}" (titles: ${list.map((s) => s.title)})`);
    const exp = await fetch(run.base + '/api/history/export?id=' + mine.id);
    const disposition = exp.headers.get('content-disposition');
    const day = new Date(mine.started * 1000);
    const ymd = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
    assert.ok(disposition.includes(`filename="${title.replace(/ /g, '-')}-${ymd}.md"`), disposition);
    const md = await exp.text();
    // (The stand-in server's answer repeats the question in its text; the quoted lines are the
    // export's own.)
    assert.equal(md.split('> ' + question).length - 1, 1, 'the question is written once:\n' + md);
    const hist = await run.laptop.newPage();
    await hist.goto(run.base + '/history');
    await hist.waitForSelector('#sessions li', { timeout: 10000 });
    assert.match(await hist.textContent('#sessions'), new RegExp(title));
    await shot(hist, 'truth-6-history-title');
    await hist.close();
    assert.deepEqual(problems, []);
    await phoneCtx.close();
    await page.close();
  });

  // Case 5: the answer server down: sign-in says so in words, no library text. Last: the
  // restarted development server has forgotten the accounts.
  test('truth 5: with the answer server down, sign-in says so plainly', async () => {
    await run.dev.stop();
    try {
      const signIn = await run.browser.newContext(LAPTOP);
      const page = await signIn.newPage();
      await page.goto(run.base + '/login');
      await page.fill('#username', run.user.name);
      await page.fill('#password', run.user.password);
      await page.click('button[type=submit]');
      await page.waitForFunction(() => document.querySelector('[data-role=error]').textContent.trim().length > 0, null, { timeout: 15000 });
      const shown = await page.$eval('[data-role=error]', (n) => n.textContent);
      assert.match(shown, /answer server is not reachable/);
      assert.doesNotMatch(shown, /system:|boost|\.hpp|refused|127\.0\.0\.1/);
      const fits = await page.$eval('[data-role=error]', (n) => n.scrollWidth <= n.clientWidth + 1);
      assert.ok(fits, 'the message fits its card');
      await shot(page, 'truth-5-plain-error');
      await signIn.close();
    } finally {
      run.dev = ctx.startDevserver();
      await ctx.devserverReady();
    }
  });
}
