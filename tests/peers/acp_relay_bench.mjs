// The pinned SDK's own client relaying the fixture agent's stamped updates
// to a callback, for the relay benchmark: runs one prompt on
//   node acp_agent.mjs --stamp-updates COUNT --interval-us US
// and prints the p50 and p99 of (callback time - stamp) in microseconds.
//
//   node acp_relay_bench.mjs COUNT US
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";
import * as acp from "@agentclientprotocol/sdk";

const [count, interval] = process.argv.slice(2);
const agentPath = fileURLToPath(new URL("./acp_agent.mjs", import.meta.url));
const agent = spawn(process.execPath, [agentPath, "--stamp-updates", count, "--interval-us", interval], {
  stdio: ["pipe", "pipe", "inherit"],
});
const latencies = [];
const app = acp.client({ name: "kelvara-relay-bench" }).onNotification("session/update", ({ params }) => {
  const now = process.hrtime.bigint();
  latencies.push(Number(now - BigInt(params.update.content.text)) / 1000);
});
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout)));
await connection.agent.request("initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
const session = await connection.agent.request("session/new", { cwd: "/", mcpServers: [] });
await connection.agent.request("session/prompt", {
  sessionId: session.sessionId,
  prompt: [{ type: "text", text: "go" }],
});
latencies.sort((a, b) => a - b);
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
process.stdout.write(`${latencies.length} ${at(0.5).toFixed(1)} ${at(0.99).toFixed(1)}\n`);
agent.kill();
process.exit(0);
