// A static file server for the installer's download tests.
//
// Serves the files below --root=DIR on 127.0.0.1 at a free port and prints
// "LISTENING port=N", then "GET <path> <status>" for every request it
// answered. A missing file answers 404 Not Found.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const rootArg = process.argv.slice(2).find((a) => a.startsWith('--root='));
const root = rootArg ? rootArg.slice('--root='.length) : process.cwd();

const server = http.createServer((req, res) => {
  const file = path.join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  fs.readFile(file, (err, data) => {
    const status = err ? 404 : 200;
    res.writeHead(status, { 'Content-Type': 'application/octet-stream' });
    res.end(err ? 'not found' : data);
    process.stdout.write(`GET ${req.url} ${status}\n`);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING port=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
