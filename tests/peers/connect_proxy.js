// A tiny HTTP CONNECT proxy for the loopback tests. Every tunnel goes to
// 127.0.0.1 on the requested port, whatever host was named, so tests can
// dial a non-loopback name (loopback is never proxied) without leaving the
// machine. Prints "LISTENING port=N" and "CONNECT target=HOST:PORT auth=..." (spaces as "+")
// on stdout. With --refuse it answers 403.
'use strict';

const http = require('http');
const net = require('net');

const refuse = process.argv.includes('--refuse');

const server = http.createServer((req, res) => {
  res.writeHead(405);
  res.end();
});

server.on('connect', (req, client, head) => {
  process.stdout.write('CONNECT target=' + req.url + ' auth=' +
                       (req.headers['proxy-authorization'] || '-').replace(/ /g, '+') + '\n');
  if (refuse) {
    client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const port = Number(req.url.slice(req.url.lastIndexOf(':') + 1));
  const upstream = net.connect(port, '127.0.0.1', () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING port=' + server.address().port + '\n');
});
