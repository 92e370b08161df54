// The pinned SDK's own client serving the fixture agent's file reads, for
// the capability benchmark: runs one prompt in which the agent reads PATH
// COUNT times in a row, and prints the agent's report: the number of
// reads, their seconds in all, and the p99 of one read in microseconds.
//
//   node acp_capability_bench.mjs COUNT PATH
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";
import * as acp from "@agentclientprotocol/sdk";

const [count, path] = process.argv.slice(2);
const agentPath = fileURLToPath(new URL("./acp_agent.mjs", import.meta.url));
const agent = spawn(process.execPath, [agentPath], { stdio: ["pipe", "pipe", "inherit"] });
let report = null;
const app = acp
  .client({ name: "kelvara-capability-bench" })
  .onRequest("fs/read_text_file", async ({ params }) => ({ content: await readFile(params.path, "utf8") }))
  .onNotification("session/update", ({ params }) => {
    if (params.update.sessionUpdate === "agent_message_chunk") report = JSON.parse(params.update.content.text);
  });
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout)));
await connection.agent.request("initialize", {
  protocolVersion: acp.PROTOCOL_VERSION,
  clientCapabilities: { fs: { readTextFile: true, writeTextFile: false } },
});
const session = await connection.agent.request("session/new", { cwd: "/", mcpServers: [] });
const cue = JSON.stringify([{ readBench: path, count: Number(count) }]);
await connection.agent.request("session/prompt", {
  sessionId: session.sessionId,
  prompt: [{ type: "text", text: `cue:${cue}` }],
});
const r = report?.[0]?.ok;
process.stdout.write(r ? `${r.count} ${r.seconds} ${r.p99_us}\n` : "0 0 0\n");
agent.kill();
process.exit(0);
