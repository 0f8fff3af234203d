/*
 * Checks the HTTP head parser, the header lookup and the request class against literal byte
 * strings. parse_http_head() splits a start line into three tokens without knowing whether it is a
 * request or a response, so the same tables hold both kinds. HTTPMessage works in both directions
 * on top of that format: toRequestText() writes a head, and parseRequest() reads one with stricter
 * rules on bytes and with the path decoded. The good and the bad tables together fix the boundary
 * of what is accepted, so a change to the grammar should show up as a row that moves from one to
 * the other.
 */
#include "base/httpmessage.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace {

// The three tokens are named by position because their meaning depends on the message. For a
// response they are version, status and reason, for a request method, target and version. The
// parser stores the first one in HTTPHeaders::version in both cases.
struct GoodHead {
    std::string_view head;
    std::string_view first, second, third;
    HTTPHeaderList headers;
};

TEST(ParseHttpHead, GoodHeads) {
    // The start line is cut at its first two spaces and the third token takes the rest, so
    // "Switching Protocols" keeps its space. For " 200 " the first space comes at once and gives
    // "", "200" and "". Both separators are required, but the tokens around them may be empty.
    const GoodHead cases[] = {
        {"HTTP/1.1 201 OK\r\n\r\n", "HTTP/1.1", "201", "OK", {}},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1",
         "101",
         "Switching Protocols",
         {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}},
        {"GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/x?a=1", "HTTP/1.1", {{"Host", "h"}}},
        // Empty tokens, values with colons and spaces, empty names and values, lone LF and NUL
        // as ordinary bytes, repeated names.
        {" 200 \r\n\r\n", "", "200", "", {}},
        {"A  \r\n\r\n", "A", "", "", {}},
        {"HTTP/1.1 200 OK\r\nX: a: b\r\nY:   v \r\n: \r\n\r\n",
         "HTTP/1.1",
         "200",
         "OK",
         {{"X", "a: b"}, {"Y", "  v "}, {"", ""}}},
        {"H\0 2\n0 O\nK\r\nN\nx: v\nw\r\n\r\n"sv, "H\0"sv, "2\n0", "O\nK", {{"N\nx", "v\nw"}}},
        {"HTTP/1.1 200 OK\r\nSet: 1\r\nset: 2\r\nSet: 3\r\n\r\n",
         "HTTP/1.1",
         "200",
         "OK",
         {{"Set", "1"}, {"set", "2"}, {"Set", "3"}}},
    };
    // One set of outputs for all cases: each parse must start from cleared outputs.
    HTTPHeaders head;
    std::string second = "stale", third = "stale";
    for (const auto& c : cases) {
        // PrintToString escapes CR, LF and NUL, so a failing head is readable on one line of the
        // report.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.head)));
        // The end pointer is one past the last byte of the blank line. The test stops on a failed
        // parse, since the outputs would say nothing useful after it.
        ASSERT_TRUE(
            parse_http_head(head, c.head.data(), c.head.data() + c.head.size(), second, third));
        EXPECT_EQ(head.version, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(third, c.third);
        EXPECT_EQ(head.headers, c.headers);
    }
}

