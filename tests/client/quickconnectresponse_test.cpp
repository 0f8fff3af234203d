/*
 * Feeds raw HTTP responses to a QuickConnectResponse and checks the progress, body, status and
 * error text it reports. A table of wire texts goes through one parameterized test, which replays
 * each text in many splits because a connection may deliver bytes in any grouping. The separate
 * tests cover the exact byte that completes a body, the size bound, the wording of an error and
 * reuse after clear().
 */
#include "quickconnectresponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Progress = QuickConnectResponse::Progress;

// Ends with the blank line that closes the head, so whatever a case appends is read as the body,
// starting at a size line.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct ResponseCase {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::string wire;
    Progress progress;
    std::string body;  // when complete
};

// The same bytes fed whole, cut once at every position, and one byte at a time.
std::vector<std::vector<std::string>> splits(const std::string& wire) {
    std::vector<std::vector<std::string>> all{{wire}};
    // Running from 1 to size - 1 keeps both parts non-empty. For "abc" the result is {abc}, {a,
    // bc}, {ab, c} and {a, b, c}.
    for (size_t cut = 1; cut < wire.size(); ++cut)
        all.push_back({wire.substr(0, cut), wire.substr(cut)});
    std::vector<std::string> bytes;
    for (const char c : wire)
        bytes.emplace_back(1, c);
    all.push_back(bytes);
    return all;
}

class QuickConnectResponseRead : public testing::TestWithParam<ResponseCase> {};

TEST_P(QuickConnectResponseRead, GivesTheSameOutcomeHoweverTheBytesAreSplit) {
    const ResponseCase& c = GetParam();
    for (const auto& blocks : splits(c.wire)) {
        QuickConnectResponse response;
        // Feeding goes on after Complete or Failed, so later bytes must leave the outcome alone,
        // such as "garbage" arriving bytewise after the body {} is complete.
        for (const std::string& block : blocks)
            response.feed(block.data(), block.size());
        ASSERT_EQ(response.progress(), c.progress) << "in " << blocks.size() << " blocks";
        if (c.progress == Progress::Complete) {
            ASSERT_EQ(response.body(), c.body) << "in " << blocks.size() << " blocks";
        }
    }
}

// Chunk sizes are hexadecimal and count data bytes only: in Chunked, 5 takes {"a": and 3 takes
// 1}\n, while A takes ten bytes. A size line of 0 completes the body, with or without a blank line
// after it. In ChunkNotEndedByCrLf, 2 takes ab and then cd stands where CRLF is due. A missing or
// empty Content-Length leaves the response Incomplete, whereas a malformed or too large one makes
// it Failed.
INSTANTIATE_TEST_SUITE_P(
    Responses, QuickConnectResponseRead,
    testing::Values(
        ResponseCase{"Chunked", kChunkedHead + "5\r\n{\"a\":\r\n3\r\n1}\n\r\n0\r\n\r\n",
                     Progress::Complete, "{\"a\":1}\n"},
        ResponseCase{"ChunkExtensionAndUpperHex", kChunkedHead + "A;name=x\r\n0123456789\r\n0\r\n",
                     Progress::Complete, "0123456789"},
        ResponseCase{"EmptyChunkedBody", kChunkedHead + "0\r\n\r\n", Progress::Complete, ""},
        ResponseCase{"ChunkDataHoldingCrLf", kChunkedHead + "4\r\n\r\n\r\n\r\n0\r\n",
                     Progress::Complete, "\r\n\r\n"},
        ResponseCase{"ChunkedWithoutItsLastChunk", kChunkedHead + "3\r\nabc\r\n",
                     Progress::Incomplete, ""},
        ResponseCase{"ChunkShorterThanItsSize", kChunkedHead + "5\r\nabc", Progress::Incomplete,
                     ""},
        ResponseCase{"ChunkSizeNotHex", kChunkedHead + "zz\r\nabc\r\n0\r\n", Progress::Failed, ""},
        ResponseCase{"ChunkSizeLineEmpty", kChunkedHead + "\r\nabc\r\n0\r\n", Progress::Failed, ""},
        ResponseCase{"ChunkSizeOverflowing", kChunkedHead + "ffffffffffffffffffff1\r\nab\r\n",
                     Progress::Failed, ""},
        ResponseCase{"ChunkNotEndedByCrLf", kChunkedHead + "2\r\nabcd\r\n0\r\n", Progress::Failed,
                     ""},
        ResponseCase{"ContentLength",
                     "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"result\":\"ok\"}",
                     Progress::Complete, "{\"result\":\"ok\"}"},
        ResponseCase{"ContentLengthWithBytesBeyond",
                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}garbage", Progress::Complete,
                     "{}"},
        ResponseCase{"ZeroLength", "HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n",
                     Progress::Complete, ""},
        ResponseCase{"NoLength", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n{}", Progress::Incomplete,
                     ""},
        ResponseCase{"EmptyLength", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n{}",
                     Progress::Incomplete, ""},
        ResponseCase{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}",
                     Progress::Failed, ""},
        ResponseCase{"LengthWithTrailingText", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n{}",
                     Progress::Failed, ""},
        ResponseCase{"LengthBeyondTheBound",
                     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n{}",
                     Progress::Failed, ""},
        // Header names are matched exactly; the first of two counts.
        ResponseCase{"LowerCaseTransferEncoding",
                     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                     "0\r\n",
                     Progress::Complete, "0\r\n"},
        ResponseCase{"FirstLengthCounts",
                     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                     Progress::Complete, "a"},
        ResponseCase{"UnparsableHead", "HTTP/1.1 200\r\n\r\n{}", Progress::Failed, ""},
        ResponseCase{"HeaderWithoutSpace", "HTTP/1.1 200 OK\r\nContent-Length:2\r\n\r\n{}",
                     Progress::Failed, ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// The body has 15 bytes, so 14 must leave it Incomplete and the last one must complete it without
// waiting for more.
TEST(QuickConnectResponse, CompletesExactlyWithTheLastBodyByte) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n";
    const std::string body = "{\"result\":\"ok\"}";
    QuickConnectResponse response;
    EXPECT_EQ(response.feed(head.data(), head.size()), Progress::Incomplete);
    EXPECT_EQ(response.feed(body.data(), 14), Progress::Incomplete);
    EXPECT_EQ(response.feed(body.data() + 14, 1), Progress::Complete);
    EXPECT_EQ(response.status(), "200");
    EXPECT_EQ(response.body(), body);
}

