// A fixture ACP agent with the steering extension ("_session/steering"), on
// the pinned SDK's agent API, over stdio.
//
//   node acp_steering_agent.mjs [--answer ANSWER] [--log FILE] [--release FILE]
//
// session/prompt streams one agent_message_chunk "working" and then holds
// the prompt until session/cancel (stopReason "cancelled") or until an
// injected steering message ends it: the steered text comes back as one
// more chunk and the prompt ends with "end_turn".
//
// --answer ANSWER   how _session/steering is answered:
//   injected          {"outcome":"injected"} (the default)
//   startedNewTurn    {"outcome":"startedNewTurn"}; the prompt stays held
//   noRunningTurn     {"outcome":"promptRequired","reason":"noRunningTurn"}
//   failed            {"outcome":"failed","reason":"busy"}
//   silent            never answered; the prompt stays held
//   silent-end        never answered; the prompt ends at once ("end_turn")
// --log FILE        each steering request's params are appended as one JSON
//                   line, when the request arrives.
// --release FILE    an answer is held back until FILE exists.
import { appendFileSync, existsSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const answer = option("--answer", "injected");
const logFile = option("--log", "");
const releaseFile = option("--release", "");

const prompts = new Map(); // session id → function ending the held prompt

async function released() {
  while (releaseFile !== "" && !existsSync(releaseFile)) await new Promise((r) => setTimeout(r, 10));
}

function chunk(client, sessionId, text) {
  return client.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

let sessions = 0;
const app = acp
  .agent({ name: "kelvara-steering-fixture" })
  .onRequest("initialize", async () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false },
    agentInfo: { name: "steering-fixture", title: "Steering Fixture Agent", version: "1.0.0" },
  }))
  .onRequest("session/new", () => {
    sessions += 1;
    return { sessionId: `sess-${sessions}` };
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    await chunk(client, params.sessionId, "working");
    const stopReason = await new Promise((resolve) => prompts.set(params.sessionId, resolve));
    prompts.delete(params.sessionId);
    return { stopReason };
  })
  .onRequest("_session/steering", { parse: (p) => p }, async ({ params, client }) => {
    if (logFile !== "") appendFileSync(logFile, `${JSON.stringify(params)}\n`);
    const end = prompts.get(params.sessionId) ?? (() => {});
    if (answer === "silent") return new Promise(() => {});
    if (answer === "silent-end") {
      end("end_turn");
      return new Promise(() => {});
    }
    await released();
    switch (answer) {
      case "injected": {
        const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("");
        setImmediate(async () => {
          await chunk(client, params.sessionId, ` steered: ${text}`);
          end("end_turn");
        });
        return { outcome: "injected" };
      }
      case "startedNewTurn":
        return { outcome: "startedNewTurn" };
      case "noRunningTurn":
        return { outcome: "promptRequired", reason: "noRunningTurn" };
      default:
        return { outcome: "failed", reason: "busy" };
    }
  })
  .onNotification("session/cancel", ({ params }) => {
    prompts.get(params.sessionId)?.("cancelled");
  });

const connection = app.connect(
  acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)),
);
await connection.closed;
