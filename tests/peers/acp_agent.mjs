// A fixture ACP agent on the pinned SDK's agent API, over stdio. The SDK
// validates every request it is sent against its schema, so a malformed
// request from the runner is answered with its own -32602.
//
//   node acp_agent.mjs [--updates N] [--prompt-text TEXT] [--mode-key currentModeId|modeId]
//
// --updates N  each session/prompt streams N agent_message_chunk updates
//              before its response.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const updates = Number(option("--updates", "1"));
const promptText = option("--prompt-text", "hello from the fixture agent");

let sessions = 0;
const app = acp
  .agent({ name: "kelvara-fixture-agent" })
  .onRequest("initialize", ({ params }) => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, mcpCapabilities: { http: true, sse: false } },
    agentInfo: { name: "fixture", title: "Fixture Agent", version: "1.0.0" },
    authMethods: [{ id: "login", name: "Log in", description: `client ${params.clientInfo?.name ?? ""}` }],
  }))
  .onRequest("session/new", () => {
    sessions += 1;
    return {
      sessionId: `sess-${sessions}`,
      modes: {
        currentModeId: "ask",
        availableModes: [
          { id: "ask", name: "Ask" },
          { id: "code", name: "Code", description: "Writes code" },
        ],
      },
    };
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    for (let i = 0; i < updates; i++) {
      await client.notify("session/update", {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: promptText } },
      });
    }
    return { stopReason: "end_turn" };
  })
  .onNotification("session/cancel", () => {});

const connection = app.connect(
  acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)),
);
await connection.closed;
