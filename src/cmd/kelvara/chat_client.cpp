/*
 * Turns the words of a kelvara command into requests to a chat's Runner and prints the answer. A
 * run first fetches the command catalogue, matches the leading words against its paths, and then
 * either prints a listing, schema or help text from it or posts the parsed arguments to the
 * matched tool. Both requests go through Do, which decodes the JSON, and Send, which turns
 * transport and status failures into refusals. The result has three endings: false for a normal
 * end, true when the tool refused, and an error when the command could not be carried out.
 */
#include "cmd/kelvara/chat_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/url.h"
#include "cmd/kelvara/command_arguments.h"
#include "cmd/kelvara/command_help.h"
#include "cmd/kelvara/command_output.h"
#include "device/enrollment.h"

namespace kelvara::cmd {
namespace {

// Counted in characters, not bytes, and including the ellipsis of a shortened text.
constexpr std::size_t kSummaryWidth = 64;

// Answer to a tool call; a non-empty error takes precedence over output. The output stays raw JSON
// so that a value other than a string can be printed exactly as it arrived.
struct RunAnswer {
  base::RawJSON output;
  std::string error;
  static constexpr auto JsonFields() {
    return base::JsonRecord("main.runAnswer", base::JsonField("output", &RunAnswer::output),
                            base::JsonField("error", &RunAnswer::error));
  }
};

struct ErrorAnswer {
  std::string error;
  static constexpr auto JsonFields() {
    return base::JsonRecord("main.errorAnswer", base::JsonField("error", &ErrorAnswer::error));
  }
};

base::Error Refuse(std::string message) { return MakeCommandRefusal(std::move(message)); }

bool IsHelpWord(std::string_view w) { return w == "--help" || w == "-h"; }

}  // namespace

// Stands for any failed decode of a 200 answer in Do, so JSON of the wrong shape is reported in
// the same words as a syntax error.
base::Error ChatRunner::NotJSON() {
  return Refuse("This chat's Runner answered with something other than JSON.");
}

base::Result<std::string> ChatRunner::Send(std::string_view method, std::string_view path,
                                           std::optional<std::string> body) const {
  platform::HTTPRequest request;
  request.method = std::string(method);
  request.url = address_ + std::string(path);
  // Parsed before sending so that a malformed address gets its own message instead of being
  // reported as a Runner that cannot be reached.
  if (auto parsed = base::ParseURL(request.url); !parsed) {
    return base::Unexpected(
        Refuse(fmt::format("This chat's commands address is not valid: {}", parsed.error().Text())));
  }
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.max_body_bytes = kMaxChatAnswer;
  const std::shared_ptr<platform::HTTPClient>& client =
      client_ != nullptr ? client_ : platform::DefaultHTTPClient();
  auto response = client->Do(base::Context::Background(), request);
  if (!response) {
    // Only the inner cause is shown, which keeps the request's URL out of the message.
    const base::Error inner = base::InnerOfURLError(response.error());
    // This error means the answer had begun and its body broke off, so the Runner was reached;
    // other failures get the second message.
    if (base::As<platform::HTTPBodyReadError>(response.error()) != nullptr) {
      return base::Unexpected(
          Refuse(fmt::format("This chat's Runner did not finish its answer: {}", inner.Text())));
    }
    return base::Unexpected(Refuse(
        fmt::format("The kelvara command could not reach this chat's Runner: {}", inner.Text())));
  }
  // Only 200 is success; another 2xx status ends as a refusal below.
  if (response->status_code == 200) return std::move(response->body);
  if (auto answer = base::Decode<ErrorAnswer>(response->body); answer && !answer->error.empty()) {
    return base::Unexpected(Refuse(answer->error));
  }
  return base::Unexpected(Refuse(fmt::format("This chat's Runner answered {}.", response->status)));
}

base::Result<bool> ChatRunner::Run(const Words& words, const Stdio& stdio) const {
  ChatCommands catalogue;
  // Fetched before any word is looked at, since even `help rules` prints text from the catalogue.
  // An unreachable Runner therefore fails every command here.
  KV_RETURN_IF_ERROR(Do("GET", "/commands", catalogue, std::nullopt));
  // Must precede the next check, which refuses everything else that starts with "help".
  if (words == Words{"help", "rules"}) {
    (void)WriteString(stdio.out, std::string(base::TrimSpace(catalogue.instructions)) + "\n");
    return false;
  }
  if (!words.empty() && words.front() == "help") {
    return base::Unexpected(Refuse(
        "Run `kelvara <noun> <verb> --help` for a command's arguments, or `kelvara help rules` "
        "for the rules."));
  }
  const std::vector<ChatCommand>& commands = catalogue.Commands();

  Words path_words;
  std::size_t at = 0;
  // Takes words while some command's path still begins with them. With "chat send hello --to
  // chat_2" it accepts chat and send, rejects hello, and leaves hello, --to and chat_2 as
  // arguments.
  for (; at < words.size() && !words[at].starts_with("-"); ++at) {
    path_words.push_back(words[at]);
    const bool matches = std::any_of(commands.begin(), commands.end(), [&](const ChatCommand& c) {
      return HasPrefix(c.Path(), path_words);
    });
    if (!matches) {
      // The rejected word is taken back, and the break skips ++at, so it becomes the first word of
      // rest.
      path_words.pop_back();
      break;
    }
  }
  const Words rest(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  auto command = std::find_if(commands.begin(), commands.end(),
                              [&](const ChatCommand& c) { return c.Path() == path_words; });

  if (command == commands.end()) {
    // The words name no complete command. Alone or with a single help word they ask for a listing;
    // otherwise rest.front() is the word that fits nothing and is named in the refusal.
    if (rest.empty() || (rest.size() == 1 && IsHelpWord(rest.front()))) {
      (void)WriteString(stdio.out, Listing(catalogue, path_words));
      return false;
    }
    if (!path_words.empty()) {
      const std::string joined = JoinWords(path_words);
      return base::Unexpected(Refuse(fmt::format(
          "kelvara {} has no {}. Its commands: {}. Run `kelvara {}` to list them.", joined,
          rest.front(), JoinWords(catalogue.NextWords(path_words), ", "), joined)));
    }
    return base::Unexpected(
        Refuse(fmt::format("kelvara has no {}. It works on: {}. Run `kelvara` to list them.",
                           rest.front(), JoinWords(catalogue.NextWords({}), ", "))));
  }

  // Looked for anywhere after the command and before help, so --schema wins when both are given.
  // Neither reaches the argument parser or the tool.
  if (std::find(rest.begin(), rest.end(), "--schema") != rest.end()) {
    KV_ASSIGN_OR_RETURN(std::string compact, base::Encode(*command));
    (void)WriteString(stdio.out, device::IndentJSON(compact, "  ") + "\n");
    return false;
  }
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return IsHelpWord(w); })) {
    (void)WriteString(stdio.out, Help(catalogue.instructions, *command));
    return false;
  }
  KV_ASSIGN_OR_RETURN(std::string arguments, CommandArguments(rest, stdio.in.get(), *command));
  RunAnswer answer;
  // The tool name is escaped into one path segment: "chat/list" becomes chat%2Flist. Arguments
  // were parsed beforehand, so a parse error posts nothing.
  KV_RETURN_IF_ERROR(
      Do("POST", "/commands/" + base::PathEscape(command->tool), answer, std::move(arguments)));
  if (!answer.error.empty()) {
    (void)WriteString(stdio.err, answer.error + "\n");
    return true;
  }
  // Tests the raw JSON text, not its value: an absent output is empty, while "" is two quote
  // characters and counts as a result.
  if (!answer.output.empty()) {
    WriteOutput(stdio.out.get(), answer.output);
    return false;
  }
  return base::Unexpected(
      Refuse(fmt::format("This chat's Runner returned no result for {}.", command->Usage())));
}

