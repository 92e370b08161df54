// A stand-in for the Brellmor evaluation service on 127.0.0.1, for the
// loopback tests of the evaluation tool.
//
// Prints "LISTENING port=N". Answers are scripted on standard input, one
// JSON object a line, each queued for the next request and acknowledged
// with "QUEUED n" (n answers waiting):
//   {"status":200,"headers":{"Retry-After":"2"},"body":"..."}
//   {"status":200,"body":"...","pad_to":N}  the body with spaces up to N bytes
//   {"hang":true}                           never answers
// {"report":true} instead prints "REPORTED n", the number of requests so
// far; every REQUEST line of those comes before it.
// A request with no answer queued gets 500. Every request is reported as
// "REQUEST " followed by {"method","url","authorization","content_type",
// "body"} on one line.
'use strict';

const http = require('http');
const readline = require('readline');

const queue = [];
const hanging = [];
let requests = 0;

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const report = {
      method: req.method,
      url: req.url,
      authorization: req.headers.authorization || '',
      content_type: req.headers['content-type'] || '',
      body: Buffer.concat(chunks).toString('utf8'),
    };
    requests++;
    process.stdout.write('REQUEST ' + JSON.stringify(report) + '\n');
    const answer = queue.shift() || { status: 500, body: 'nothing queued' };
    if (answer.hang) {
      hanging.push(res);
      return;
    }
    let body = Buffer.from(answer.body || '');
    if (answer.pad_to > body.length) body = Buffer.concat([body, Buffer.alloc(answer.pad_to - body.length, ' ')]);
    res.writeHead(answer.status, Object.assign({ 'Content-Length': body.length }, answer.headers || {}));
    res.end(body);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING port=' + server.address().port + '\n');
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === '') return;
  const command = JSON.parse(line);
  if (command.report) {
    process.stdout.write('REPORTED ' + requests + '\n');
    return;
  }
  queue.push(command);
  process.stdout.write('QUEUED ' + queue.length + '\n');
});
process.stdin.on('end', () => process.exit(0));
