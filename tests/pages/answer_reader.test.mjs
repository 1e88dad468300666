// The pages' reader of answer events against the fixture the desktop's tests read too: both must
// read every case the same way.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import vm from 'node:vm';
import { ROOT } from './harness.mjs';

test('answer events read as the desktop reads them (shared fixture)', () => {
  const window = {};
  vm.runInNewContext(fs.readFileSync(path.join(ROOT, 'static/assets/orvalin.js'), 'utf8'), { window });
  const fixture = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests/fixtures/answer_events.json'), 'utf8'));
  assert.ok(fixture.cases.length > 0);
  for (const c of fixture.cases) {
    const a = window.Orv.readAnswer(c.event);
    const got = a && {
      id: a.id, client_msg_id: a.clientMsgId, model: a.model, delta: a.delta, full: a.full,
      error: a.error, done: a.done, question: a.question,
    };
    assert.deepEqual(got, c.want, c.name);
  }
});
