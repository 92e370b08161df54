// The link benchmark: a loopback engine that pipelines runner/clock
// requests to a runner and measures answers per second and the runner
// process's CPU per answer (from /proc).
//
//   node tests/peers/link_bench.js path/to/kelvara [--requests N] [--inflight N]
//        [--warmup N] [--rounds N] [--settle]
//
// It runs `kelvara runner serve` and a reference runner in Node (this file
// with --reference) against the same engine, alternating, `rounds` times
// each; then the engine against a responder that answers without parsing
// (--responder), which is the engine's own ceiling. With --settle it waits
// past the runner's idle-worker time after the last burst and prints the
// thread count again.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { WebSocket, WebSocketServer } = require(path.join(__dirname, 'node_modules', 'ws'));

const kHelloResult = { protocol: { major: 1, minor: 0 }, heartbeat_interval_seconds: 30 };

function flag(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i < 0) return fallback;
  return Number(process.argv[i + 1]);
}

// ---- the runners this engine can be pointed at ----------------------------

// Reads each frame, parses it, checks the params strictly and answers with
// the fields kelvara answers with.
function referenceRunner(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  ws.on('open', () => {
    ws.send(JSON.stringify({ jsonrpc: '2.0', id: 'hello-1', method: 'runner/hello', params: { runner_id: 'bench' } }));
  });
  ws.on('message', (data) => {
    const received = Date.now();
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch (e) {
      return;
    }
    if (msg.method !== 'runner/clock' || msg.id === undefined) return;
    const p = msg.params;
    if (p === null || typeof p !== 'object' || Array.isArray(p) || Object.keys(p).length !== 0) {
      ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id,
                               error: { code: -32602, message: 'runner client: invalid runner/clock params' } }));
      return;
    }
    ws.send(JSON.stringify({
      jsonrpc: '2.0',
      id: msg.id,
      result: { received_at_unix_ms: received, sent_at_unix_ms: Date.now(), send_samples_dropped: 0, send_failures: 0 },
    }));
  });
  ws.on('close', () => process.exit(0));
  ws.on('error', () => process.exit(1));
}

// Answers every request with fixed bytes around its id, never parsing.
function responder(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  const head = '{"jsonrpc":"2.0","id":';
  const tail = ',"result":{"received_at_unix_ms":0,"sent_at_unix_ms":0,"send_samples_dropped":0,"send_failures":0}}';
  ws.on('open', () => {
    ws.send('{"jsonrpc":"2.0","id":"hello-1","method":"runner/hello","params":{"runner_id":"bench"}}');
  });
  ws.on('message', (data) => {
    const s = data.toString();
    const at = s.indexOf('"id":');
    if (at < 0 || s.indexOf('runner/clock') < 0) return;
    const end = s.indexOf(',', at);
    ws.send(head + s.slice(at + 5, end) + tail);
  });
  ws.on('close', () => process.exit(0));
  ws.on('error', () => process.exit(1));
}

// ---- the engine ------------------------------------------------------------

const kTicks = Number(childProcess.execSync('getconf CLK_TCK').toString().trim()) || 100;

// User plus system CPU seconds of a process, all its threads.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / kTicks;
}

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const get = (key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { rssKiB: get('VmRSS'), threads: get('Threads') };
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class Engine {
  constructor() {
    this.server = http.createServer();
    this.wss = new WebSocketServer({ server: this.server, perMessageDeflate: false });
    this.waiting = null;
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
  }

  // The next runner that connects and says hello.
  nextRunner() {
    return new Promise((resolve) => {
      this.wss.once('connection', (ws) => {
        const link = { ws, onAnswer: null };
        ws.on('message', (data) => {
          const msg = JSON.parse(data.toString());
          if (msg.method === 'runner/hello' && msg.id !== undefined) {
            ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: kHelloResult }));
            resolve(link);
            return;
          }
          if (msg.method === undefined && msg.id !== undefined && link.onAnswer) link.onAnswer(msg);
        });
      });
    });
  }

  // Sends `count` runner/clock requests keeping `inflight` unanswered.
  static pipeline(link, count, inflight) {
    return new Promise((resolve, reject) => {
      let sent = 0;
      let answered = 0;
      const sendOne = () => {
        sent++;
        link.ws.send(`{"jsonrpc":"2.0","id":${sent},"method":"runner/clock","params":{}}`);
      };
      link.onAnswer = (msg) => {
        if (msg.error || !msg.result || msg.result.received_at_unix_ms === undefined) {
          reject(new Error('bad answer: ' + JSON.stringify(msg)));
          return;
        }
        answered++;
        if (sent < count) sendOne();
        if (answered === count) {
          link.onAnswer = null;
          resolve();
        }
      };
      for (let i = 0; i < Math.min(inflight, count); i++) sendOne();
    });
  }
}

