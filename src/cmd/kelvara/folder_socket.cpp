/*
 * Keeps a served folder connected to the service and passes its requests to the runners.
 * ServeFolder dials in a loop and gives each open connection to HoldFolderSocket, which reads on
 * the calling thread while a writer task sends heartbeats. A second task reports runner exits over
 * separate requests for as long as ServeFolder runs. Both tasks borrow locals by reference, so
 * each is waited for before its function returns.
 */
#include "cmd/kelvara/folder_socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/task.h"
#include "base/wait_first.h"
#include "cmd/kelvara/runner_records.h"

namespace kelvara::cmd {

namespace {

// Statuses a gateway gives when the service behind it is away; the dial loop retries after these
// and gives up on other HTTP answers.
bool GatewayAnswer(int status) { return status == 502 || status == 503 || status == 504; }

void TellLost(const CommandOutput& out, const std::string& text) {
  out.Tell("connection_lost", {{"message", text}}, fmt::format("{}. Trying again\u2026\n", text), true);
}

// Heartbeats every interval; at the end of ctx a normal close. Ends when
// the reader has ended, or after a failed heartbeat (closing the socket,
// which ends the reader).
void WriteHeartbeats(const base::Context& ctx, platform::WebSocketConn& conn,
                     const base::DoneSignal& reader_done, const FolderSocketTiming& timing) {
  for (;;) {
    // The tick hangs on the background context, not on ctx, so index 2 below means only that the
    // interval has passed. The first heartbeat therefore goes out one interval after connecting,
    // not at once.
    auto [tick, stop_tick] = base::WithTimeout(base::Context::Background(), timing.heartbeat);
    const std::size_t which = base::WaitFirst({reader_done, ctx, tick});
    stop_tick();
    if (which == 0) return;
    if (which == 1) {
      // Bounds the goodbye, so a stalled peer cannot hold up the stop for longer than this write
      // timeout.
      conn.SetWriteTimeout(timing.close_write);
      (void)conn.WriteClose(1000, kFolderCloseReason);
      (void)conn.Close();
      return;
    }
    conn.SetWriteTimeout(timing.heartbeat_write);
    if (!conn.WriteMessage(platform::WebSocketMessageType::kText, kFolderHeartbeat)) {
      (void)conn.Close();
      return;
    }
  }
}

// One read that closes the socket when it takes longer than `limit`.
base::Result<platform::WebSocketMessage> ReadWithDeadline(platform::WebSocketConn& conn,
                                                          std::chrono::nanoseconds limit) {
  // Closing the socket from the timer is what unblocks the read below.
  auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::atomic<bool> expired{false};
  auto stop = base::OnDone(deadline, [&] {
    expired.store(true);
    (void)conn.Close();
  });
  auto msg = conn.ReadMessage();
  stop();  // waits for a closer already running, so it never outlives this call
  cancel();
  // The forced close surfaces as some read error; the flag replaces it with a plain timeout. A
  // message that arrived just before the close is still returned.
  if (!msg && expired.load()) return base::Unexpected(base::Error("read: i/o timeout"));
  return msg;
}

}  // namespace

base::Error HoldFolderSocket(const base::Context& ctx, platform::WebSocketConn& conn,
                             FolderRunners& runners, const FolderSocketTiming& timing) {
  base::DoneSignal reader_done;
  base::TaskGroup writer;
  // The writer also carries ctx to the reader: ReadWithDeadline does not watch ctx, and it is the
  // writer's Close that ends the read when ctx ends.
  writer.Go([&] { WriteHeartbeats(ctx, conn, reader_done, timing); });

  base::Error read_error("");
  for (;;) {
    auto msg = ReadWithDeadline(conn, timing.read_deadline);
    if (!msg) {
      read_error = msg.error();
      break;
    }
    auto request = base::Decode<FolderRequest>(msg->data, base::DecodeMode::kLenient);
    // Skipped messages still count as a sign of life, because the next read starts with a fresh
    // deadline. The service's heartbeats thus keep an idle connection open.
    if (!request || request->kind == "heartbeat") continue;
    runners.Handle(request->id, request->kind, request->runner, request->runner_admission_id);
  }
  (void)conn.Close();
  // Must fire before the wait, or the writer would sit out its interval before noticing.
  reader_done.Fire();
  writer.Wait();

  // After a stop the error is only the echo of our own close, and ServeFolder does not tell it.
  if (ctx.Done()) return read_error;
  // A close frame with a reason is quoted to the user. Code 1006 stands for a connection that
  // ended without a close frame, so it counts as lost.
  if (const auto* closed = base::As<platform::WebSocketCloseError>(read_error);
      closed != nullptr && !closed->text.empty() && closed->code != 1006) {
    return base::Error("kelvara closed the folder's connection: " + closed->text);
  }
  return base::Wrap(read_error, "the connection to kelvara was lost");
}

int ServeFolder(const base::Context& ctx, std::string_view device_id, std::string_view served_by,
                FolderRunners& runners, const CommandOutput& out, const device::Client& client,
                const EnsuredFolder& folder, const FolderSocketTiming& timing) {
  const std::string path = FolderConnectPath(device_id, folder.project_id, served_by == "app");

  auto [reporter_ctx, stop_reporter] = base::WithCancel(ctx);
  base::TaskGroup reporter;
  reporter.Go([&, reporter_ctx = reporter_ctx] {
    for (;;) {
      // A wake is offered before every dial, so exits recorded earlier are reported even while the
      // socket cannot be opened.
      auto wake = runners.ExitedRunner().Take(reporter_ctx);
      if (!wake || !*wake) return;
      ReportExits(reporter_ctx, device_id, folder.project_id, runners.Records(), out, client);
    }
  });

  int status = 0;
  bool connected_before = false;
  // True while the user has last heard of a failure: it silences further failures and makes the
  // next success worth telling.
  bool told = false;
  std::chrono::nanoseconds wait = timing.first_dial_wait;
  while (!ctx.Done()) {
    (void)runners.ExitedRunner().TryOffer(true);
    device::DialResult dialed = client.Dial(ctx, path);
    if (ctx.Done()) break;
    if (!dialed.conn) {
      // Status 0 means the dial got no HTTP answer at all.
      if (dialed.status_code == 0 || GatewayAnswer(dialed.status_code)) {
        const std::string text =
            dialed.status_code == 0
                ? (dialed.error ? dialed.error->Text() : std::string("kelvara could not be reached"))
                : fmt::format("kelvara is not answering for now (HTTP {})", dialed.status_code);
        if (!told) TellLost(out, text);
        (void)ctx.WaitFor(wait);
        told = true;
        // With the default timing the waits run 1, 2, 4, 8, 16 and then 30 seconds.
        wait = std::min(wait * 2, timing.max_dial_wait);
        continue;
      }
      // Any other answer, such as 404, is final: no redial follows.
      status = out.Failed(1, ServerFailure(dialed.status_code, dialed.body));
      break;
    }
    if (!connected_before) {
      out.Tell("connected", {},
               fmt::format("Connected. Chats in \u201c{}\u201d run in this folder. Ctrl-C stops the Runner.\n",
                           folder.project_name),
               false);
    } else if (told) {
      out.Tell("reconnected", {}, "Connected again.\n", false);
    }
    told = false;
    const base::Error lost = HoldFolderSocket(ctx, *dialed.conn, runners, timing);
    if (!ctx.Done()) {
      TellLost(out, lost.Text());
      told = true;
    }
    connected_before = true;
    // The redial after a lost connection comes at once; a wait follows only if that dial fails,
    // starting again from the shortest.
    wait = timing.first_dial_wait;
  }
  // After a refusal ctx is still live, so without this cancel the reporter would stay in Take and
  // the wait would not end.
  stop_reporter();
  reporter.Wait();
  return status;
}

}  // namespace kelvara::cmd
