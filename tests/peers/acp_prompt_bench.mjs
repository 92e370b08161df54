// The pinned SDK's own client prompting the fixture agent, for the turn
// benchmark: starts `node acp_agent.mjs`, opens one session, runs COUNT
// prompts of one chunk each and prints the median and the 99th percentile
// of a turn (request to response, its chunk handled) in milliseconds.
//
//   node acp_prompt_bench.mjs COUNT
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const count = Number(process.argv[2] ?? "1000");
const agent = spawn(process.execPath, [new URL("./acp_agent.mjs", import.meta.url).pathname], {
  stdio: ["pipe", "pipe", "inherit"],
});
let chunks = 0;
const app = acp.client({ name: "kelvara-bench" }).onNotification("session/update", () => {
  chunks += 1;
});
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout)));
const peer = connection.agent;
await peer.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
const { sessionId } = await peer.request("session/new", { cwd: process.cwd(), mcpServers: [] });
const turns = [];
for (let i = 0; i < count; i++) {
  const before = chunks;
  const start = performance.now();
  await peer.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "hi" }] });
  if (chunks !== before + 1) {
    process.stderr.write(`turn ${i}: ${chunks - before} chunks\n`);
    process.exit(1);
  }
  turns.push(performance.now() - start);
}
turns.sort((a, b) => a - b);
const at = (q) => turns[Math.min(turns.length - 1, Math.floor(q * turns.length))];
process.stdout.write(`${at(0.5).toFixed(4)} ${at(0.99).toFixed(4)}\n`);
agent.kill();
process.exit(0);
