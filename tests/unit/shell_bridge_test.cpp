// The shell's pure parts: the page bridge's message format and scripts, the
// app origin and page-file table, and the --automation flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/command_line.hpp"

namespace tapewell::gui::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Has the length and alphabet that new_bridge_secret() must produce, but is fixed, so decoding can
// be tested with predictable messages.
const std::string kSecret(64, 'a');

// Joins the text by hand instead of through the JSON library, so that rest can be malformed, too
// short or oddly spaced. The secret is not escaped, which is enough for the plain letters used
// here.
std::string message(const std::string& secret, const std::string& rest) {
    return "[\"" + secret + "\"," + rest + "]";
}

// A call is the array [secret, name, arguments object]. The name comes back as sent, even when
// empty or unknown, while the arguments come back as compact JSON: the spaces in { "depth" :
// 18446744073709551615 } disappear but each digit of that largest unsigned 64-bit value must
// survive, which a conversion to double would not allow.
TEST(BridgeDecode, AcceptsNameAndObjectArguments) {
    struct Case {
        std::string rest;
        std::string command;
        std::string args_json;
    };
    const std::vector<Case> cases = {
        {R"("get_state",{})", "get_state", "{}"},
        {R"("connect",{"symbol":"msft"})", "connect", R"({"symbol":"msft"})"},
        // Values keep their JSON form: the command decoder judges them.
        {R"("set_depth",{"depth":-1.5})", "set_depth", R"({"depth":-1.5})"},
        {R"("set_depth", { "depth" : 18446744073709551615 })", "set_depth",
         R"({"depth":18446744073709551615})"},
        // The name is passed on as sent; routing decides whether it exists.
        {R"("no_such_command",{})", "no_such_command", "{}"},
        {R"("",{})", "", "{}"},
    };
    for (const Case& c : cases) {
        const Result<BridgeCall> call = decode_call(message(kSecret, c.rest), kSecret);
        // Must stop the test on failure, because the lines below read the value through call->.
        ASSERT_TRUE(call.ok()) << c.rest << ": " << call.error().text;
        EXPECT_EQ(call->command, c.command) << c.rest;
        EXPECT_EQ(call->args_json, c.args_json) << c.rest;
    }
}

// The wrong secrets cover equal length with other letters, one character short, one too many,
// empty, null and a number, so neither a prefix match nor a loose type check would pass. The
// secret is judged before the rest of the call.
TEST(BridgeDecode, RefusesCallsWithoutTheSecret) {
    const std::vector<std::string> messages = {
        message(std::string(64, 'b'), R"("get_state",{})"),
        message(kSecret.substr(1), R"("get_state",{})"),
        message(kSecret + "a", R"("get_state",{})"),
        message("", R"("get_state",{})"),
        R"([null,"get_state",{}])",
        R"([1,"get_state",{}])",
        // Even a malformed call is refused, not described, without the secret.
        R"(["nope"])",
    };
    for (const std::string& m : messages) {
        const Result<BridgeCall> call = decode_call(m, kSecret);
        ASSERT_FALSE(call.ok()) << m;
        EXPECT_THAT(call.error().text, HasSubstr("refused")) << m;
    }
}

// These either carry the right secret with a wrong shape or are not a non-empty array at all, so
// there is no first element to compare. Both groups are reported as malformed; an array whose
// first element is wrong, such as ["nope"], belongs to the refused group above.
TEST(BridgeDecode, RejectsMalformedCalls) {
    const std::vector<std::string> messages = {
        "",
        "get_state",
        "{}",
        R"({"name":"get_state"})",
        "[]",
        message(kSecret, R"("get_state",{}) trailing)"),  // not JSON at all
        "[\"" + kSecret + "\"]",
        message(kSecret, R"("get_state")"),
        message(kSecret, R"("get_state",{},{})"),
        message(kSecret, R"(7,{})"),
        message(kSecret, R"(null,{})"),
        message(kSecret, R"("get_state",null)"),
        message(kSecret, R"("get_state",[])"),
        message(kSecret, R"("connect","MSFT")"),
        message(kSecret, R"("set_depth",5)"),
        // A NUL after a whole call: the JSON parser alone would stop there.
        message(kSecret, R"("get_state",{})") + std::string(1, '\0') + "junk",
    };
    for (const std::string& m : messages) {
        const Result<BridgeCall> call = decode_call(m, kSecret);
        ASSERT_FALSE(call.ok()) << m;
        // Keeps the two error kinds apart: a caller with the right secret must learn that the
        // shape is wrong, not that it was turned away.
        EXPECT_THAT(call.error().text, Not(HasSubstr("refused"))) << m;
        EXPECT_THAT(call.error().text, HasSubstr("malformed")) << m;
    }
}

