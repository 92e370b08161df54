// A scripted HTTP server for the command-line tests: the device API, the
// release server and a chat's command routes on 127.0.0.1.
//
// stdin:  ROUTE {"method","path","status","body"|"body_base64","headers","cut",
//         "replace"} (answers ROUTED). Routes of one method and path are used
//         in order; the last one stays for every later request; "replace"
//         drops the routes held before.
// stdout: LISTENING port=N, then REQUEST {"method","url","headers","body"}
//         for every request, before it is answered.
// WebSocket openings take the routes of method "WS": a status other than
// 101 refuses the opening with it and the body, "cut" drops it unanswered;
// without a route the opening is accepted. Accepted sockets:
// stdout: UPGRADE {"url"}, WSMSG <message as a JSON string>, WSCLOSED
//         {"code","reason"} (what the client sent or 1006).
// stdin:  WSSEND <text> (WSSENT), WSCLOSE <code> <reason> (WSCLOSING),
//         WSDROP (ends them without a close frame; WSDROPPED).
'use strict';
const http = require('http');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const routes = new Map();

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    process.stdout.write('REQUEST ' + JSON.stringify({
      method: req.method, url: req.url, headers: req.headers, body,
    }) + '\n');
    const queue = routes.get(req.method + ' ' + req.url);
    if (!queue || queue.length === 0) {
      res.writeHead(404, {'Content-Type': 'text/plain'});
      res.end('no route\n');
      return;
    }
    const route = queue.length > 1 ? queue.shift() : queue[0];
    const data = route.body_base64 !== undefined ?
      Buffer.from(route.body_base64, 'base64') : Buffer.from(route.body || '', 'utf8');
    const headers = Object.assign({'Content-Type': 'application/json'}, route.headers || {});
    if (route.cut) {
      headers['Content-Length'] = String(data.length + 100);
      res.writeHead(route.status || 200, headers);
      res.write(data, () => res.socket.destroy());
      return;
    }
    headers['Content-Length'] = String(data.length);
    res.writeHead(route.status || 200, headers);
    res.end(data);
  });
});

const wss = new WebSocketServer({ noServer: true });
const sockets = new Set();

server.on('upgrade', (req, socket, head) => {
  const queue = routes.get('WS ' + req.url);
  const route = queue && queue.length > 0 ? (queue.length > 1 ? queue.shift() : queue[0]) : null;
  if (route && route.cut) {
    socket.destroy();
    return;
  }
  if (route && route.status && route.status !== 101) {
    const body = Buffer.from(route.body || '', 'utf8');
    socket.end('HTTP/1.1 ' + route.status + ' Refused\r\nContent-Type: application/json\r\n' +
               'Content-Length: ' + body.length + '\r\nConnection: close\r\n\r\n' + body.toString());
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    sockets.add(ws);
    process.stdout.write('UPGRADE ' + JSON.stringify({ url: req.url }) + '\n');
    ws.on('message', (data) => process.stdout.write('WSMSG ' + JSON.stringify(data.toString()) + '\n'));
    ws.on('close', (code, reason) => {
      sockets.delete(ws);
      process.stdout.write('WSCLOSED ' + JSON.stringify({ code, reason: reason.toString() }) + '\n');
    });
  });
});

function control(line) {
  if (line.startsWith('WSSEND ')) {
    for (const ws of sockets) ws.send(line.slice(7));
    process.stdout.write('WSSENT\n');
  } else if (line.startsWith('WSCLOSE ')) {
    const rest = line.slice(8);
    const space = rest.indexOf(' ');
    for (const ws of sockets) ws.close(Number(rest.slice(0, space)), rest.slice(space + 1));
    process.stdout.write('WSCLOSING\n');
  } else if (line === 'WSDROP') {
    for (const ws of sockets) ws.terminate();
    process.stdout.write('WSDROPPED\n');
  }
}

readline.createInterface({input: process.stdin}).on('line', (line) => {
  if (line.startsWith('WS')) return control(line);
  if (!line.startsWith('ROUTE ')) return;
  const route = JSON.parse(line.slice(6));
  const key = (route.method || 'GET') + ' ' + route.path;
  if (!routes.has(key) || route.replace) routes.set(key, []);
  routes.get(key).push(route);
  process.stdout.write('ROUTED\n');
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING port=' + server.address().port + '\n');
});
