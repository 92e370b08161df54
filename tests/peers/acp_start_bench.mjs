// The pinned SDK's own client starting the fixture agent COUNT times, for
// the start benchmark: each start spawns `node acp_agent.mjs`, sends
// initialize and session/new, and is timed from the spawn to the answer of
// session/new; the agent is then ended before the next start. Prints the
// count, the median and the p99 in milliseconds.
//
//   node acp_start_bench.mjs COUNT
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";
import * as acp from "@agentclientprotocol/sdk";

const count = Number(process.argv[2]);
const agentPath = fileURLToPath(new URL("./acp_agent.mjs", import.meta.url));
const times = [];
for (let i = 0; i < count; i++) {
  const start = performance.now();
  const agent = spawn(process.execPath, [agentPath], { stdio: ["pipe", "pipe", "inherit"] });
  const app = acp.client({ name: "kelvara-start-bench" });
  const connection = app.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout)));
  await connection.agent.request("initialize", {
    protocolVersion: acp.PROTOCOL_VERSION,
    clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: true },
    clientInfo: { name: "kelvara", title: "kelvara", version: "dev" },
  });
  await connection.agent.request("session/new", { cwd: "/", mcpServers: [] });
  times.push(performance.now() - start);
  const exited = new Promise((resolve) => agent.once("exit", resolve));
  agent.kill("SIGTERM");
  await exited;
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
process.stdout.write(`${times.length} ${at(0.5).toFixed(3)} ${at(0.99).toFixed(3)}\n`);
process.exit(0);