std::string Summary(std::string_view description, std::size_t width) {
  std::string_view line = base::TrimSpace(description);
  line = line.substr(0, line.find('\n'));
  // The period needs a space after it, so "Version 1.5 is out" stays whole. The + 1 keeps the
  // period itself.
  if (const std::size_t period = line.find(". "); period != std::string_view::npos) {
    line = line.substr(0, period + 1);
  }
  if (RuneCount(line) <= width) return std::string(line);
  // One character is reserved for the ellipsis, so width must be at least 1. Seventy z's at width
  // 64 give 63 of them and the ellipsis, as there is no space to cut at.
  std::string_view cut = FirstRunes(line, width - 1);
  if (const std::size_t space = cut.rfind(' '); space != std::string_view::npos && space > 0) {
    cut = cut.substr(0, space);
  }
  return std::string(cut) + "\u2026";
}

std::string Listing(const ChatCommands& catalogue, const std::vector<std::string>& path_words) {
  std::string out;
  if (!path_words.empty()) {
    std::vector<const ChatCommand*> below;
    std::size_t width = 0;
    for (const ChatCommand& c : catalogue.Commands()) {
      if (!HasPrefix(c.Path(), path_words)) continue;
      below.push_back(&c);
      width = std::max(width, RuneCount(c.Usage()));
    }
    // A second pass, because the column needs the longest usage first. "kelvara chat send <text>"
    // has 24 characters, so descriptions start after 26.
    for (const ChatCommand* c : below) {
      out += PadRight(c->Usage(), width + 2) + Summary(c->description, kSummaryWidth) + "\n";
    }
    out += "\nRun `kelvara " + JoinWords(path_words) +
           " <verb> --help` for a command's arguments.\n";
    return out;
  }
  if (catalogue.Commands().empty()) return "This chat has no kelvara commands.\n";
  const std::vector<std::string> nouns = catalogue.NextWords({});
  std::size_t width = 0;
  for (const std::string& noun : nouns) width = std::max(width, RuneCount(noun));
  for (const std::string& noun : nouns) {
    out += "kelvara " + PadRight(noun, width + 2) + JoinWords(catalogue.NextWords({noun}), ", ") +
           "\n";
  }
  out +=
      "\nRun `kelvara <noun>` for its commands, `kelvara <noun> <verb> --help` for one command's "
      "arguments, or `kelvara help rules` for how chats and work orders work.\n";
  return out;
}

void WriteOutput(logging::Writer* out, const base::RawJSON& output) {
  if (auto text = base::Decode<std::string>(output.text)) {
    std::string_view s = *text;
    // Checked before the line feeds are trimmed: "" prints nothing, whereas "\n" is trimmed to
    // nothing and still prints one line feed.
    if (s.empty()) return;
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    (void)WriteString(out, std::string(s) + "\n");
    return;
  }
  (void)WriteString(out, output.text + "\n");
}

base::Result<bool> RunChatCommand(const std::string& address,
                                  const std::shared_ptr<platform::HTTPClient>& client,
                                  const Words& words, const Stdio& stdio) {
  return ChatRunner(address, client).Run(words, stdio);
}

}  // namespace kelvara::cmd