// Pins 64 lowercase hex digits. The set drops duplicates, so its final size shows whether the
// eight results all differ.
TEST(BridgeSecret, IsFreshHexOfFixedLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const Result<std::string> secret = new_bridge_secret();
        ASSERT_TRUE(secret.ok()) << secret.error().text;
        EXPECT_EQ(secret->size(), 64U);
        EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
        seen.insert(*secret);
    }
    EXPECT_EQ(seen.size(), 8U);
}

// Looks for pieces of the script text without running it. The secret must appear as a quoted
// constant, and the global names and channel must match what the page and the shell use.
TEST(BridgeScript, CarriesTheSecretAndDefinesTheGlobals) {
    const std::string script = bridge_script(kSecret);
    EXPECT_THAT(script, HasSubstr("const SECRET = \"" + kSecret + "\";"));
    EXPECT_THAT(script, HasSubstr("'__DEPTHGLASS__'"));
    EXPECT_THAT(script, HasSubstr("'__DEPTHGLASS_DISPATCH__'"));
    EXPECT_THAT(script, HasSubstr("messageHandlers"));
    EXPECT_THAT(script, HasSubstr(std::string(kBridgeChannel)));
}

// However many events are queued, the page gets one function call with one array, so order within
// the batch is the order of the vector.
TEST(DispatchScript, DeliversTheBatchInOrderAsOneCall) {
    const std::vector<PageEvent> events = {
        {"trade-update", R"({"time":"14:03:07","price":25,"size":100,"exchange":"ARCA"})",
         1765900000123},
        {"connection-status", R"({"connected":false,"symbol":null,"ibkr_rows":10})", 0},
        {"trade-update", R"({"time":"14:03:08","price":25.01,"size":5,"exchange":""})",
         1765900000200},
    };
    const std::string script = dispatch_script(events);
    const std::string prefix = "window.__DEPTHGLASS_DISPATCH__(";
    const std::string suffix = ");";
    // The two checks guard the substr arithmetic below: on a shorter script the unsigned
    // subtraction would wrap around.
    ASSERT_TRUE(script.starts_with(prefix)) << script;
    ASSERT_TRUE(script.ends_with(suffix)) << script;
    // The argument is exactly the JSON array of [name, payload, queuedAt]
    // triples, with the payloads inserted verbatim; an unknown time is left out.
    const std::string argument =
        script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    // parse() throws on incomplete or trailing text, so reaching the next line already shows that
    // the argument is a single JSON value.
    const nlohmann::json batch = nlohmann::json::parse(argument);
    ASSERT_EQ(batch.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(batch[i][0], events[i].name);
        EXPECT_EQ(batch[i][1], nlohmann::json::parse(events[i].payload_json));
        // A queue time of 0 means unknown. The second event has 0 and must come out as a pair,
        // while the other two are triples.
        if (events[i].queued_at_ms > 0) {
            ASSERT_EQ(batch[i].size(), 3U);
            EXPECT_EQ(batch[i][2], events[i].queued_at_ms);
        } else {
            EXPECT_EQ(batch[i].size(), 2U);
        }
    }
    // The parsed comparison above ignores key order and spacing, so this one checks that the
    // payload text itself was copied unchanged.
    EXPECT_THAT(script, HasSubstr(events[0].payload_json));
}

// The name would close the string, the array and the call if it were inserted raw. Parsing undoes
// the escaping, so getting the original name back shows that it stayed inside the string.
TEST(DispatchScript, EscapesTextItDidNotCheck) {
    // Event names are the program's own, but a quote or a script end in one
    // must still come out as string content.
    const std::vector<PageEvent> events = {{"a\"]);alert(1);//</script>", "null"}};
    const std::string script = dispatch_script(events);
    const std::string prefix = "window.__DEPTHGLASS_DISPATCH__(";
    // The 2 is the length of the closing ");".
    const nlohmann::json batch =
        nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    EXPECT_EQ(batch[0][0], events[0].name);

    const std::string title = title_script("MSFT \"Depthglass\"\n\u2028");
    ASSERT_TRUE(title.starts_with("document.title = "));
    // "document.title = " has 17 characters; 18 also takes off the single character that ends the
    // statement, leaving the string literal.
    const nlohmann::json value = nlohmann::json::parse(title.substr(17, title.size() - 18));
    EXPECT_EQ(value, "MSFT \"Depthglass\"\n\u2028");
}

