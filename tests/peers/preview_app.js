// A web app for the preview forwarder's loopback tests.
//
// Listens on --host (default 127.0.0.1) at a free port and prints
// "LISTENING port=N", then "CONNECTION" for every connection it accepts.
// Paths: /echo answers the request as the app saw it (JSON of method, url,
// headers and the number of the connection it came on); /redirect?to=URL
// answers 302 with that Location; /body answers the length of the request
// body; /close answers, then ends the connection although it allowed
// another request; /drop-next answers, then ends the connection when the
// next request comes on it, unanswered ("DROPPED <url>"); /hang never answers and prints "CLOSED /hang" when its
// connection ends. WebSocket upgrades on any
// path echo every message back. With --accept-close it accepts connections
// and closes them at once.
'use strict';

const http = require('http');
const net = require('net');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const hostArg = args.find((a) => a.startsWith('--host='));
const host = hostArg ? hostArg.slice('--host='.length) : '127.0.0.1';

function report(line) {
  process.stdout.write(line + '\n');
}

let server;
let connections = 0;
if (args.includes('--accept-close')) {
  server = net.createServer((socket) => {
    report('CONNECTION');
    socket.destroy();
  });
} else {
  server = http.createServer((req, res) => {
    if (req.socket.dropNext) {
      report('DROPPED ' + req.url);
      req.socket.destroy();
      return;
    }
    report('REQUEST ' + req.url);
    const url = new URL(req.url, 'http://app');
    if (url.pathname === '/redirect') {
      res.writeHead(302, { Location: url.searchParams.get('to') });
      res.end();
      return;
    }
    if (url.pathname === '/close') {
      res.on('finish', () => req.socket.destroy());
      res.end('closing');
      return;
    }
    if (url.pathname === '/drop-next') {
      req.socket.dropNext = true;
      res.end('dropping');
      return;
    }
    if (url.pathname === '/hang') {
      req.socket.on('close', () => report('CLOSED /hang'));
      return;
    }
    if (url.pathname === '/body') {
      let size = 0;
      req.on('data', (chunk) => (size += chunk.length));
      req.on('end', () => res.end(String(size)));
      return;
    }
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, connection: req.socket.number }));
  });
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
  server.on('connection', (socket) => {
    socket.number = ++connections;
    report('CONNECTION');
  });
}
server.listen(0, host, () => report('LISTENING port=' + server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
