// The program's side of the bridge and the WebView2 backend's portable rules,
// as tables: envelopes, routing, answers, navigation, page requests, runtime
// versions, the data folder. Natively and under wine.
#include "shell/bridge_host.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/page_router.h"
#include "shell/resources.h"
#include "shell/webview2_rules.h"

namespace trovella::shell {
namespace {

using nlohmann::json;

// Decoding has no failure result: broken JSON, an empty message, a string or an array all give an
// envelope of defaults, so the refusal is left to the host's check of the secret. One mistyped
// field does not spoil the others, as in the row where "scan" survives beside an id of 1.5.
TEST(Envelope, FieldsOfTheRightTypeOnlyAndDefaultsOtherwise) {
  struct Case {
    const char* message;
    std::string command;
    // Empty when missing or mistyped, which stays distinct from a secret sent as an empty string.
    std::optional<std::string> secret;
    std::string kind;
    // JSON kept as text: the message carries it as a string, and the handler gets that string
    // unparsed. An object in its place counts as mistyped and gives "{}".
    std::string args;
    std::string title;
    // Whole numbers only: 1.5 is not cut down to 1, and the string "1" is not converted.
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {R"({"secret":"s","kind":"call","command":"scan","args":"{\"root\":\"/\"}","id":7})", "scan",
       "s", "call", R"({"root":"/"})", "", 7},
      {R"({"secret":"s","kind":"folder","title":"Pick — 选择","id":1})", "", "s", "folder", "{}",
       "Pick — 选择", 1},
      // Mistyped fields are missing ones.
      {R"({"secret":5,"kind":["call"],"command":null,"args":{},"title":3,"id":"1"})", "",
       std::nullopt, "", "{}", "", std::nullopt},
      {R"({"command":"scan","id":1.5})", "scan", std::nullopt, "", "{}", "", std::nullopt},
      {R"("scan")", "", std::nullopt, "", "{}", "", std::nullopt},
      {R"([1,2])", "", std::nullopt, "", "{}", "", std::nullopt},
      {"not json", "", std::nullopt, "", "{}", "", std::nullopt},
      {"", "", std::nullopt, "", "{}", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Envelope got = decode_envelope(c.message);
    EXPECT_EQ(got.command, c.command);
    EXPECT_EQ(got.secret, c.secret);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.id, c.id);
  }
}

// A value travels as a string that itself holds JSON, so {"a":[1]} arrives with its quotes escaped
// and not as a nested object. Both sides are parsed before comparing, so key order and spacing do
// not matter.
TEST(Reply, WebMessageShape) {
  EXPECT_EQ(json::parse(reply_message_json(3, Reply::value(R"({"a":[1]})"))),
            json::parse(R"({"id":3,"ok":true,"value":"{\"a\":[1]}"})"));
  EXPECT_EQ(json::parse(reply_message_json(4, Reply::null())),
            json::parse(R"({"id":4,"ok":true,"value":null})"));
  EXPECT_EQ(json::parse(reply_message_json(5, Reply::error("Command x not found"))),
            json::parse(R"({"id":5,"ok":false,"value":"Command x not found"})"));
  // A path that is not UTF-8 still makes valid JSON.
  EXPECT_TRUE(json::accept(reply_message_json(6, Reply::value("C:\\\xff"))));
}

// A host wired to a real event queue, with the page, the call handler and the folder chooser
// replaced by recorders. Member order matters: the host is built from the queue, so the queue must
// come first, and the recorders they write to are declared before both and so outlive them.
class BridgeHostTest : public ::testing::Test {
 protected:
  BridgeHostTest() {
    events.set_ready(true);
    host.set_call_handler([this](std::string_view command, std::string_view args, Answer answer) {
      calls.push_back(std::string(command) + " " + std::string(args));
      if (command == "later") {
        // Moving the answer out keeps it open after the handler returns; left in the parameter, it
        // would be dropped unanswered and the page would hear nothing.
        later = std::move(answer);
      } else {
        answer.send(command == "fails" ? Reply::error("it failed") : Reply::value(R"({"ok":1})"));
      }
    });
  }

  // Every reply and every event batch, in the order the page would see them.
  std::vector<std::string> page;
  std::vector<std::string> calls;
  std::vector<std::string> titles;
  Answer later;
  // What the chooser reports; empty stands for no folder chosen, which the page gets as a null
  // reply.
  std::optional<std::string> picked;
  // Batches go into the same list as the replies of the ordering test, so their relative order can
  // be compared. In the web message form a batch is an object carrying the secret and the events.
  EventQueue events{"k", [this](const std::string& batch) { page.push_back(batch); }, [] {},
                    EventQueue::Form::kWebMessage};
  // This chooser calls back before it returns, so send() can handle folder messages too.
  BridgeHost host{"k", events, [this](const std::string& title, FolderChosen done) {
                    titles.push_back(title);
                    done(picked);
                  }};

  // Only for messages answered before handle() returns: the sink writes to a local variable, so an
  // answer kept for afterwards, as "later" does, must not come through here.
  Reply send(const char* message) {
    std::optional<Reply> got;
    host.handle(decode_envelope(message), Answer([&](Reply reply) {
                  EXPECT_FALSE(got) << "answered twice";
                  got = reply;
                }));
    EXPECT_TRUE(got) << "not answered";
    // The fallback lets the test go on to its next row after the failed check above, without
    // reading an empty optional.
    return got.value_or(Reply::error("unanswered"));
  }
};

// The secret is checked before the kind: a folder message without it is refused as not allowed and
// not as unknown. With the right secret, a missing or unknown kind reads as a command not found.
// The "[]" row decodes to an empty command, hence the two spaces in its refusal.
TEST_F(BridgeHostTest, RoutesByKindAndRefusesWithoutTheSecret) {
  struct Case {
    const char* message;
    Reply reply;
  };
  const Case cases[] = {
      {R"({"secret":"k","kind":"call","command":"scan","args":"{\"root\":\"/\"}"})",
       Reply::value(R"({"ok":1})")},
      {R"({"secret":"k","kind":"call","command":"fails"})", Reply::error("it failed")},
      {R"({"secret":"wrong","kind":"call","command":"scan"})",
       Reply::error("Command scan not allowed by ACL")},
      {R"({"kind":"folder","command":"x"})", Reply::error("Command x not allowed by ACL")},
      {R"({"secret":"k","kind":"other","command":"scan"})", Reply::error("Command scan not found")},
      {R"({"secret":"k","command":"scan"})", Reply::error("Command scan not found")},
      {R"({"secret":"k","kind":"folder","title":"Choose"})", Reply::null()},
      {"[]", Reply::error("Command  not allowed by ACL")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(send(c.message), c.reply);
  }
  // Only the calls with the secret reached the handler, with their arguments.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(scan {"root":"/"})", "fails {}"}));
  // One title only: the folder message without the secret opened no chooser.
  EXPECT_EQ(titles, (std::vector<std::string>{"Choose"}));

  // The path comes back as plain text, neither quoted nor escaped as JSON.
  picked = "C:\\Users\\zoë\\代码";
  EXPECT_EQ(send(R"({"secret":"k","kind":"folder"})"), Reply::value("C:\\Users\\zoë\\代码"));
}

// A call with the right secret must still be answered, or the page would wait for ever.
TEST_F(BridgeHostTest, WithoutAHandlerEveryCallIsNotFound) {
  EventQueue quiet{"k", [](const std::string&) {}, [] {}};
  BridgeHost bare{"k", quiet, [](const std::string&, FolderChosen) {}};
  std::optional<Reply> got;
  bare.handle(decode_envelope(R"({"secret":"k","kind":"call","command":"scan"})"),
              Answer([&](Reply reply) { got = reply; }));
  EXPECT_EQ(got, Reply::error("Command scan not found"));
}

TEST_F(BridgeHostTest, AnAnswerComesAfterTheEventsSentBeforeIt) {
  host.handle(decode_envelope(R"({"secret":"k","kind":"call","command":"later"})"),
              Answer([this](Reply reply) { page.push_back("reply " + reply.text); }));
  // Without this, an answer that was never stored would resolve silently and the failure would
  // show only in the comparison below.
  ASSERT_TRUE(later);
  ASSERT_TRUE(events.push("size", "1"));
  ASSERT_TRUE(events.push("size", "2"));
  // Both pushes end up in one batch, so the first was still held when the second came; answering
  // has to send what is held before the reply itself.
  later.resolve("{}");
  // One channel: the events as a web message, then the reply.
  EXPECT_EQ(page, (std::vector<std::string>{R"({"secret":"k","events":[["size",1],["size",2]]})",
                                            "reply {}"}));
}

// Scheme and host must match whole: a longer host, a port, a user name or a missing "//" each make
// the address foreign. The two rules differ only on about:blank and about:srcdoc, which a frame
// may show but the window may not.
TEST(Navigation, OnlyOurPageBecomesTheDocument) {
  struct Case {
    const char* uri;
    bool page;   // the window's document
    bool frame;  // any frame (WebKitGTK's policy)
  };
  const Case cases[] = {
      {"trovella://app/index.html", true, true},
      {"trovella://app/", true, true},
      {"trovella://app/index.html?x#y", true, true},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"https://example.com/", false, false},
      {"http://app/", false, false},
      {"file:///C:/Users/x/notes.txt", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"trovella://other/index.html", false, false},
      {"trovella://app.evil/", false, false},
      {"trovella://app:8080/", false, false},
      {"trovella://user@app/", false, false},
      {"trovellax://app/", false, false},
      {"trovella:app/index.html", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_page_uri(c.uri), c.page);
    EXPECT_EQ(is_own_uri(c.uri), c.frame);
  }
}

// Scheme and host are judged first (403), then the path (404). The query and fragment are cut off,
// and the rest must equal a file's name exactly: no percent decoding, no resolving of "..", no
// folding of case. "/" is not turned into index.html, though navigation accepts it.
TEST(PageRequests, EachFileWithItsTypeAnythingElseRefused) {
  const PageFile* index = find_page_file("/index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* uri;
    int status;
    const char* type;
    const char* file;  // whose bytes come back; nullptr: none
  };
  const Case cases[] = {
      {"trovella://app/index.html", 200, "text/html; charset=utf-8", "/index.html"},
      {"trovella://app/styles.css", 200, "text/css; charset=utf-8", "/styles.css"},
      {"trovella://app/i18n.js", 200, "text/javascript; charset=utf-8", "/i18n.js"},
      {"trovella://app/main.js?v=1#top", 200, "text/javascript; charset=utf-8", "/main.js"},
      {"trovella://app/", 404, "text/plain; charset=utf-8", nullptr},
      {"trovella://app/missing.js", 404, "text/plain; charset=utf-8", nullptr},
      {"trovella://app/Index.html", 404, "text/plain; charset=utf-8", nullptr},
      {"trovella://app/index%2Ehtml", 404, "text/plain; charset=utf-8", nullptr},
      {"trovella://app/../index.html", 404, "text/plain; charset=utf-8", nullptr},
      {"trovella://app//index.html", 404, "text/plain; charset=utf-8", nullptr},
      {"trovella://other/index.html", 403, "text/plain; charset=utf-8", nullptr},
      {"trovella://app:1/index.html", 403, "text/plain; charset=utf-8", nullptr},
      {"https://app/index.html", 403, "text/plain; charset=utf-8", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const PageResponse got = route_page_request(c.uri);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_type, c.type);
    if (c.file != nullptr) {
      EXPECT_EQ(got.reason, "OK");
      // Compared with the page table itself, so editing a page does not break this test.
      EXPECT_EQ(got.body, find_page_file(c.file)->bytes);
      EXPECT_FALSE(got.body.empty());
    } else {
      EXPECT_EQ(got.reason, c.status == 404 ? "Not Found" : "Forbidden");
      EXPECT_TRUE(got.body.empty());
    }
  }
}

// The major version is compared as a number: as text, "86" would sort above "110" and "1000" below
// it. It must start with a digit and be followed by a dot, so a bare "110", a sign or a leading
// space is refused, and so is a number too large to be a version.
TEST(RuntimeVersion, CustomSchemesNeed110) {
  struct Case {
    const char* version;
    bool ok;
  };
  const Case cases[] = {
      {"110.0.1587.40", true},
      {"131.0.2903.40", true},
      {"120.0.2210.91 beta", true},
      {"1000.0.0.0", true},
      {"109.0.1518.78", false},
      {"86.0.622.38", false},
      {"", false},
      {"110", false},
      {"x110.0.1.1", false},
      {"-110.0.0.0", false},
      {" 110.0.0.0", false},
      {"99999999999999.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(runtime_can_show_page(c.version), c.ok);
  }
}

// A list of what is kept, so a name it does not know is dropped. Names match whole and by case:
// "copyLinkLocation" and "Copy" both go, though "copy" stays.
TEST(ContextMenu, EditingEntriesOnly) {
  for (const char* kept : {"cut", "copy", "paste", "pasteAndMatchStyle", "selectAll", "undo",
                           "redo", "emoji", "spellCheck"}) {
    EXPECT_TRUE(is_editing_menu_entry(kept)) << kept;
  }
  for (const char* dropped : {"back", "forward", "reload", "saveAs", "print", "inspectElement",
                              "openLinkInNewWindow", "saveImageAs", "copyLinkLocation", "share",
                              "webCapture", "custom", "extension", "other", "Copy", ""}) {
    EXPECT_FALSE(is_editing_menu_entry(dropped)) << dropped;
  }
}

// Exactly one backslash joins the two parts: a separator already at the end, of either kind, is
// replaced and not doubled, while the leading pair of a network path stays.
TEST(UserData, PerUserFolderNamedByTheAppId) {
  EXPECT_EQ(user_data_folder(L"C:\\Users\\zoë\\AppData\\Local", "com.trovella.app"),
            L"C:\\Users\\zoë\\AppData\\Local\\com.trovella.app");
  EXPECT_EQ(user_data_folder(L"D:\\Local\\", "com.trovella.app"), L"D:\\Local\\com.trovella.app");
  EXPECT_EQ(user_data_folder(L"\\\\server\\home\\Local/", "a"), L"\\\\server\\home\\Local\\a");
}

}  // namespace
}  // namespace trovella::shell