TEST(QuickConnectResponse, FailsOnceTheBoundIsReached) {
    // A quarter of the bound, so a few blocks reach it. Though x is no hex digit, the unended size
    // line must fail for its length, not its content.
    const std::string block(QuickConnectResponse::kMaxBytes / 4, 'x');
    const std::string starts[] = {
        "",                         // a head that never ends
        "HTTP/1.1 200 OK\r\n\r\n",  // a body without a length
        kChunkedHead,               // a size line that never ends
        kChunkedHead + "1000\r\n",  // chunks that never end
    };
    for (const std::string& start : starts) {
        QuickConnectResponse response;
        response.feed(start.data(), start.size());
        int blocks = 0;
        while (response.progress() == Progress::Incomplete && blocks < 100) {
            // Hexadecimal 1000 is 4096, so each block fills the open chunk, ends it and opens the
            // next, leaving only the bound to cause a failure. A hundred blocks carry 400 KiB of
            // data; a bound well above that would leave this start Incomplete when the loop gives
            // up.
            const std::string more =
                start == starts[3] ? std::string(4096, 'y') + "\r\n1000\r\n" : block;
            response.feed(more.data(), more.size());
            ++blocks;
        }
        EXPECT_EQ(response.progress(), Progress::Failed) << start;
        // Tells the bound's failure from a parse error, which would also end the loop.
        EXPECT_NE(response.error().find("exceeds"), std::string::npos) << response.error();
    }
}

TEST(QuickConnectResponse, ErrorsQuoteOnlyTheStartOfABadValueInPrintableBytes) {
    // The bare line feed doesn't end the size line; the CRLF does. The error quotes 32 bytes:
    // ?[2J? with escape and line feed replaced, then 27 z's.
    const std::string wire = kChunkedHead + "\x1b[2J\n" + std::string(100, 'z') + "\r\n";
    QuickConnectResponse response;
    ASSERT_EQ(response.feed(wire.data(), wire.size()), Progress::Failed);
    EXPECT_EQ(response.error(), "bad chunk size line '?[2J?" + std::string(27, 'z') + "'");
}

TEST(QuickConnectResponse, ClearStartsANewResponse) {
    QuickConnectResponse response;
    const std::string bad = "garbage\r\n\r\n";
    ASSERT_EQ(response.feed(bad.data(), bad.size()), Progress::Failed);
    response.clear();
    const std::string good = "HTTP/1.1 201 Made\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(response.feed(good.data(), good.size()), Progress::Complete);
    EXPECT_EQ(response.status(), "201");
}

}  // namespace