TEST(ParseHttpHead, BadHeads) {
    // A head counts only when the range ends exactly at its blank line. Truncated input fails at
    // whatever point it was cut, and extra bytes after the blank line fail as well, so the caller
    // has to find the end of the head before it calls the parser. "HTTP/1.1 200" with a blank line
    // fails for its single space, while "A" with two spaces passes in the table above.
    const std::string_view cases[] = {
        "",
        "HTTP/1.1",
        "HTTP/1.1\r\n\r\n",
        "HTTP/1.1 200",
        "HTTP/1.1 200\r\n\r\n",
        "HTTP/1.1 200 OK",
        "HTTP/1.1 200 OK\r",
        "HTTP/1.1 200 OK\r\n",
        "HTTP/1.1 200 OK\n\n",             // LF-only lines
        "HTTP/1.1 200 OK\rX\r\n\r\n",      // CR without LF
        "HTTP/1.1 200 OK\r\nX:v\r\n\r\n",  // no space after the colon
        "HTTP/1.1 200 OK\r\nX v\r\n\r\n",  // no colon
        "HTTP/1.1 200 OK\r\nX",
        "HTTP/1.1 200 OK\r\nX:",
        "HTTP/1.1 200 OK\r\nX: v",
        "HTTP/1.1 200 OK\r\nX: v\r\n",
        "HTTP/1.1 200 OK\r\nX: v\rw\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: v\n\r\n",
        "HTTP/1.1 200 OK\r\nX: v\r\n\r",
        "HTTP/1.1 200 OK\r\nX: v\r\n\rx",
        "HTTP/1.1 200 OK\r\nX: v\r\n\r\nb",  // first byte of the body
        "HTTP/1.1 200 OK\r\n\r\n\r\n",
    };
    // Only the return value is checked here. What a failed parse leaves in the outputs is not
    // fixed by this test, so callers should not read them.
    HTTPHeaders head;
    std::string second, third;
    for (const auto& c : cases)
        EXPECT_FALSE(parse_http_head(head, c.data(), c.data() + c.size(), second, third))
            << ::testing::PrintToString(std::string(c));
}

TEST(ParseHttpHead, LookupTakesFirstExactName) {
    // Names are compared byte for byte: "SET" matches neither "Set" nor "set", and the prefix "Se"
    // matches nothing. A header with an empty value and an absent header both give "", so this
    // lookup cannot tell them apart.
    const HTTPHeaderList headers = {{"Set", "1"}, {"set", "2"}, {"Set", "3"}, {"Empty", ""}};
    EXPECT_EQ(find_http_header(headers, "Set"), "1");
    EXPECT_EQ(find_http_header(headers, "set"), "2");
    EXPECT_EQ(find_http_header(headers, "SET"), "");
    EXPECT_EQ(find_http_header(headers, "Se"), "");
    EXPECT_EQ(find_http_header(headers, "Empty"), "");
    EXPECT_EQ(find_http_header({}, "Set"), "");
}

