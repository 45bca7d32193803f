// A real WebSocket server for the gateway client's tests, on Node's "ws" package. Prints
// "PORT n" once listening, then one line per event; never prints the token it checks.
// Echoes messages, pings "abc" on each connection, answers "push-big" with 70,000 bytes and
// "bye" with close 1001, "push-last" with one text and the end of its side of the TCP stream
// (no close frame; prints "ended" once the end is written). Ends itself after WS_PEER_LIFETIME_MS (default 60 s).
'use strict';
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const token = process.env.WS_PEER_TOKEN || '';
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 1 << 20 });

wss.on('listening', () => console.log('PORT ' + wss.address().port));
wss.on('connection', (ws, req) => {
  const auth = token !== '' && req.headers['authorization'] === 'Bearer ' + token ? 'ok' : 'bad';
  console.log(`conn auth=${auth} path=${req.url}`);
  ws.on('message', (data, isBinary) => {
    const bytes = Buffer.from(data);
    const text = bytes.toString();
    if (text === 'push-big') return ws.send('x'.repeat(70000));
    if (text === 'bye') return ws.close(1001, 'going');
    if (text === 'push-last') {
      return ws.send('last words', () => ws._socket.end(() => console.log('ended')));
    }
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');
    console.log(`msg ${bytes.length} ${digest}`);
    ws.send(data, { binary: isBinary });
  });
  ws.on('pong', (payload) => console.log('pong ' + payload.toString()));
  ws.on('close', (code, reason) => console.log(`close ${code} ${reason.toString()}`));
  ws.on('error', (e) => console.log('error ' + (e.code || e.message)));
  ws.ping('abc');
});

setTimeout(() => process.exit(0), Number(process.env.WS_PEER_LIFETIME_MS || 60000));