async function measure(engine, name, spawnRunner, opts) {
  const linked = engine.nextRunner();
  const child = spawnRunner();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const link = await Promise.race([linked, exited.then((e) => {
    throw new Error(`${name} exited before its hello: ${JSON.stringify(e)}`);
  })]);
  await delay(500);
  const idle = status(child.pid);  // connected, before any request
  await Engine.pipeline(link, opts.warmup, opts.inflight);
  const cpu0 = cpuSeconds(child.pid);
  const t0 = process.hrtime.bigint();
  await Engine.pipeline(link, opts.requests, opts.inflight);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(child.pid) - cpu0;
  const after = status(child.pid);
  let settled = null;
  if (opts.settle) {
    await delay(32000);
    settled = status(child.pid);
  }
  link.ws.close(1000);
  const end = await exited;
  return {
    name,
    perSecond: opts.requests / seconds,
    cpuMicros: (cpu * 1e6) / opts.requests,
    idle,
    after,
    settled,
    exit: end,
  };
}

function line(r) {
  let s = `${r.name.padEnd(10)} ${r.perSecond.toFixed(0).padStart(7)} answers/s  ` +
          `${r.cpuMicros.toFixed(1).padStart(7)} us CPU/answer  ` +
          `connected idle ${(r.idle.rssKiB / 1024).toFixed(1)} MiB, ${r.idle.threads} threads; ` +
          `after the burst ${r.after.threads} threads`;
  if (r.settled) s += `, ${r.settled.threads} threads 32 s later`;
  return s;
}

async function main() {
  const kelvara = process.argv[2];
  if (!kelvara || !fs.existsSync(kelvara)) {
    console.error('usage: node tests/peers/link_bench.js path/to/kelvara [--requests N] [--inflight N] ' +
                  '[--warmup N] [--rounds N] [--settle]');
    process.exit(2);
  }
  const opts = {
    requests: flag('--requests', 20000),
    inflight: flag('--inflight', 64),
    warmup: flag('--warmup', 2000),
    settle: process.argv.includes('--settle'),
  };
  const rounds = flag('--rounds', 2);
  const engine = new Engine();
  const port = await engine.listen();
  const url = `ws://127.0.0.1:${port}/runner?environment_id=env-1&sandbox_generation_id=gen-1`;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-link-bench-'));
  const env = { PATH: process.env.PATH, HOME: home };
  const spawnKelvara = () => childProcess.spawn(
      kelvara, ['runner', 'serve', '--engine-url', url, '--runner-id', 'bench'],
      { env, stdio: ['ignore', 'ignore', 'ignore'] });
  const spawnNode = (mode) => () => childProcess.spawn(process.execPath, [__filename, mode, url],
                                                       { env, stdio: ['ignore', 'inherit', 'inherit'] });

  console.log(`${opts.requests} runner/clock requests, ${opts.inflight} in flight, after ${opts.warmup} ` +
              `to warm up; ${rounds} rounds`);
  const results = { kelvara: [], node: [] };
  try {
    for (let i = 0; i < rounds; i++) {
      const last = i === rounds - 1;
      const k = await measure(engine, 'kelvara', spawnKelvara, { ...opts, settle: opts.settle && last });
      console.log(line(k));
      if (k.exit.code !== 0) console.log(`kelvara exited with ${JSON.stringify(k.exit)}`);
      results.kelvara.push(k);
      const n = await measure(engine, 'node ws', spawnNode('--reference'), { ...opts, settle: false });
      console.log(line(n));
      results.node.push(n);
    }
    const ceiling = await measure(engine, 'ceiling', spawnNode('--responder'), { ...opts, settle: false });
    console.log(line(ceiling));

    // The better of the rounds for each: noise only ever slows a run.
    const best = (list, key, cmp) => list.map((r) => r[key]).reduce((a, b) => (cmp(a, b) ? a : b));
    const kRate = best(results.kelvara, 'perSecond', (a, b) => a > b);
    const nRate = best(results.node, 'perSecond', (a, b) => a > b);
    const kCpu = best(results.kelvara, 'cpuMicros', (a, b) => a < b);
    const nCpu = best(results.node, 'cpuMicros', (a, b) => a < b);
    console.log(`throughput: kelvara/node ${(kRate / nRate).toFixed(2)}x, kelvara/ceiling ` +
                `${(kRate / ceiling.perSecond).toFixed(2)}x`);
    console.log(`CPU per answer: kelvara/node ${(kCpu / nCpu).toFixed(2)}x`);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
    engine.server.close();
    engine.wss.close();
  }
}

if (process.argv[2] === '--reference') {
  referenceRunner(process.argv[3]);
} else if (process.argv[2] === '--responder') {
  responder(process.argv[3]);
} else {
  main().then(() => process.exit(0), (e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  });
}
