// A loopback engine for the runner's link tests, on 127.0.0.1.
//
// Accepts runner connections, answers (or withholds, or refuses) the
// runner/hello call, records every frame the runner sends and can send
// requests and notifications or end the link on cue.
//
// Reports on stdout, one JSON object a line:
//   {"event":"listening","port":N}
//   {"event":"connected","conn":K,"path":"/...","authorization":"..."}
//   {"event":"message","conn":K,"compressed":bool,"size":N,"msg":{...}}
//   {"event":"closed","conn":K,"code":N}
// Commands on stdin, one JSON object a line (all act on the latest
// connection):
//   {"cmd":"hello","mode":"answer","result":{...}}  how to treat later hellos:
//        "answer" with result (default: protocol 1.0, interval 1 s),
//        "error" with {"error":{code,message}}, "ignore" to never answer
//   {"cmd":"send","msg":{...}}            send any JSON value as one message
//   {"cmd":"request","id":X,"method":M,"params":P}
//   {"cmd":"notify","method":M,"params":P}
//   {"cmd":"reply","id":X,"result":R}     answer a runner call
//   {"cmd":"requests","count":N,"method":M,"params":P,"id_bytes":B}
//                                         N requests with string ids of B
//                                         random bytes each (large answers
//                                         that compression cannot shrink)
//   {"cmd":"pause"}                       stop reading from the runner
//   {"cmd":"drop"}                        end TCP without a close frame
//   {"cmd":"close","code":N,"reason":"..."}
//   {"cmd":"refuse","status":N}           refuse later handshakes (0: accept)
// Option --no-deflate: refuse per-message compression.
// The ws package is resolved from tests/peers.
'use strict';

const crypto = require('crypto');
const http = require('http');
const path = require('path');
const readline = require('readline');
const { WebSocketServer } = require(path.join(__dirname, '..', 'peers', 'node_modules', 'ws'));
const { FrameWatcher } = require(path.join(__dirname, '..', 'peers', 'frame_watcher'));

function report(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

let hello = { mode: 'answer', result: { protocol: { major: 1, minor: 0 }, heartbeat_interval_seconds: 1 } };
let refuseStatus = 0;
let current = null;
let conns = 0;

const server = http.createServer();
// --no-deflate refuses compression, so that large answers cost the runner
// no compressing.
const deflate = process.argv.includes('--no-deflate') ? false : { threshold: 0 };
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: deflate });

server.on('upgrade', (req, socket, head) => {
  if (refuseStatus) {
    socket.end('HTTP/1.1 ' + refuseStatus + ' Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    report({ event: 'refused', status: refuseStatus });
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});

function send(ws, obj) {
  if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify(obj));
}

wss.on('connection', (ws, req) => {
  const conn = ++conns;
  current = ws;
  const watcher = new FrameWatcher();
  ws._socket.prependListener('data', (chunk) => watcher.feed(chunk));
  report({ event: 'connected', conn, path: req.url, authorization: req.headers['authorization'] || '' });
  ws.on('message', (data) => {
    const compressed = watcher.compressed.shift() === true;
    let msg = null;
    try {
      msg = JSON.parse(data.toString());
    } catch (e) {
      msg = { unparsed: data.toString() };
    }
    report({ event: 'message', conn, compressed, size: data.length, msg });
    if (msg && msg.method === 'runner/hello' && msg.id !== undefined) {
      if (hello.mode === 'answer') send(ws, { jsonrpc: '2.0', id: msg.id, result: hello.result });
      else if (hello.mode === 'error') send(ws, { jsonrpc: '2.0', id: msg.id, error: hello.error });
    }
  });
  ws.on('close', (code) => report({ event: 'closed', conn, code }));
  ws.on('error', (err) => report({ event: 'error', conn, text: err.message }));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let c;
  try {
    c = JSON.parse(line);
  } catch (e) {
    report({ event: 'bad_command', line });
    return;
  }
  switch (c.cmd) {
    case 'hello':
      hello = c;
      break;
    case 'send':
      send(current, c.msg);
      break;
    case 'request':
      send(current, { jsonrpc: '2.0', id: c.id, method: c.method, params: c.params });
      break;
    case 'notify':
      send(current, { jsonrpc: '2.0', method: c.method, params: c.params });
      break;
    case 'reply':
      send(current, { jsonrpc: '2.0', id: c.id, result: c.result === undefined ? null : c.result });
      break;
    case 'requests':
      for (let i = 0; i < c.count; i++) {
        const pad = crypto.randomBytes(c.id_bytes || 0).toString('base64');
        const id = (i + '-' + pad).slice(0, Math.max(c.id_bytes || 0, String(i).length + 1));
        send(current, { jsonrpc: '2.0', id, method: c.method, params: c.params });
      }
      break;
    case 'pause':
      if (current) current._socket.pause();
      break;
    case 'drop':
      if (current) current._socket.destroy();
      break;
    case 'close':
      if (current) current.close(c.code || 1000, c.reason || '');
      break;
    case 'refuse':
      refuseStatus = c.status || 0;
      break;
    default:
      report({ event: 'bad_command', line });
      return;
  }
  report({ event: 'done', cmd: c.cmd });
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => report({ event: 'listening', port: server.address().port }));
