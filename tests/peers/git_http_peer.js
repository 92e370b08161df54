// Serves a bare git repository over git's dumb HTTP protocol on 127.0.0.1
// for the loopback tests. The first request is answered with 500, so a
// client's retry can be seen. Prints "LISTENING port=N" and, for each
// request, "REQUEST status=S path=P" on stdout.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const root = path.resolve(process.argv[2]);
let failed = false;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const report = (status) => process.stdout.write('REQUEST status=' + status + ' path=' + url.pathname + '\n');
  if (!failed) {
    failed = true;
    report(500);
    res.writeHead(500, {'Content-Type': 'text/plain'});
    res.end('failing once\n');
    return;
  }
  const file = path.join(root, path.normalize(decodeURIComponent(url.pathname)));
  if (!file.startsWith(root + path.sep)) {
    report(403);
    res.writeHead(403);
    res.end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      report(404);
      res.writeHead(404);
      res.end();
      return;
    }
    report(200);
    res.writeHead(200, {'Content-Type': 'application/octet-stream', 'Content-Length': data.length});
    res.end(data);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING port=' + server.address().port + '\n');
});
