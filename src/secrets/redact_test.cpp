#include "secrets/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvara::secrets {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(RedactOperational(c.in), c.want) << c.name << "\n  in: " << c.in;
  }
}

TEST(RedactOperationalTest, PlainTextPatterns) {
  RunTable({
      {"query password", "GET /login?user=bob&password=hunter2&x=1",
       "GET /login?user=bob&password=[REDACTED]&x=1"},
      {"query value stops at comma, quotes, brace and space",
       "a?apikey=abc,def apikey=x'y apikey=q}r apikey=s\"t apikey=u v",
       "a?apikey=[REDACTED],def apikey=[REDACTED]'y apikey=[REDACTED]}r "
       "apikey=[REDACTED]\"t apikey=[REDACTED] v"},
      {"the assignment pass then takes the rest up to a separator",
       "access-token=x'y refresh_token=q}r;z",
       "access-token=[REDACTED] refresh_token=[REDACTED];z"},
      {"query spellings", "apikey=1 api-key=2 api_key=3 APIKEY=4 clientsecret=5 client_secret=6",
       "apikey=[REDACTED] api-key=[REDACTED] api_key=[REDACTED] APIKEY=[REDACTED] "
       "clientsecret=[REDACTED] client_secret=[REDACTED]"},
      {"environment assignment", "OPENAI_API_KEY=sk-abc123 make",
       "OPENAI_API_KEY=[REDACTED] make"},
      {"environment assignment stops at semicolon",
       "export GH_TOKEN=ghx;echo MY_PASSWORD_FILE=/etc/p",
       "export GH_TOKEN=[REDACTED];echo MY_PASSWORD_FILE=[REDACTED]"},
      {"environment credential lower case", "aws_credential=AKIA1",
       "aws_credential=[REDACTED]"},
      {"url credentials", "clone https://user:pa55@github.com/o/r.git done",
       "clone https://[REDACTED]@github.com/o/r.git done"},
      {"url token user", "HTTP://x-access-token:abc@example.com",
       "HTTP://[REDACTED]@example.com"},
      {"url without at sign", "see https://example.com/a/b?c=d",
       "see https://example.com/a/b?c=d"},
      {"bearer", "sent Bearer abcdefgh.ijk= to server",
       "sent Bearer [REDACTED] to server"},
      {"bearer too short", "Bearer abc", "Bearer abc"},
      {"github classic", "token ghp_0123456789abcdefABCDEF used",
       "token [REDACTED] used"},
      {"github oauth and server", "gho_aaaaaaaaaaaaaaaa ghs_bbbbbbbbbbbbbbbb.x",
       "[REDACTED] [REDACTED]"},
      {"github too short", "ghp_0123456789", "ghp_0123456789"},
      {"github inside a word", "xghp_0123456789abcdefABCDEF",
       "xghp_0123456789abcdefABCDEF"},
      {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdefXYZ end",
       "[REDACTED] end"},
      {"slack", "xoxb-1234-5678-abcdEFGH and XOXP-9-9", "[REDACTED] and [REDACTED]"},
      {"slack unknown kind", "xoxz-1234-5678", "xoxz-1234-5678"},
      {"access token word", "user x-access-token here", "user [REDACTED] here"},
      {"gitlab", "glpat-abcdefghij0123456789 gldt-ABCDEFGHIJKLMNOP_",
       "[REDACTED] [REDACTED]"},
      {"gitlab glued at the end", "glrt-0123456789abcdefXYZ.suffix", "[REDACTED]"},
      {"gitlab unknown kind", "glxyz-abcdefghij0123456789",
       "glxyz-abcdefghij0123456789"},
      {"nothing secret", "exit status 1: no such file or directory",
       "exit status 1: no such file or directory"},
      {"max_tokens is not a secret assignment", "max_tokens: 5 tokens=",
       "max_tokens: 5 tokens="},
  });
}

TEST(RedactOperationalTest, AuthorizationValues) {
  RunTable({
      {"header line", "Authorization: Bearer abc def\nnext line",
       "Authorization: [REDACTED]\nnext line"},
      {"proxy header inside a word", "proxy-authorization: x",
       "proxy-authorization: [REDACTED]"},
      {"carriage return ends the value", "authorization=abc\r\nok",
       "authorization=[REDACTED]\r\nok"},
      {"quoted key and value, then more words",
       R"("authorization": "Bearer abc123" and more words)",
       R"("authorization": "[REDACTED]" and more words)"},
      {"single quoted", "{'Authorization': 'Basic dXNlcjpwYXNz', 'x': 1}",
       "{'Authorization': '[REDACTED]', 'x': 1}"},
      {"escaped quote inside the value",
       R"(h = "authorization: ab\"cd" rest)", R"(h = "authorization: [REDACTED]" rest)"},
      {"value ends at the end of text", "AUTHORIZATION:   tok", "AUTHORIZATION:   [REDACTED]"},
      {"patterns before and after", "password=a1 Authorization: x\nOPENAI_API_KEY=b2",
       "password=[REDACTED] Authorization: [REDACTED]\nOPENAI_API_KEY=[REDACTED]"},
  });
}

