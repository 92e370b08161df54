// A fixture ACP agent on the pinned SDK's agent API, over stdio. The SDK
// validates every request it is sent against its schema, so a malformed
// request from the runner is answered with its own -32602.
//
//   node acp_agent.mjs [--updates N] [--prompt-text TEXT] [--mode-key currentModeId|modeId]
//                      [--hold-prompt] [--stamp-updates N --interval-us U]
//
// --updates N        each session/prompt streams N agent_message_chunk updates
//                    before its response.
// --mode-key K       session/set_mode first reports the new mode itself in a
//                    current_mode_update under key K, then answers.
// --hold-prompt      session/prompt answers only once session/cancel arrives,
//                    with stopReason "cancelled".
// --stamp-updates N  session/prompt streams N chunks whose text is the
//                    monotonic clock (process.hrtime, nanoseconds) at the
//                    write, one every U microseconds.
import { writeSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const updates = Number(option("--updates", "1"));
const promptText = option("--prompt-text", "hello from the fixture agent");
const modeKey = option("--mode-key", "currentModeId");
const holdPrompt = args.includes("--hold-prompt");
const stampUpdates = Number(option("--stamp-updates", "0"));
const intervalUs = Number(option("--interval-us", "100"));
const cancelled = new Map();

// Written straight to the descriptor, so that the stamp is taken at the
// write and not before the SDK's own output queue; the SDK writes nothing
// else while the prompt runs.
async function stamped(sessionId) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < stampUpdates; i++) {
    const due = start + BigInt(i * intervalUs) * 1000n;
    while (process.hrtime.bigint() < due) await new Promise((r) => setImmediate(r));
    const update = { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "" } };
    const head = JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: { sessionId, update } });
    const [before, after] = head.split('"text":""');
    writeSync(1, `${before}"text":"${process.hrtime.bigint()}"${after}\n`);
  }
}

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
  .onRequest("session/set_mode", async ({ params, client }) => {
    await client.notify("session/update", {
      sessionId: params.sessionId,
      update: { sessionUpdate: "current_mode_update", [modeKey]: params.modeId },
    });
    return {};
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    if (stampUpdates > 0) {
      await stamped(params.sessionId);
      return { stopReason: "end_turn" };
    }
    if (holdPrompt) {
      await new Promise((resolve) => cancelled.set(params.sessionId, resolve));
      return { stopReason: "cancelled" };
    }
    for (let i = 0; i < updates; i++) {
      await client.notify("session/update", {
        sessionId: params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: promptText } },
      });
    }
    return { stopReason: "end_turn" };
  })
  .onNotification("session/cancel", ({ params }) => {
    cancelled.get(params.sessionId)?.();
  });

const connection = app.connect(
  acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)),
);
await connection.closed;
