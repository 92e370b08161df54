/*
 * Pins the exact output of HistoryFormatter for a message alone and for one with earlier turns.
 * The first test compares encoded JSON, so escapes and omitted fields count as well; the second
 * decodes the text block and compares the prompt itself.
 */
#include "providers/acp/history_formatter.h"
#include "providers/acp/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvara::acp {
namespace {

using ::testing::ElementsAre;

// A failure becomes a single entry that starts with "error: ", so a mismatch shows the cause and
// no absent value is dereferenced.
std::vector<std::string> Texts(const base::Result<std::vector<base::RawJSON>>& blocks) {
  std::vector<std::string> out;
  if (!blocks) return {"error: " + blocks.error().Text()};
  for (const auto& b : *blocks) out.push_back(b.text);
  return out;
}

// The second file has no MIME type, which lets the expected link show that the field is then left
// out.
const std::vector<File> kTwoFiles = {{"a.png", "/att/a.png", "image/png"}, {"notes", "/att/n.txt", ""}};

TEST(HistoryFormatter, NewMessageBlocks) {
  HistoryFormatter f;
  EXPECT_THAT(Texts(f.FormatNewMessage("hi <b>", {})), ElementsAre(R"({"type":"text","text":"hi \u003cb\u003e"})"));
  EXPECT_THAT(Texts(f.FormatNewMessage("", {})), ElementsAre(R"({"type":"text","text":""})"));
  // Files only: the notice, then one link per file with a path; blank paths are skipped.
  std::vector<File> files = kTwoFiles;
  // A path of blanks yields no link, and the expected notice does not mention the file either.
  files.push_back({"skipped", "  ", "text/plain"});
  EXPECT_THAT(Texts(f.FormatNewMessage(" \n", files)),
              ElementsAre(R"({"type":"text","text":"The user attached a.png and notes with no message."})",
                          R"({"type":"resource_link","uri":"file:///att/a.png","name":"a.png","mimeType":"image/png"})",
                          R"({"type":"resource_link","uri":"file:///att/n.txt","name":"notes"})"));
  // Without files there is no notice, and the blank text passes through untrimmed.
  EXPECT_THAT(Texts(f.FormatNewMessage(" ", {})), ElementsAre(R"({"type":"text","text":" "})"));
}

TEST(HistoryFormatter, HistoryWithNewMessageIsByteExact) {
  HistoryFormatter f;
  // The names cover trimming and the fallback to the path. The info entry must leave no trace and
  // use no number, and the system entry must appear as user, with its blank content dropped.
  const std::vector<Message> history = {
      {"user", "q1", {{" pic ", "/att/p.png", "image/png"}, {"", "/att/x", ""}}},
      {"info", "x", {}},
      {"assistant", "a1", {}},
      {"system", "  ", {{"doc", "/att/d.md", ""}}},
  };
  auto blocks = f.FormatHistoryWithNewMessage(history, "q2", {});
  ASSERT_TRUE(blocks);
  // One block only, since files of earlier messages do not become links.
  ASSERT_EQ(blocks->size(), 1u);
  auto decoded = base::Decode<TextContent>(blocks->front().text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->text,
            "<prior_context>\nThe following is the conversation history for context.\n\n"
            "<turn n=\"1\"><user>\nq1\n[attached: /att/p.png (pic)]\n[attached: /att/x (/att/x)]\n</user></turn>\n"
            "<turn n=\"2\"><assistant>\na1\n</assistant></turn>\n"
            "<turn n=\"3\"><user>\n[attached: /att/d.md (doc)]\n</user></turn>\n"
            "</prior_context>\n\n<current_request>\nq2\n</current_request>\n\n"
            "IMPORTANT: You are continuing a conversation. Respond ONLY to the message in <current_request>. "
            "The <prior_context> is provided for reference only - use it to understand context but focus your "
            "response on the current request.");

  auto files_only = f.FormatHistoryWithNewMessage({{"user", "q1", {}}}, "", kTwoFiles);
  ASSERT_TRUE(files_only);
  // The text block plus one link for each of the two files.
  ASSERT_EQ(files_only->size(), 3u);
  auto text = base::Decode<TextContent>(files_only->front().text);
  ASSERT_TRUE(text);
  EXPECT_THAT(text->text, ::testing::HasSubstr("<current_request>\nThe user attached a.png and notes with no "
                                               "message.\n</current_request>\n\nIMPORTANT: You are continuing a "
                                               "conversation. Respond ONLY to the files attached to "
                                               "<current_request>, which has no text. The <prior_context>"));
  // No history: the plain message.
  EXPECT_EQ(Texts(f.FormatHistoryWithNewMessage({}, "q", {})), Texts(f.FormatNewMessage("q", {})));
}

}  // namespace
}  // namespace kelvara::acp
