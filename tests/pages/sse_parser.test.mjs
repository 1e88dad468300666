// The meeting page reads the answer stream in whatever pieces the network delivers; the parser
// must give the same events however the bytes are cut.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import vm from 'node:vm';
import { ROOT } from './harness.mjs';

function loadOrv() {
  const window = {};
  vm.runInNewContext(fs.readFileSync(path.join(ROOT, 'static/assets/orvalin.js'), 'utf8'), { window });
  return window.Orv;
}

function parseInPieces(Orv, text, cut) {
  const events = [];
  const p = Orv.sseParser((e) => events.push({ event: e.event, data: e.data }));
  for (let i = 0; i < text.length; i += cut) p.push(text.slice(i, i + cut));
  p.end();
  return events;
}

test('server-sent events parse the same whatever the chunking', () => {
  const Orv = loadOrv();
  const cases = [
    {
      name: 'LF lines, JSON pieces, then an error event in the desktop format',
      wire: 'data: {"delta":"Hel"}\n\ndata: {"delta":"lo"}\n\nevent: error\ndata: {"detail": "無法連到伺服器,請稍後再試"}\n\n',
      want: [
        { event: 'message', data: '{"delta":"Hel"}' },
        { event: 'message', data: '{"delta":"lo"}' },
        { event: 'error', data: '{"detail": "無法連到伺服器,請稍後再試"}' },
      ],
    },
    {
      name: 'CRLF line ends, a comment, multi-line data',
      wire: ': keep-alive\r\nevent: delta\r\ndata: line one\r\ndata: line two\r\n\r\nevent: done\r\ndata: {}\r\n\r\n',
      want: [{ event: 'delta', data: 'line one\nline two' }, { event: 'done', data: '{}' }],
    },
    {
      name: 'a last event without its blank line is still delivered at the end',
      wire: 'data: tail',
      want: [{ event: 'message', data: 'tail' }],
    },
  ];
  for (const c of cases) {
    for (const cut of [1, 2, 3, 7, 1000]) {
      assert.deepEqual(parseInPieces(Orv, c.wire, cut), c.want, `${c.name} (pieces of ${cut})`);
    }
  }
});

test('only same-site paths are followed after sign-in', () => {
  const Orv = loadOrv();
  const cases = [
    ['/interview?session=1', '/interview?session=1'],
    ['/app', '/app'],
    ['//evil.example/x', '/app'],
    ['/\\evil.example', '/app'],
    ['https://evil.example/', '/app'],
    ['javascript:alert(1)', '/app'],
    [null, '/app'],
  ];
  for (const [input, want] of cases) assert.equal(Orv.safeNext(input, '/app'), want, String(input));
});