TEST(RedactOperationalTest, JSONTexts) {
  RunTable({
      {"only the string member is replaced, keys sorted",
       R"({"token":"abc","max_tokens":5})", R"({"max_tokens":5,"token":"[REDACTED]"})"},
      {"nothing secret keeps every byte", "{ \"b\": 1,\n  \"a\": [1.50, \"x\"] }",
       "{ \"b\": 1,\n  \"a\": [1.50, \"x\"] }"},
      {"authorization with a nested object",
       R"({"Authorization": {"scheme": "Bearer", "value": "x"}, "id": 1})",
       R"({"Authorization":"[REDACTED]","id":1})"},
      {"header line inside a string", R"({"note":"Authorization: Bearer abc\nnext"})",
       R"({"note":"Authorization: [REDACTED]\nnext"})"},
      {"numbers keep their text", R"({"token":"x","n":1.50e+3,"big":123456789012345678901})",
       R"({"big":123456789012345678901,"n":1.50e+3,"token":"[REDACTED]"})"},
      {"already redacted is no change", R"({ "token" : "[REDACTED]" })",
       R"({ "token" : "[REDACTED]" })"},
      {"secret-looking keys with other values", R"({"token": 5, "password": null})",
       R"({"token": 5, "password": null})"},
      {"proxy authorization of any type", R"({"Proxy-Authorization": 5})",
       R"({"Proxy-Authorization":"[REDACTED]"})"},
      {"keys are trimmed for the test, kept in the output", R"({" api_key ":"x"})",
       R"({" api_key ":"[REDACTED]"})"},
      {"re-encoding escapes as the wire does", R"({"z":"<a>","client_secret":"t"})",
       R"({"client_secret":"[REDACTED]","z":"\u003ca\u003e"})"},
      {"last duplicate wins", R"({"a":1,"a":2,"secret":"x"})", R"({"a":2,"secret":"[REDACTED]"})"},
      {"a repeated secret key", R"({"token":"abc","token":"x"})", R"({"token":"[REDACTED]"})"},
      {"a secret hidden before a repeat", R"({"token":"abc","token":5})", R"({"token":5})"},
      {"a secret hidden before a redacted repeat", R"({"x":[{"token":"abc","token":"[REDACTED]"}]})",
       R"({"x":[{"token":"[REDACTED]"}]})"},
      {"arrays and strings", R"([{"Secret":"s"}, "password=p", 3])",
       R"([{"Secret":"[REDACTED]"},"password=[REDACTED]",3])"},
      {"white space around one value", "  {\"token\":\"x\"}\n", R"({"token":"[REDACTED]"})"},
      {"a JSON string", R"("Bearer abcdefghijk")", R"("Bearer [REDACTED]")"},
      {"a JSON number", "12", "12"},
      {"a header named as a secret with a plain value",
       R"({"headers":[{"name":"X-Api-Key","value":"plain"},{"name":"Accept","value":"json"}]})",
       R"({"headers":[{"name":"X-Api-Key","value":"[REDACTED]"},{"name":"Accept","value":"json"}]})"},
      {"every secret name, case and blanks aside",
       R"([{"name":" GITHUB_TOKEN ","value":"c"},{"name":"client_secret","value":"d"},)"
       R"({"name":"DB_PASSWORD","value":"e"},{"name":"api_key","value":"f"}])",
       R"([{"name":" GITHUB_TOKEN ","value":"[REDACTED]"},{"name":"client_secret",)"
       R"("value":"[REDACTED]"},{"name":"DB_PASSWORD","value":"[REDACTED]"},{"name":"api_key",)"
       R"("value":"[REDACTED]"}])"},
      {"a named secret already redacted is no change", R"({"name":"token","value":"[REDACTED]"})",
       R"({"name":"token","value":"[REDACTED]"})"},
      {"a value that is no text stays", R"({"name":"token","value":5})",
       R"({"name":"token","value":5})"},
  });
}

TEST(RedactOperationalTest, EmbeddedJSON) {
  RunTable({
      {"object inside text", R"(request failed: {"api_key":"k","model":"m"} after)",
       R"(request failed: {"api_key":"[REDACTED]","model":"m"} after)"},
      {"value after the first JSON value", R"({"token":"x"} trailing)",
       R"({"token":"[REDACTED]"} trailing)"},
      {"untouched JSON keeps its bytes", R"(see { "a" : 1 } ok password=x)",
       R"(see { "a" : 1 } ok password=[REDACTED])"},
      {"array inside text", R"(args ["--token", "t", {"secret": "s"}] done)",
       R"(args ["--token","t",{"secret":"[REDACTED]"}] done)"},
      {"not JSON at a brace", "{not json} token=abc", "{not json} token=[REDACTED]"},
      {"replacements do not cross JSON", R"(https://user{"a":1}@host)",
       R"(https://user{"a":1}@host)"},
      {"JSON in a string that holds JSON",
       R"({"message":"upstream said {\"password\":\"p\"}"})",
       R"({"message":"upstream said {\"password\":\"[REDACTED]\"}"})"},
      {"an authorization key inside embedded JSON",
       R"(headers={"Authorization":"Bearer abc"}; rest)",
       R"(headers={"Authorization":"[REDACTED]"}; rest)"},
  });
}

TEST(RedactOperationalTest, DeepJSON) {
  const std::string open(9999, '['), close(9999, ']');
  EXPECT_EQ(RedactOperational(open + R"({"token":"x"})" + close),
            open + R"({"token":"[REDACTED]"})" + close);
  // One level more is too deep for the outer array, not for the one inside.
  const std::string too_deep = "[" + open + R"({"token":"x"})" + close + "]";
  EXPECT_EQ(RedactOperational("log " + too_deep),
            "log [" + open + R"({"token":"[REDACTED]"})" + close + "]");
}

TEST(RedactOperationalTest, InvalidUTF8InsideASecretIsRedacted) {
  EXPECT_EQ(RedactOperational("password=ab\xff\xfe" "cd rest"),
            "password=[REDACTED] rest");
  EXPECT_EQ(RedactOperational("bad \xff bytes stay"), "bad \xff bytes stay");
}

}  // namespace
}  // namespace kelvara::secrets
