// A WebSocket server peer for the loopback tests, on 127.0.0.1.
//
// Prints one line per event on stdout ("LISTENING port=N", "CONNECTED ..."
// with header values whose spaces are written as "+",
// "MESSAGE size=N compressed=0|1 text=...", "CLOSED code=N", "DONE count=N")
// and takes commands on stdin, one per line:
//   send TEXT          send TEXT as a text message
//   ping TEXT          send a ping; its pong prints "PONG text=TEXT"
//   close CODE REASON  close with a close frame
//   drop               end the TCP connection without a close frame
//   stall              stop reading from the socket (writes to us then block)
//   resume             read again
//   expect N           print "DONE count=N" once N messages arrived in total
//
// Options: --rpc answers JSON-RPC requests ("echo" returns the params,
// "fail" an error with data, "notify" sends the params back as a
// notification first, "hang" never answers); --token=T refuses handshakes
// without "Authorization: Bearer T" with 401; --quiet reports no messages;
// --tls-cert=PEM --tls-key=PEM serves wss:// with that certificate.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');
const { FrameWatcher } = require('./frame_watcher');

const args = process.argv.slice(2);
const rpc = args.includes('--rpc');
const quiet = args.includes('--quiet');

function report(line) {
  process.stdout.write(line + '\n');
}

const optionValue = (name) => {
  const a = args.find((x) => x.startsWith('--' + name + '='));
  return a ? a.slice(name.length + 3) : null;
};
const certFile = optionValue('tls-cert');
const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(optionValue('tls-key')) })
  : http.createServer();
const wss = new WebSocketServer({
  noServer: true,
  perMessageDeflate: { threshold: 0 },
});

const token = optionValue('token');

server.on('upgrade', (req, socket, head) => {
  const auth = req.headers['authorization'] || '';
  if (token !== null && auth !== 'Bearer ' + token) {
    const body = 'token required';
    socket.end(
      'HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nX-Peer: refused\r\n' +
        'Content-Length: ' + body.length + '\r\nConnection: close\r\n\r\n' + body);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});

let current = null;
let total = 0;
let expected = -1;

function checkDone() {
  if (expected >= 0 && total >= expected) {
    report('DONE count=' + total);
    expected = -1;
  }
}

wss.on('connection', (ws, req) => {
  current = ws;
  const watcher = new FrameWatcher();
  // Ahead of ws's own listener, which may emit the message synchronously.
  ws._socket.prependListener('data', (chunk) => watcher.feed(chunk));
  const h = (name) => (req.headers[name] || '-').replace(/ /g, '+');
  report('CONNECTED auth=' + h('authorization') + ' x-test=' + h('x-test') +
         ' ua=' + h('user-agent') + ' extensions=' + h('sec-websocket-extensions') +
         ' path=' + req.url);
  ws.on('message', (data, isBinary) => {
    total++;
    const compressed = watcher.compressed.shift() ? 1 : 0;
    if (!quiet) {
      const text = data.length <= 4096 ? data.toString() : '';
      report('MESSAGE size=' + data.length + ' compressed=' + compressed +
             ' binary=' + (isBinary ? 1 : 0) + ' text=' + text);
    }
    checkDone();
    if (rpc) answer(ws, data.toString());
  });
  ws.on('pong', (data) => report('PONG text=' + data.toString()));
  ws.on('close', (code) => report('CLOSED code=' + code));
  ws.on('error', (err) => report('ERROR ' + err.message));
});

function answer(ws, text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch (e) {
    return;
  }
  if (msg.id === undefined || msg.method === undefined) return;
  const reply = (body) => ws.send(JSON.stringify(Object.assign({ jsonrpc: '2.0', id: msg.id }, body)));
  switch (msg.method) {
    case 'echo':
      reply({ result: msg.params === undefined ? null : msg.params });
      break;
    case 'fail':
      reply({ error: { code: -32000, message: 'boom', data: { kind: 'peer_refused' } } });
      break;
    case 'notify':
      ws.send(JSON.stringify({ jsonrpc: '2.0', method: 'peer/note', params: msg.params }));
      reply({ result: 'sent' });
      break;
    case 'hang':
      break;
    default:
      reply({ error: { code: -32601, message: 'unknown method' } });
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, ...rest] = line.split(' ');
  switch (cmd) {
    case 'send':
      if (current) current.send(rest.join(' '));
      break;
    case 'ping':
      if (current) current.ping(rest.join(' '));
      break;
    case 'close':
      if (current) current.close(Number(rest[0]), rest.slice(1).join(' '));
      break;
    case 'drop':
      if (current) current._socket.destroy();
      break;
    case 'stall':
      if (current) current._socket.pause();
      report('STALLED');
      break;
    case 'resume':
      if (current) current._socket.resume();
      break;
    case 'expect':
      expected = Number(rest[0]);
      checkDone();
      break;
  }
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => report('LISTENING port=' + server.address().port));
