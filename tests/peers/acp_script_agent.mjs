// A scripted ACP agent: writes raw lines from a script, for faults and vendor
// shapes no SDK would produce.
//
//   node acp_script_agent.mjs SCRIPT.jsonl [--log FILE]
//
// Each script line is one JSON step, run in order:
//   {"write": "text"}           writes the text exactly (no line feed added)
//   {"await": {"method": "m"}}  waits for a client message whose top-level
//                               keys equal the given ones ({"id": 3} too)
//   {"reply": {...}}            writes the object as one line, with "id" set
//                               to the id of the last awaited message unless
//                               it has one
//   {"exit": 3}                 exits at once with that code
//   {"sleep": 500}              waits that many milliseconds
// After the last step it reads until its input ends, then exits 0. With
// --log every line received is appended to FILE.
import { appendFileSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const args = process.argv.slice(2);
const steps = readFileSync(args[0], "utf8").split("\n").filter((l) => l.trim() !== "").map((l) => JSON.parse(l));
const logIndex = args.indexOf("--log");
const logFile = logIndex >= 0 ? args[logIndex + 1] : null;

const received = [];
let wake = null;
let ended = false;
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on("line", (line) => {
  if (logFile) appendFileSync(logFile, line + "\n");
  try {
    received.push(JSON.parse(line));
  } catch {
    received.push({ unparsed: line });
  }
  if (wake) wake();
});
rl.on("close", () => {
  ended = true;
  if (wake) wake();
});

function matches(msg, want) {
  return Object.entries(want).every(([k, v]) => JSON.stringify(msg[k]) === JSON.stringify(v));
}

async function next(want) {
  for (;;) {
    const i = received.findIndex((m) => matches(m, want));
    if (i >= 0) return received.splice(i, 1)[0];
    if (ended) {
      process.stderr.write(`input ended while waiting for ${JSON.stringify(want)}\n`);
      process.exit(2);
    }
    await new Promise((resolve) => (wake = resolve));
    wake = null;
  }
}

function write(text) {
  return new Promise((resolve) => (process.stdout.write(text) ? resolve() : process.stdout.once("drain", resolve)));
}

let lastID;
for (const step of steps) {
  if ("write" in step) await write(step.write);
  else if ("await" in step) lastID = (await next(step.await)).id;
  else if ("reply" in step) await write(JSON.stringify({ jsonrpc: "2.0", id: lastID, ...step.reply }) + "\n");
  else if ("exit" in step) process.exit(step.exit);
  else if ("sleep" in step) await new Promise((resolve) => setTimeout(resolve, step.sleep));
}
while (!ended) await new Promise((resolve) => (wake = resolve));
process.exit(0);
