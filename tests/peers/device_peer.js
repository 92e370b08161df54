// A stand-in for the service's device API on 127.0.0.1, for the loopback
// tests of the signed device client.
//
// Every request and WebSocket opening has its Authorization header checked
// independently of the client: the proof is rebuilt from the request line
// as received and the signature verified with the device's public key
// (Node's crypto, i.e. OpenSSL).
//
// Options: --public-key=<unpadded base64url of the 32-byte ed25519 key>
//          --device=<device id>
// Prints "LISTENING port=N", then "UPGRADE path=P" for each opening.
//
// HTTP routes:
//   /big/N          200 with N bytes of "a"
//   /refuse/N       status N with {"message":"go away"}
//   /cut            announces 100 bytes, sends 5, drops the connection
//   anything else   200 with a JSON report of what arrived (below)
// WebSocket paths:
//   /ws/refuse      403 with {"message":"not this folder"}
//   /ws/bigrefuse   403 with 100000 bytes of "r"
//   /ws/hang        never answers
//   anything else   accepted when the proof holds (else 401); the first
//                   message is the report, then every message is echoed.
// A report: {"verified","reason","method","url","content_type",
// "authorization","body","extensions","header_names"}.
'use strict';

const crypto = require('crypto');
const http = require('http');
const { WebSocketServer } = require('ws');

const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const eq = a.indexOf('=');
    return [a.slice(2, eq), a.slice(eq + 1)];
  })
);
const publicKey = crypto.createPublicKey({
  key: { kty: 'OKP', crv: 'Ed25519', x: args['public-key'] },
  format: 'jwk',
});
const deviceId = args.device;

function verify(method, url, headers, body) {
  const auth = headers.authorization || '';
  const prefix = 'KelvaraDevice ';
  if (!auth.startsWith(prefix)) return 'no KelvaraDevice authorization';
  const parts = auth.slice(prefix.length).split('.');
  if (parts.length < 4) return 'authorization has too few parts';
  const sig = parts.pop();
  const nonce = parts.pop();
  const time = parts.pop();
  const id = parts.join('.');
  if (id !== deviceId) return 'wrong device id ' + id;
  if (!/^[0-9]+$/.test(time)) return 'bad time ' + time;
  if (!/^[A-Za-z0-9_-]{22}$/.test(nonce)) return 'bad nonce ' + nonce;
  if (!/^[A-Za-z0-9_-]{86}$/.test(sig)) return 'bad signature text';
  const proof = [
    'kelvara-device-request-v1',
    id,
    method,
    url,
    time,
    nonce,
    crypto.createHash('sha256').update(body).digest('hex'),
  ].join('\n');
  const ok = crypto.verify(null, Buffer.from(proof), publicKey, Buffer.from(sig, 'base64url'));
  return ok ? '' : 'signature does not match the proof';
}

function report(req, body) {
  const reason = verify(req.method, req.url, req.headers, body);
  return {
    verified: reason === '',
    reason,
    method: req.method,
    url: req.url,
    content_type: req.headers['content-type'] || '',
    authorization: req.headers.authorization || '',
    body: body.toString('utf8'),
    extensions: req.headers['sec-websocket-extensions'] || '',
    header_names: Object.keys(req.headers).sort(),
  };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    let m;
    if ((m = /^\/big\/(\d+)$/.exec(req.url))) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(Buffer.alloc(Number(m[1]), 'a'));
    } else if ((m = /^\/refuse\/(\d+)$/.exec(req.url))) {
      res.writeHead(Number(m[1]), { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ message: 'go away' }));
    } else if (req.url === '/cut') {
      res.socket.write('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort');
      res.socket.destroy();
    } else {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(report(req, body)));
    }
  });
});

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: true });
server.on('upgrade', (req, socket, head) => {
  process.stdout.write('UPGRADE path=' + req.url + '\n');
  const refuse = (status, text, body) => {
    socket.end(
      `HTTP/1.1 ${status} ${text}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n` +
        body
    );
  };
  if (req.url === '/ws/hang') return;
  if (req.url === '/ws/refuse') return refuse(403, 'Forbidden', JSON.stringify({ message: 'not this folder' }));
  if (req.url === '/ws/bigrefuse') return refuse(403, 'Forbidden', 'r'.repeat(100000));
  const r = report(req, Buffer.alloc(0));
  if (!r.verified) return refuse(401, 'Unauthorized', JSON.stringify({ message: r.reason }));
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.send(JSON.stringify(r));
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('LISTENING port=' + server.address().port + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
