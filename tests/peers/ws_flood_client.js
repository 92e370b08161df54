// A WebSocket client that sends COUNT JSON-RPC notifications of SIZE bytes
// to URL as fast as ws allows, compressing those of 1024 bytes or more, as
// the runner does. Prints "START" once connected and "SENT" when every
// message was handed to the socket; the benchmark times the peer's receipt.
'use strict';

const WebSocket = require('ws');

const [url, countArg, sizeArg] = process.argv.slice(2);
const count = Number(countArg);
const size = Number(sizeArg);

const envelope = JSON.stringify({ jsonrpc: '2.0', method: 'm', params: '' }).length;
const message = JSON.stringify({ jsonrpc: '2.0', method: 'm', params: 'p'.repeat(size - envelope) });
const compress = message.length >= 1024;

const ws = new WebSocket(url, { perMessageDeflate: { threshold: 0 } });
ws.on('open', () => {
  process.stdout.write('START\n');
  let sent = 0;
  const pump = () => {
    while (sent < count) {
      sent++;
      ws.send(message, { compress });
      if (ws.bufferedAmount > 4 * 1024 * 1024) {
        setImmediate(pump);
        return;
      }
    }
    process.stdout.write('SENT\n');
  };
  pump();
});
ws.on('error', (err) => {
  process.stdout.write('ERROR ' + err.message + '\n');
  process.exit(1);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
