// The in-chat command client: an agent's shell runs "kelvara <noun> <verb>
// ..." and the client reaches the chat's commands on the runner's loopback
// bridge (KELVARA_TOOLS_URL).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cmd/kelvara/chat_commands.h"
#include "cmd/kelvara/services.h"
#include "cmd/kelvara/stdio.h"
#include "platform/http_client.h"

namespace kelvara::cmd {

// At most this much of a runner's answer is read.
inline constexpr std::size_t kMaxChatAnswer = std::size_t{64} << 20;

class ChatRunner {
 public:
  // `address` has no trailing "/".
  ChatRunner(std::string address, std::shared_ptr<platform::HTTPClient> client)
      : address_(std::move(address)), client_(std::move(client)) {}

  // Runs the words: true when the chat's tool refused (its reason is on
  // standard error); an error (a CommandRefusal) when nothing ran.
  base::Result<bool> Run(const Words& words, const Stdio& stdio) const;

  // One request to address + path. The answer of a 200 is decoded into
  // `dest`; every failure is a CommandRefusal.
  template <typename T>
  base::Status Do(std::string_view method, std::string_view path, T& dest,
                  std::optional<std::string> body) const {
    KV_ASSIGN_OR_RETURN(std::string answer, Send(method, path, std::move(body)));
    auto decoded = base::Decode<T>(answer);
    if (!decoded) return base::Unexpected(NotJSON());
    dest = std::move(*decoded);
    return base::Ok();
  }

 private:
  // The body of a 200 answer, or the refusal.
  base::Result<std::string> Send(std::string_view method, std::string_view path,
                                 std::optional<std::string> body) const;
  static base::Error NotJSON();

  std::string address_;
  std::shared_ptr<platform::HTTPClient> client_;
};

// The listing of the commands below `path_words` (the nouns when empty).
std::string Listing(const ChatCommands& catalogue, const std::vector<std::string>& path_words);

// The first sentence of the description's first line, cut to `width`
// characters at a space with "\u2026".
std::string Summary(std::string_view description, std::size_t width);

// A JSON string result unquoted on its own line (nothing when empty); any
// other value as it arrived, with a line feed.
void WriteOutput(logging::Writer* out, const base::RawJSON& output);

// The client's entry for the dispatcher.
base::Result<bool> RunChatCommand(const std::string& address,
                                  const std::shared_ptr<platform::HTTPClient>& client,
                                  const Words& words, const Stdio& stdio);

}  // namespace kelvara::cmd
