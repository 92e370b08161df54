// A fixture ACP agent on the pinned SDK's agent API, over stdio. The SDK
// validates every request it is sent against its schema, so a malformed
// request from the runner is answered with its own -32602.
//
//   node acp_agent.mjs [--updates N] [--prompt-text TEXT] [--mode-key currentModeId|modeId]
//                      [--hold-prompt] [--stamp-updates N --interval-us U]
//                      [--load [--sessions ID,...] [--replay SPEC] [--replay-every MS]]
//                      [--hang-initialize] [--echo-mcp]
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
//
// A prompt whose first text block is "cue:" and a JSON list of steps runs
// the steps in order, as requests to the client, and reports their results
// as one agent_message_chunk whose text is the JSON list of
// {"ok": result} or {"error": {code, message, data}}:
//   {"read": PATH}                         fs/read_text_file
//   {"write": PATH, "content": TEXT}       fs/write_text_file
//   {"terminal": CMD, "wait": BOOL}        terminal/create, then (wait)
//                                          terminal/wait_for_exit and
//                                          terminal/output
//   {"toolCall": ID}                       a tool_call update (no result)
//   {"permission": ID}                     session/request_permission for
//                                          that tool call
//   {"parallel": [STEP, ...]}              the steps at once; the result is
//                                          [{index, ok} or {index, error}]
//                                          in the order they finished
//   {"readBench": PATH, "count": N}        N reads in a row; the result is
//                                          {count, seconds, p99_us}
// A cancelled permission outcome ends the prompt with "cancelled".
//
// --load             advertises loadSession; session/load of a saved session
//                    (--sessions, default "s-saved") replays SPEC before it
//                    answers, and an unknown id gets the SDK's own -32002.
//                    SPEC is a comma list of user:TEXT, agent:TEXT, thought:TEXT
//                    and tool:TITLE (default user:hi,agent:hel,agent:lo,user:bye),
//                    one update every --replay-every milliseconds (default 0).
// --hang-initialize  initialize never answers.
// --echo-mcp         session/new and session/load write their mcpServers as
//                    one JSON line to standard error.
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
const loadMode = args.includes("--load");
const savedSessions = option("--sessions", "s-saved").split(",");
const replaySpec = option("--replay", "user:hi,agent:hel,agent:lo,user:bye");
const replayEvery = Number(option("--replay-every", "0"));
const hangInitialize = args.includes("--hang-initialize");
const echoMcp = args.includes("--echo-mcp");

function replayUpdate(item, n) {
  const i = item.indexOf(":");
  const kind = item.slice(0, i);
  const text = item.slice(i + 1);
  const content = { type: "text", text };
  switch (kind) {
    case "user":
      return { sessionUpdate: "user_message_chunk", content };
    case "agent":
      return { sessionUpdate: "agent_message_chunk", content };
    case "thought":
      return { sessionUpdate: "agent_thought_chunk", content };
    case "tool":
      return { sessionUpdate: "tool_call", toolCallId: `replayed-${n}`, title: text, status: "completed" };
    default:
      throw new Error(`unknown replay item ${item}`);
  }
}

async function replay(sessionId, client) {
  let n = 0;
  for (const item of replaySpec.split(",").filter((x) => x !== "")) {
    if (replayEvery > 0) await new Promise((r) => setTimeout(r, replayEvery));
    await client.notify("session/update", { sessionId, update: replayUpdate(item, n++) });
  }
}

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

async function step(client, sessionId, st) {
  if ("read" in st) return client.request("fs/read_text_file", { sessionId, path: st.read });
  if ("write" in st) return client.request("fs/write_text_file", { sessionId, path: st.write, content: st.content });
  if ("terminal" in st) {
    const { terminalId } = await client.request("terminal/create", { sessionId, command: "/bin/sh", args: ["-c", st.terminal] });
    if (!st.wait) return { terminalId };
    const exit = await client.request("terminal/wait_for_exit", { sessionId, terminalId });
    const output = await client.request("terminal/output", { sessionId, terminalId });
    return { terminalId, exit, output: output.output };
  }
  if ("toolCall" in st) {
    await client.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "tool_call", toolCallId: st.toolCall, title: "Edit a.txt", kind: "edit", status: "pending" },
    });
    return null;
  }
  if ("permission" in st) {
    return client.request("session/request_permission", {
      sessionId,
      toolCall: { toolCallId: st.permission },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
  }
  if ("parallel" in st) {
    const done = [];
    await Promise.all(
      st.parallel.map((inner, index) =>
        step(client, sessionId, inner).then(
          (ok) => done.push({ index, ok }),
          (e) => done.push({ index, error: { code: e.code, message: e.message, data: e.data } }),
        ),
      ),
    );
    return done;
  }
  if ("readBench" in st) {
    const took = [];
    const start = process.hrtime.bigint();
    for (let i = 0; i < st.count; i++) {
      const t0 = process.hrtime.bigint();
      await client.request("fs/read_text_file", { sessionId, path: st.readBench });
      took.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    took.sort((a, b) => a - b);
    return { count: took.length, seconds, p99_us: took[Math.min(took.length - 1, Math.floor(0.99 * took.length))] };
  }
  throw new Error(`unknown cue step ${JSON.stringify(st)}`);
}

async function cued(client, sessionId, steps) {
  const results = [];
  let stopReason = "end_turn";
  for (const st of steps) {
    try {
      const ok = await step(client, sessionId, st);
      results.push({ ok });
      if (ok?.outcome?.outcome === "cancelled") stopReason = "cancelled";
    } catch (e) {
      results.push({ error: { code: e.code, message: e.message, data: e.data } });
    }
  }
  await client.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: JSON.stringify(results) } },
  });
  return { stopReason };
}

let sessions = 0;
const app = acp
  .agent({ name: "kelvara-fixture-agent" })
  .onRequest("initialize", async ({ params }) => {
    if (hangInitialize) await new Promise(() => {});
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: loadMode, mcpCapabilities: { http: true, sse: false } },
      agentInfo: { name: "fixture", title: "Fixture Agent", version: "1.0.0" },
      authMethods: [{ id: "login", name: "Log in", description: `client ${params.clientInfo?.name ?? ""}` }],
    };
  })
  .onRequest("session/load", async ({ params, client }) => {
    if (echoMcp) process.stderr.write(`${JSON.stringify(params.mcpServers)}\n`);
    if (!loadMode || !savedSessions.includes(params.sessionId)) {
      throw acp.RequestError.sessionNotFound(params.sessionId);
    }
    await replay(params.sessionId, client);
    return {};
  })
  .onRequest("session/new", ({ params }) => {
    if (echoMcp) process.stderr.write(`${JSON.stringify(params.mcpServers)}\n`);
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
    const first = params.prompt.find((b) => b.type === "text")?.text ?? "";
    if (first.startsWith("cue:")) return cued(client, params.sessionId, JSON.parse(first.slice(4)));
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
