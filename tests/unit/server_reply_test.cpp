// The handshake's reading of the server's first bytes and frames.
#include "ibkr/server_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tapewell::ibkr {
namespace {

using namespace std::string_literals;

// Each row pairs a payload with the FirstFrame alternative it must become. A reply is two
// NUL-terminated fields with a plain int in front: "200\0" plus a time is a version, "-1\0" plus
// an address is a redirect, and other shapes fall to index 2.
TEST(ServerReply, OnlyTwoFieldsWithAnIntegerFirstAreTheReply) {
    const struct {
        // Holds NUL bytes, so the rows use the s literal, which keeps the full length. Literals
        // are split where a digit follows "\0", since "\02" would read as one octal escape.
        std::string payload;
        int kind;  // 0 version, 1 redirect, 2 other
        // Compared for version rows alone; the -1 in the redirect row is not checked.
        int version;
        std::string second;
    } cases[] = {
        {"200\0"
         "20250102 09:29:58 US/Eastern\0"s,
         0, 200, "20250102 09:29:58 US/Eastern"},
        {"176\0\0"s, 0, 176, ""},
        {"-1\0"
         "10.0.0.1:7496\0"s,
         1, -1, "10.0.0.1:7496"},
        {"4\0"
         "2\0"
         "-1\0"
         "2104\0"
         "Market data farm connection is OK:usfarm\0"s,
         2, 0, ""},
        {"9\0"
         "1\0"
         "1\0"s,
         2, 0, ""},                // three fields
        {"200\0"s, 2, 0, ""},      // one field
        {"200\0time"s, 2, 0, ""},  // not NUL-terminated
        {"\0time\0"s, 2, 0, ""},   // empty first field
        {"+200\0time\0"s, 2, 0, ""},
        {" 200\0time\0"s, 2, 0, ""},
        {"200x\0time\0"s, 2, 0, ""},
        {"99999999999\0time\0"s, 2, 0, ""},  // beyond int
        {""s, 2, 0, ""},
    };
    for (const auto& c : cases) {
        const FirstFrame got = classify_first_frame(c.payload);
        // Comes first because both get_if blocks below are skipped silently when another
        // alternative is held. It also ties the kind numbers to the variant's order.
        ASSERT_EQ(static_cast<int>(got.index()), c.kind) << c.payload;
        if (const auto* v = std::get_if<VersionReply>(&got)) {
            EXPECT_EQ(v->server_version, c.version);
            EXPECT_EQ(v->connection_time, c.second);
        }
        if (const auto* r = std::get_if<RedirectReply>(&got)) {
            EXPECT_EQ(r->address, c.second);
        }
    }
}

TEST(ServerReply, TextInsteadOfAFrameShowsItsFirstLine) {
    const struct {
        std::string bytes;
        std::optional<std::string> line;
        bool complete;
    } cases[] = {
        {"HTTP/1.1 400 Bad Request\r\nServer: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
        {"SSH-2.0-OpenSSH_9.2\n", "SSH-2.0-OpenSSH_9.2", true},
        {"HTTP", "HTTP", false},
        {"\tabc\x01z\n", "\\x09abc\\x01z", true},  // control bytes escaped
        {std::string(100, 'a'), std::string(80, 'a'), true},
        {"HTT", std::nullopt, false},
        {"\0\0\0\x05"
         "abcde"s,
         std::nullopt, false},  // a frame
        {"\x01"
         "ABC"s,
         std::nullopt, false},
        {"\xFF\xFF\xFF\xFF", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_answer_line(c.bytes), c.line) << c.bytes;
        // Rows without a line carry false as filler, so completeness is compared just for text.
        if (c.line) {
            EXPECT_EQ(answer_line_complete(c.bytes), c.complete) << c.bytes;
        }
    }
}

TEST(ServerReply, PrintableEscapesControlsAndCutsOnCharacters) {
    // The result has 11 characters under a limit of 10, so the limit counts input bytes (5 here),
    // not escaped output. The literal is split because "c" would extend the hex escape.
    EXPECT_EQ(printable("a\nb\x7f"
                        "c",
                        10),
              "a\\x0Ab\\x7Fc");
    EXPECT_EQ(printable("abcdef", 3), "abc");
    // "é" is two bytes: a cut in its middle drops the whole character.
    EXPECT_EQ(printable("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(printable("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

}  // namespace
}  // namespace tapewell::ibkr
