// A minimal page broadcaster in Node.js with the `ws` package, written the way its documentation
// shows a broadcast: one link to the answer server, every message it receives sent unchanged to
// every open page on /ws/mobile. Pages only listen. A reference point for the fan-out load.
//
//   NODE_PATH=build/bench-deps/node_modules node reference_broadcaster.js --port 9000 \
//       --server ws://127.0.0.1:8765/ws/client
'use strict';
const { WebSocket, WebSocketServer } = require('ws');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const host = option('--host', '127.0.0.1');
const port = Number(option('--port', ''));
const server = option('--server', '');
if (!Number.isInteger(port) || port <= 0 || port > 65535 || !server) {
  console.error('usage: reference_broadcaster.js --port N --server ws://HOST:PORT/ws/client');
  process.exit(2);
}

const pages = new WebSocketServer({ host, port, path: '/ws/mobile', maxPayload: 64 * 1024 });
pages.on('connection', (ws) => {
  ws.on('message', () => {});  // whatever a page sends is read and dropped
  ws.on('error', () => {});
});

function link() {
  const ws = new WebSocket(server, { maxPayload: 16 * 1024 * 1024 });
  ws.on('message', (data, isBinary) => {
    for (const page of pages.clients) {
      if (page.readyState === WebSocket.OPEN) page.send(data, { binary: isBinary });
    }
  });
  ws.on('error', () => {});
  ws.on('close', () => setTimeout(link, 500));
}
link();
