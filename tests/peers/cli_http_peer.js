// A scripted HTTP server for the command-line tests: the device API, the
// release server and a chat's command routes on 127.0.0.1.
//
// stdin:  ROUTE {"method","path","status","body"|"body_base64","headers","cut",
//         "replace"} (answers ROUTED). Routes of one method and path are used
//         in order; the last one stays for every later request; "replace"
//         drops the routes held before.
// stdout: LISTENING port=N, then REQUEST {"method","url","headers","body"}
//         for every request, before it is answered.
'use strict';
const http = require('http');
const readline = require('readline');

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

readline.createInterface({input: process.stdin}).on('line', (line) => {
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