TEST(HttpMessage, RequestText) {
    HTTPMessage m;
    m.method = "GET";
    m.path = "/x";
    m.version = "HTTP/1.1";
    m.headers = {{"Host", "h"}};
    EXPECT_EQ(m.toRequestText(), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    // The query is stored without its question mark. The mark is written only when the query is
    // not empty, which is why the first text ends the target at "/x".
    m.query = "a=1";
    EXPECT_EQ(m.toRequestText(), "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n");

    // Headers go out in list order with their names and values unchanged; Host stays third and is
    // not moved to the front.
    HTTPMessage upgrade;
    upgrade.method = "GET";
    upgrade.path = "/tunnel/t1/connect/0";
    upgrade.version = "HTTP/1.1";
    upgrade.headers = {{"Connection", "Upgrade"},
                       {"Upgrade", "--Tarvik-Tunnel"},
                       {"Host", "HOST"},
                       {"Version", "0100"}};
    EXPECT_EQ(upgrade.toRequestText(),
              "GET /tunnel/t1/connect/0 HTTP/1.1\r\nConnection: Upgrade\r\n"
              "Upgrade: --Tarvik-Tunnel\r\nHost: HOST\r\nVersion: 0100\r\n\r\n");

    // With no headers the CRLF of the request line is followed directly by the one of the blank
    // line. Nothing is added by default, not even Host, or Content-Length for a POST.
    HTTPMessage bare;
    bare.method = "POST";
    bare.path = "/";
    bare.version = "HTTP/1.0";
    EXPECT_EQ(bare.toRequestText(), "POST / HTTP/1.0\r\n\r\n");
}

TEST(HttpMessage, RequestTextParsesBack) {
    HTTPMessage m;
    m.method = "POST";
    m.path = "/api/connect";
    m.query = "v=2&x=y";
    m.version = "HTTP/1.1";
    // The last header has an empty value and must be written as "X: " with its space, because the
    // parser refuses a colon without one. The value "a: b" survives because a header is split at
    // its first colon and space.
    m.headers = {{"Connection", "close"}, {"Content-Length", "12"}, {"X", "a: b"}, {"X", ""}};
    const std::string text = m.toRequestText();
    HTTPHeaders head;
    std::string path, version;
    ASSERT_TRUE(parse_http_head(head, text.data(), text.data() + text.size(), path, version));
    // The parser puts the first token in version, which for a request is the method. It does not
    // split the target either, so path and query come back joined by the question mark.
    EXPECT_EQ(head.version, "POST");
    EXPECT_EQ(path, "/api/connect?v=2&x=y");
    EXPECT_EQ(version, "HTTP/1.1");
    EXPECT_EQ(head.headers, m.headers);
}

// Expected fields after parseRequest(), which goes further than parse_http_head(): the query is
// separated from the path, and the path is URL-decoded.
struct ParsedRequest {
    std::string_view head;
    std::string method, path, query, version;
    HTTPHeaderList headers;
    bool keepAlive = false;
};

TEST(HttpMessageParseRequest, GoodHeads) {
    // In the first row "/a%2Fb+c" becomes "/a/b c" while the query keeps "%41+1" undecoded. After
    // decoding, an escaped slash looks like any other slash in the path.
    const ParsedRequest cases[] = {
        {"GET /a%2Fb+c?x=%41+1 HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET",
         "/a/b c",
         "x=%41+1",
         "HTTP/1.1",
         {{"Host", "h"}}},
        // A second space belongs to the value; repeated names are kept in order.
        {"POST /p HTTP/1.0\r\nX:  two\r\nX: \r\n\r\n",
         "POST",
         "/p",
         "",
         "HTTP/1.0",
         {{"X", " two"}, {"X", ""}}},
        // Keep-alive by value in any case, also inside a longer value; the name must match.
        {"GET / HTTP/1.1\r\nconnection: keep-alive\r\n\r\n",
         "GET",
         "/",
         "",
         "HTTP/1.1",
         {{"connection", "keep-alive"}},
         false},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Upgrade\r\n\r\n",
         "GET",
         "/",
         "",
         "HTTP/1.1",
         {{"Connection", "Keep-Alive, Upgrade"}},
         true},
        // A header name cut by CR ends the head with what came before.
        {"GET / HTTP/1.1\r\nA: 1\r\nBroken\r\nB: 2\r\n\r\n",
         "GET",
         "/",
         "",
         "HTTP/1.1",
         {{"A", "1"}}},
    };
    HTTPMessage request;
    // One object parses every row, so values left from an earlier row would show. The second row
    // has no query and must clear "x=%41+1"; the last row must reset the keepAlive that the row
    // before it set to true.
    request.query = "stale";
    for (const ParsedRequest& c : cases) {
        SCOPED_TRACE(std::string(c.head));
        ASSERT_TRUE(request.parseRequest(c.head.data(), c.head.data() + c.head.size()));
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.version, c.version);
        EXPECT_EQ(request.headers, c.headers);
        EXPECT_EQ(request.keepAlive, c.keepAlive);
    }
}

TEST(HttpMessageParseRequest, MalformedHeads) {
    // Control bytes are refused in the method, target, header names and values, although
    // parse_http_head() accepts NUL and a lone LF as ordinary bytes. The row with \x00 needs the
    // sv suffix, as a view built from a plain literal would end at the NUL.
    const std::string_view cases[] = {
        "GET / HTTP/1.1\r\nHost:h\r\n\r\n",         // no space after the colon
        "GET / HTTP/1.1\r\nHo\tst: h\r\n\r\n",      // control byte in a name
        "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n",     // control byte in a value
        "GET / HTTP/1.1\r\nHost: a\nb: c\r\n\r\n",  // lone LF in a value
        "GET /\x01 HTTP/1.1\r\n\r\n",
        "G\x7f\x00T / HTTP/1.1\r\n\r\n"sv,
        "GET /?q\x1b HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\n\r\n\r\n",
        "GET\r\n\r\n",
    };
    for (const std::string_view head : cases) {
        HTTPMessage request;
        EXPECT_FALSE(request.parseRequest(head.data(), head.data() + head.size()))
            << ::testing::PrintToString(std::string(head));
    }
}

}  // namespace
