// The pinned SDK's own client reading a stream of session/update lines from
// standard input, for the protocol benchmark: prints the milliseconds from
// its first to its last notification handled, once `count` have arrived.
//
//   node acp_client_bench.mjs COUNT < updates.jsonl
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const want = Number(process.argv[2]);
let seen = 0;
let start = 0;
const app = acp.client({ name: "kelvara-bench" }).onNotification("session/update", () => {
  if (seen === 0) start = performance.now();
  seen += 1;
  if (seen === want) {
    process.stdout.write(`${(performance.now() - start).toFixed(3)}\n`);
    process.exit(0);
  }
});
const sink = new Writable({ write(_chunk, _enc, done) { done(); } });
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(sink), Readable.toWeb(process.stdin)));
await connection.closed;
process.stderr.write(`stream ended after ${seen} of ${want} notifications\n`);
process.exit(1);