// Payloads are pasted into a script as they are, so the check has to be strict JSON. Surrounding
// spaces are allowed, but two values, trailing text, and things JavaScript accepts and JSON does
// not, such as undefined, NaN or single quotes, are turned down. The last row would end the call
// and start another.
TEST(PayloadCheck, AdmitsOnlyOneJsonValue) {
    for (const char* good :
         {"null", "{}", "[]", "0", "\"x\"", R"({"a":[1,2,{"b":null}]})", " {} "}) {
        EXPECT_TRUE(is_json_value(good)) << good;
    }
    for (const char* bad : {"", " ", "{", "{}{}", "{} x", "undefined", "NaN", "alert(1)", "'x'",
                            "{a:1}", "1});alert(1);({"}) {
        EXPECT_FALSE(is_json_value(bad)) << bad;
    }
    // The JSON parser would stop at the NUL and admit what follows it.
    EXPECT_FALSE(is_json_value(std::string_view("1\0);alert(1)//", 14)));
}

TEST(AppOrigin, OnlyTheAppHostOfTheAppSchemeIsOurs) {
    for (const char* ours :
         {"depthglass://app/", "depthglass://app/index.html", "depthglass://app/x?y#z"}) {
        EXPECT_TRUE(is_app_uri(ours)) << ours;
    }
    for (const char* foreign :
         {"", "depthglass://app", "depthglass://app.evil/index.html",
          "depthglass://app:80/index.html", "depthglass://user@app/index.html",
          "depthglass://other/index.html", "DEPTHGLASS://app/index.html", "https://app/index.html",
          "file:///index.html", "about:blank", "data:text/html,x"}) {
        EXPECT_FALSE(is_app_uri(foreign)) << foreign;
    }
}

// A query or fragment is ignored, but otherwise the path must equal a table entry. There is no
// index page for "/", no case folding, no percent-decoding and no cleaning up of "//" or "..", so
// a new page file needs its own entry.
TEST(PageAssets, ServesTheThreeFilesWithTheirTypes) {
    struct Case {
        const char* uri;
        const char* resource;
        const char* type;
    };
    const std::vector<Case> found = {
        {"depthglass://app/index.html", "/com/corvanta/tapewell/ui/index.html",
         "text/html; charset=utf-8"},
        {"depthglass://app/styles.css", "/com/corvanta/tapewell/ui/styles.css",
         "text/css; charset=utf-8"},
        {"depthglass://app/main.js", "/com/corvanta/tapewell/ui/main.js",
         "text/javascript; charset=utf-8"},
        {"depthglass://app/main.js?v=2", "/com/corvanta/tapewell/ui/main.js",
         "text/javascript; charset=utf-8"},
        {"depthglass://app/index.html#top", "/com/corvanta/tapewell/ui/index.html",
         "text/html; charset=utf-8"},
    };
    for (const Case& c : found) {
        const auto asset = find_page_asset(c.uri);
        ASSERT_TRUE(asset.has_value()) << c.uri;
        EXPECT_EQ(asset->resource_name, c.resource) << c.uri;
        EXPECT_EQ(asset->content_type, c.type) << c.uri;
    }
    for (const char* missing :
         {"depthglass://app/", "depthglass://app/index.htm", "depthglass://app/INDEX.HTML",
          "depthglass://app//main.js", "depthglass://app/ui/main.js", "depthglass://app/../main.js",
          "depthglass://app/main%2Ejs", "depthglass://app/icons/32x32.png",
          "depthglass://other/main.js", "https://app/main.js"}) {
        EXPECT_FALSE(find_page_asset(missing).has_value()) << missing;
    }
    // Pins the whole policy. Scripts have no directive of their own and fall back to default-src
    // 'self', so inline scripts stay blocked while inline styles are allowed.
    EXPECT_EQ(kContentSecurityPolicy, "default-src 'self'; style-src 'self' 'unsafe-inline';");
}

// The function edits the vector in place and returns whether it found the flag. Repeated flags are
// all removed, the order of the rest is kept, and the search ends at "--".
TEST(AutomationFlag, IsTakenOutOfTheArguments) {
    struct Case {
        std::vector<std::string> in;
        bool found;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {{}, false, {}},
        {{"msft", "--port", "4002"}, false, {"msft", "--port", "4002"}},
        {{"--automation"}, true, {}},
        {{"--automation", "--host", "127.0.0.1", "--port", "7497"},
         true,
         {"--host", "127.0.0.1", "--port", "7497"}},
        {{"msft", "--automation", "--automation"}, true, {"msft"}},
        // Only the exact flag; other spellings stay for the parser to refuse.
        {{"--automation=1", "-automation", "--Automation"},
         false,
         {"--automation=1", "-automation", "--Automation"}},
        // After "--" it is an operand, not the flag.
        {{"--", "--automation"}, false, {"--", "--automation"}},
    };
    for (const Case& c : cases) {
        // A copy, because the call changes its argument and the original is still needed for the
        // failure message.
        std::vector<std::string> arguments = c.in;
        EXPECT_EQ(take_automation_flag(arguments), c.found) << ::testing::PrintToString(c.in);
        EXPECT_EQ(arguments, c.out) << ::testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace tapewell::gui::shell
