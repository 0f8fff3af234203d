/*
 * Drives the HTTP and WebSocket connection class over real loopback sockets, from plain file
 * requests to peers that stall, flood or vanish. The fixture starts a server and fills its web
 * root; requests then go through curl, which gives an independent client's view, or through a raw
 * peer that controls the exact bytes and their timing. The WebSocket fixture adds a peer whose
 * handshake is already done. Connections end on the server's threads, so checks of their number or
 * of the log poll with a time limit where the event may still be on its way.
 */
#include "web/httpserverclient.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/utilities.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "socket_test_data.h"
#include "wait_until.h"

namespace {

// The test with the shrinking file expects this size written out as 1048576 in the log, so the two
// must change together.
constexpr size_t kBigFileBytes = 1 << 20;

void write_text(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of the statement, so a
    // request made afterwards finds the whole file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// curl's view of one request: the status code, content type and body (-I: the head only).
struct CurlResult {
    std::string code, type, headers, body;
};

CurlResult curl(const std::string& options, const std::string& url) {
    // Lives until the return statement has read both files back, then removes them. The name is
    // new for each call, so no call sees an earlier head or body.
    TempDirectory out;
    // The URL stands in single quotes to keep ? and & from the shell, so it must not contain a
    // single quote itself; the options are unquoted and may be several words.
    const std::string command = "curl -s -g --max-time 20 " + options + " -D " + out.file("head") +
                                " -o " + out.file("body") + " -w '%{http_code} %{content_type}' '" +
                                url + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string printed;
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr)
        printed += buffer;
    if (pipe != nullptr)
        pclose(pipe);
    // Split at the first space only, since a type can hold spaces too: "200 text/html;
    // charset=utf-8" gives "200" and "text/html; charset=utf-8". If curl printed nothing, the code
    // is empty and the comparison fails.
    const size_t space = printed.find(' ');
    return {printed.substr(0, space), space == std::string::npos ? "" : printed.substr(space + 1),
            read_file(out.file("head")), read_file(out.file("body"))};
}

// Each test has its own server and web root, so one that truncates a file or takes its permissions
// away does not affect the next.
class HttpServerClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_text(server.root().file("index.html"), "<p>home</p>");
        write_text(server.root().file("app.js"), "let x = 1;");
        write_text(server.root().file("style.css"), "p {}");
        write_text(server.root().file("photo.JPG"), "jpeg?");
        write_text(server.root().file("logo.svg"), "<svg/>");
        write_text(server.root().file("empty.txt"), "");
        write_text(server.root().file("sub/index.html"), "<p>sub</p>");
        write_text(server.root().file("a/c.css"), "c {}");
        write_text(server.root().file("big.bin"), pattern(kBigFileBytes));
    }

    // One request on a fresh connection.
    std::optional<HttpResponse> ask(const std::string& request, bool headOnly = false) {
        // The peer is local: its socket closes on return, so this suits a single exchange even
        // when the request asks for keep-alive.
        RawHttpPeer peer(server.port());
        peer.send(request);
        return peer.response(headOnly);
    }

    TestHttpServer server;
};

TEST_F(HttpServerClientTest, CurlGetsFilesWithTheirTypes) {
    struct Case {
        std::string path, type, body;
    };
    // A path that ends in a slash is answered with the index.html of that directory. %61 is the
    // letter a, so /%61pp.js names app.js.
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "<p>home</p>"},
        {"/app.js", "application/javascript; charset=utf-8", "let x = 1;"},
        {"/style.css", "text/css", "p {}"},
        {"/photo.JPG", "text/plain", "jpeg?"},
        {"/logo.svg", "image/svg+xml", "<svg/>"},
        {"/empty.txt", "text/plain", ""},
        {"/sub/", "text/html; charset=utf-8", "<p>sub</p>"},
        {"/a/b/../c.css", "text/css", "c {}"},
        {"/a/./c.css", "text/css", "c {}"},
        {"/%61pp.js", "application/javascript; charset=utf-8", "let x = 1;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const CurlResult got = curl("", server.url(c.path));
        EXPECT_EQ(got.code, "200");
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.body, c.body);
        // The line break in front ties the match to the start of a header line.
        EXPECT_NE(got.headers.find("\r\nServer: tarvikd\r\n"), std::string::npos) << got.headers;
        EXPECT_NE(got.headers.find("Content-Length: " + std::to_string(c.body.size())),
                  std::string::npos);
    }
}

TEST_F(HttpServerClientTest, CurlGetsAMebibyteIntact) {
    const CurlResult got = curl("", server.url("/big.bin"));
    EXPECT_EQ(got.code, "200");
    EXPECT_EQ(got.body.size(), kBigFileBytes);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two mebibytes.
    EXPECT_TRUE(got.body == pattern(kBigFileBytes));
}

TEST_F(HttpServerClientTest, CurlSeesRedirectMissingFileAndHead) {
    // A directory named without its slash is redirected to the name with one, and the Location
    // expected below has lost the query.
    const CurlResult moved = curl("", server.url("/sub?x=1"));
    EXPECT_EQ(moved.code, "301");
    EXPECT_NE(moved.headers.find("HTTP/1.1 301 Moved\r\nLocation: /sub/\r\nServer: tarvikd\r\n"),
              std::string::npos)
        << moved.headers;
    EXPECT_EQ(curl("-L", server.url("/sub")).body, "<p>sub</p>");

    const CurlResult missing = curl("", server.url("/nothing.html"));
    EXPECT_EQ(missing.code, "404");
    EXPECT_EQ(missing.type, "text/html");
    EXPECT_EQ(missing.body,
              "<!DOCTYPE html>\n<html><head><title>Not Found</title></head><body><h1>Not "
              "Found</h1><p>The resource could not be found.</p><hr><i>Tarvik Server</i></body>"
              "</html>");

    const CurlResult head = curl("-I", server.url("/app.js"));
    EXPECT_EQ(head.code, "200");
    EXPECT_EQ(head.type, "application/javascript; charset=utf-8");
    EXPECT_NE(head.headers.find("Content-Length: 10\r\n"), std::string::npos);
}

TEST_F(HttpServerClientTest, HeadSendsNoContent) {
    for (const std::string path : {"/app.js", "/missing"}) {
        RawHttpPeer peer(server.port());
        peer.send("HEAD " + path + " HTTP/1.0\r\n\r\n");
        // Read as head only: otherwise the peer would wait for the announced content, which must
        // not come.
        const auto head = peer.response(true);
        ASSERT_TRUE(head);
        EXPECT_NE(head->header("Content-Length"), "0");
        // A close makes the socket readable too, so quietFor alone would fail on it;
        // closedByServer then tells a plain end from stray content bytes.
        EXPECT_TRUE(peer.quietFor(100) || peer.closedByServer()) << path;
    }
}

// Root reads every file; the server's thread gives that up, so an unreadable file stays so.
void drop_file_read_override() {
    // Version 3 of this interface uses two data elements of 32 capabilities each, hence the array
    // of two. The 0 is the pid and stands for the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    // Both capabilities have numbers below 32, so they are found in the first element.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST_F(HttpServerClientTest, UnreadableFileIsForbidden) {
    write_text(server.root().file("secret.txt"), "secret");
    ASSERT_EQ(chmod(server.root().file("secret.txt").c_str(), 0), 0);
    // Capabilities belong to a thread, so the call has to run on the server's loop; the test's own
    // thread keeps its rights.
    call_on_loop(server.thread(), drop_file_read_override);
    const CurlResult got = curl("", server.url("/secret.txt"));
    EXPECT_EQ(got.code, "403");
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
}

TEST_F(HttpServerClientTest, RefusedRequests) {
    struct Case {
        std::string request, status;
    };
    // HTTP/1.1 needs a Host with a value, which the HTTP/1.0 rows may leave out. Paths are judged
    // after decoding, so %2e%2e counts as "..", and /x/../../ fails because its second step climbs
    // above the root. POST /x is well formed but gets 405, as the test handler takes bodies at
    // /body alone.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: \r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /x/../../ HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /%2e%2e/ HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /.. HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /a%00.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /a%0d%0aX:%20y HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET x HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /p HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Method not allowed"},
        {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 405 Method not allowed"},
        {"CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Method not allowed"},
        {"GET /throw HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        RawHttpPeer peer(server.port());
        peer.send(c.request);
        const auto response = peer.response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusLine, c.status);
        EXPECT_EQ(response->header("Server"), "tarvikd");
        EXPECT_EQ(response->header("Content-Type"), "text/html");
        EXPECT_TRUE(peer.closedByServer());
    }
    // The counterpart to the rows above: HTTP/1.0 without a Host is served, so a missing Host is
    // not what got those requests refused.
    EXPECT_EQ(ask("GET / HTTP/1.0\r\n\r\n")->statusLine, "HTTP/1.0 200 OK");
}

// Heads the parser cannot take, and lengths that cannot be read, get 400 and a close.
TEST_F(HttpServerClientTest, MalformedHeadsAreRefusedAndClosed) {
    // Among the faults are a missing space after the colon, a tab in a value, a control character
    // in the path, and a length of 131073, one above the limit of 131072. The status line says
    // HTTP/1.1 even for the request that claimed HTTP/2.0.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nHost:h\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n",
        "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n",
        "PUT / HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: -1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 131073\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: "
        "99999999999\r\n\r\n",
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        RawHttpPeer peer(server.port());
        peer.send(request);
        const auto response = peer.response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(response->header("Connection"), "");
        // Refused before serving: nothing else comes, also with keep-alive asked.
        EXPECT_TRUE(peer.closedByServer());
    }
}

TEST_F(HttpServerClientTest, BodiesUpToTheLimitAreCollected) {
    RawHttpPeer peer(server.port());
    // The head sent below spells the limit out as 131072; if the two differ, the request no longer
    // matches its body.
    const std::string body(HTTPServerClient::kMaxContentLength, 'b');
    const std::string keepAlive = "Host: h\r\nConnection: keep-alive\r\n";
    peer.send("POST /body HTTP/1.1\r\n" + keepAlive + "Content-Length: 131072\r\n\r\n");
    // Thirteen pieces of 10000 bytes and one of 1072. The test handler answers with the size of
    // what a single call brought, so "got 131072" shows that the body was collected first and
    // handed over whole.
    for (size_t at = 0; at < body.size(); at += 10000)
        peer.send(body.substr(at, 10000));
    EXPECT_EQ(peer.response()->body, "got 131072");

    // A length without digits counts as none; one of 0 passes through an empty body.
    peer.send("GET /echo HTTP/1.1\r\n" + keepAlive + "Content-Length: abc\r\n\r\n");
    EXPECT_EQ(peer.response()->body, "/echo|");
    peer.send("POST /body HTTP/1.1\r\n" + keepAlive + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(peer.response()->body, "got 0");
    // Leading spaces and a plus sign are accepted and reading stops at the first character that is
    // no digit, so this length is 3 and "abc" is the whole body.
    peer.send("POST /body HTTP/1.1\r\n" + keepAlive + "Content-Length:  +3xyz\r\n\r\nabc");
    EXPECT_EQ(peer.response()->body, "got 3");
}

TEST_F(HttpServerClientTest, KeepAliveServesPipelinedRequestsInOrder) {
    RawHttpPeer peer(server.port());
    const std::string keepAlive = " HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n";
    // Sent in pieces: a head is answered only once its end has arrived.
    peer.send("GET /echo?q=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n");
    // The blank line that ends the head is still missing, so any answer now would be premature.
    EXPECT_TRUE(peer.quietFor(50));
    peer.send("\r\n");
    EXPECT_EQ(peer.response()->body, "/echo|q=1");

    // A file, an error page and more in one segment: each answered whole, in order.
    peer.send("GET /big.bin" + keepAlive + "GET /missing" + keepAlive + "HEAD /app.js" + keepAlive +
              "GET /echo/a+b%2Fc" + keepAlive);
    const auto big = peer.response();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->header("Connection"), "keep-alive");
    EXPECT_TRUE(big->body == pattern(kBigFileBytes));
    EXPECT_EQ(peer.response()->statusLine, "HTTP/1.1 404 Not Found");
    // Without the head-only flag the peer would take the first 10 bytes of the next response as
    // this one's body, and the rest of the sequence would be misread.
    const auto head = peer.response(true);
    EXPECT_EQ(head->header("Content-Length"), "10");
    // In the path + becomes a space and %2F a slash; the part after the bar is the empty query.
    EXPECT_EQ(peer.response()->body, "/echo/a b/c|");
    EXPECT_TRUE(peer.quietFor(50));
}

TEST_F(HttpServerClientTest, PipelinedRequestsWaitForASlowReader) {
    // Must come before the peer connects, because the listener applies the size when it accepts.
    server.setSendBuffer(4096);
    RawHttpPeer peer(server.port());
    const int small = 4096;
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Short requests with long answers: together far more than the write buffer holds.
    const int count = 2000;
    std::string requests;
    for (int i = 0; i < count; ++i)
        requests +=
            "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n";
    // Requests that cannot be answered yet wait in the input buffer, so together they must fit it.
    // One takes at most 56 bytes, which keeps the 2000 below 112000.
    ASSERT_LT(requests.size(), static_cast<size_t>(HTTPServerClient::kInputBytes));
    peer.send(requests);
    // Gives the server time to run into the full write buffer before the first answer is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < count; ++i) {
        const auto response = peer.response();
        ASSERT_TRUE(response) << i;
        ASSERT_EQ(response->statusLine, "HTTP/1.1 404 Not Found");
    }
}

TEST_F(HttpServerClientTest, FileThatShrinksWhileSentEndsTheConnection) {
    LogCapture log;
    server.setSendBuffer(4096);
    RawHttpPeer peer(server.port());
    const int small = 4096;
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    peer.send("GET /big.bin HTTP/1.0\r\n\r\n");
    // Returns as soon as bytes arrive, so the response has begun before the file is cut. The small
    // buffers on both sides keep most of the mebibyte unsent until then.
    ASSERT_TRUE(peer.quietFor(100) == false);
    ASSERT_EQ(truncate(server.root().file("big.bin").c_str(), 1000), 0);
    // The promised length can no longer be kept: the peer sees the end, not invented bytes.
    EXPECT_TRUE(peer.drainUntilClosed());
    EXPECT_TRUE(log.contains("of a file of 1048576 bytes, closing"));
    EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
}

TEST_F(HttpServerClientTest, FullBufferWithoutAHeadIsRefused) {
    RawHttpPeer peer(server.port());
    // Longer than the input buffer by the five characters of "GET /" and without a blank line, so
    // the end of the head can never arrive.
    peer.send("GET /" + std::string(HTTPServerClient::kInputBytes, 'a'));
    const auto response = peer.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request");
    // A close with input still unread can reach the peer as a reset, which it counts as an end as
    // well.
    EXPECT_TRUE(peer.closedByServer());
}

// The Sec-WebSocket-Accept value in the handshake test is derived from this key, so changing one
// means changing the other.
const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The defaults form a request that is accepted, so a test can spoil one condition at a time.
std::string upgrade_request(const std::string& version = "13",
                            const std::string& connection = "Upgrade",
                            const std::string& upgrade = "websocket") {
    return "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: " + connection + "\r\nUpgrade: " + upgrade +
           "\r\nSec-WebSocket-Key: " + kSampleKey + "\r\nSec-WebSocket-Version: " + version +
           "\r\n\r\n";
}

class WebSocketTest : public HttpServerClientTest {
  protected:
    void SetUp() override {
        HttpServerClientTest::SetUp();
        peer.send(upgrade_request());
        const auto response = peer.response();
        ASSERT_TRUE(response);
        // A fatal failure in SetUp keeps the test body from running on a connection that never
        // became a WebSocket.
        ASSERT_EQ(response->statusLine, "HTTP/1.1 101 Switching protocols");
    }

    void expectText(const std::string& text) {
        const auto frame = peer.frame();
        // On a time-out this leaves only the helper; the calling test goes on and its later
        // expectations may fail too.
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, kWsText);
        EXPECT_TRUE(frame->fin);
        EXPECT_EQ(frame->payload, text);
    }

    // The server is a base class member, so it already listens when this connects, and it outlives
    // the peer on the way down.
    RawHttpPeer peer{server.port()};
};

TEST_F(HttpServerClientTest, WebSocketHandshake) {
    const auto response = ask(upgrade_request("13", "keep-alive, Upgrade"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 101 Switching protocols");
    // Compared as an ordered list, so the order matters and both Connection entries must be there.
    const HTTPHeaderList expected = {{"Upgrade", "WebSocket"},
                                     {"Connection", "Upgrade"},
                                     {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
                                     {"Server", "tarvikd"},
                                     {"Connection", "keep-alive"}};
    EXPECT_EQ(response->headers, expected);

    struct Case {
        std::string request, status;
    };
    // Versions 7, 8 and 13 are taken and 12 is not. Letter case is ignored in both header values,
    // but Connection must include the upgrade and Upgrade must name websocket.
    const Case cases[] = {
        {upgrade_request("8", "UPGRADE", "WebSocket"), "HTTP/1.1 101 Switching protocols"},
        {upgrade_request("7"), "HTTP/1.1 101 Switching protocols"},
        {upgrade_request("12"), "HTTP/1.1 405 Method not allowed"},
        {upgrade_request("13", "keep-alive"), "HTTP/1.1 405 Method not allowed"},
        {upgrade_request("13", "Upgrade", "h2c"), "HTTP/1.1 405 Method not allowed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(c.request)->statusLine, c.status) << c.request;
}

TEST_F(WebSocketTest, TextFramesBothWaysWithFragmentsAndAPingBetween) {
    peer.send(client_frame(kWsText, "hello"));
    expectText("echo:hello");

    peer.send(client_frame(kWsText, "frag", false));
    // A control frame may stand between fragments: it is answered at once, and the text begun with
    // "frag" must survive it.
    peer.send(client_frame(kWsPing, "are you there"));
    const auto pong = peer.frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, kWsPong);
    EXPECT_EQ(pong->payload, "are you there");
    peer.send(client_frame(kWsContinuation, "men", false));
    EXPECT_TRUE(peer.quietFor(50));
    peer.send(client_frame(kWsContinuation, "ted", true, false));
    expectText("echo:fragmented");

    // A failing message handler is logged; the connection goes on.
    peer.send(client_frame(kWsText, "throw") + client_frame(kWsText, "after"));
    expectText("echo:after");
}

TEST_F(WebSocketTest, EveryFrameOfOneSegmentIsAnswered) {
    std::string segment;
    for (int i = 0; i < 50; ++i)
        segment += client_frame(kWsText, std::to_string(i));
    peer.send(segment);
    for (int i = 0; i < 50; ++i)
        expectText("echo:" + std::to_string(i));

    // The largest frame, in many pieces.
    const std::string big =
        client_frame(kWsText, std::string(WebSocketReceiver::kMaxPayloadBytes, 'z'));
    for (size_t at = 0; at < big.size(); at += 4000)
        peer.send(big.substr(at, 4000));
    expectText("size:1048576");
}

TEST_F(HttpServerClientTest, FramesSentWithTheHandshakeAreAnswered) {
    RawHttpPeer peer(server.port());
    // Nothing more is sent after this, so the server must find both frames in the bytes it has
    // already read; waiting for new input would leave them unanswered.
    peer.send(upgrade_request() + client_frame(kWsText, "early") + client_frame(kWsText, "bird"));
    EXPECT_EQ(peer.response()->statusLine, "HTTP/1.1 101 Switching protocols");
    EXPECT_EQ(peer.frame()->payload, "echo:early");
    EXPECT_EQ(peer.frame()->payload, "echo:bird");
}

TEST_F(HttpServerClientTest, MovedConnectionHandlesTheFramesThatCameWithTheHandshake) {
    RawHttpPeer peer(server.port());
    std::string request = upgrade_request();
    request.replace(request.find("/ws"), 3, "/ws-moved");
    peer.send(request + client_frame(kWsText, "early"));
    EXPECT_EQ(peer.response()->statusLine, "HTTP/1.1 101 Switching protocols");
    EXPECT_EQ(peer.frame()->payload, "echo:early");
    // The move is posted and happens later. Waiting for it ensures that "later" is read from the
    // socket by the second thread.
    ASSERT_TRUE(wait_until([&] { return server.movedConnections() == 1; }));
    peer.send(client_frame(kWsText, "later"));
    EXPECT_EQ(peer.frame()->payload, "echo:later");
    peer.send(client_frame(kWsClose, ""));
    EXPECT_EQ(peer.frame()->opcode, kWsClose);
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
}

TEST_F(WebSocketTest, CloseIsEchoedThenTheConnectionCloses) {
    // The two bytes are the status code in network order: 0x03e8 is 1000, a normal closure.
    peer.send(client_frame(kWsClose, "\x03\xe8"));
    const auto echoed = peer.frame();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->opcode, kWsClose);
    EXPECT_EQ(echoed->payload, "\x03\xe8");
    EXPECT_TRUE(peer.closedByServer());
}

TEST_F(HttpServerClientTest, WebSocketViolationsCloseWithoutACloseFrame) {
    std::string over = client_frame(kWsText, "");
    // Byte 1 holds the mask bit 0x80 and the length; 127 means that an eight-byte length follows,
    // which the next line inserts at offset 2.
    over[1] = static_cast<char>(0x80 | 127);  // announces one byte over the limit
    // These bytes read 0x100001, or 1048577. The explicit count of 8 is needed because the text
    // contains zero bytes and would otherwise end at the first.
    over.insert(2, std::string("\0\0\0\0\0\x10\0\x01", 8));
    const std::string cases[] = {
        over,
        client_frame(3, "reserved"),
        client_frame(kWsContinuation, "nothing begun"),
        client_frame(kWsText, "a", false) + client_frame(kWsText, "b"),
    };
    for (const std::string& bytes : cases) {
        RawHttpPeer peer(server.port());
        peer.send(upgrade_request());
        ASSERT_EQ(peer.response()->statusLine, "HTTP/1.1 101 Switching protocols");
        peer.send(bytes);
        // Also fails if a frame arrives first, so it shows that no close frame was sent.
        EXPECT_TRUE(peer.closedByServer());
    }
}

// Hostile peers: each must end only its own connection, with a log line, and leave the server
// serving others.

TEST_F(HttpServerClientTest, PipeliningPeerThatNeverReadsIsClosed) {
    LogCapture log;
    RawHttpPeer hog(server.port());
    const int small = 4096;
    setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request =
        "GET /big.bin HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n";
    std::string flood;
    // Twice what the input buffer holds. The answers stall because nobody reads them, so the
    // requests behind them pile up.
    while (flood.size() < 2 * HTTPServerClient::kInputBytes)
        flood += request;
    // The result is ignored because the server may end the connection while this is still sending.
    hog.send(flood);
    EXPECT_TRUE(wait_until([&] { return log.contains("over 131072 bytes, closing"); }));

    EXPECT_EQ(ask("GET /app.js HTTP/1.0\r\n\r\n")->body, "let x = 1;");
    EXPECT_TRUE(hog.drainUntilClosed());
}

TEST_F(WebSocketTest, PeerThatNeverReadsItsPongsIsClosed) {
    LogCapture log;
    const int small = 4096;
    setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A pong carries its ping's payload back, so each unread answer adds 60000 bytes to what the
    // server has to hold.
    const std::string ping = client_frame(kWsPing, std::string(60000, 'p'));
    // The bound of 100 pings, 6 million bytes, ends the loop if the server never gives up; a
    // failed send means that it has already closed.
    for (int i = 0; i < 100 && !log.contains("does not fit the write buffer"); ++i)
        if (!peer.send(ping))
            break;
    EXPECT_TRUE(wait_until([&] { return log.contains("does not fit the write buffer"); }));
    EXPECT_EQ(ask("GET /app.js HTTP/1.0\r\n\r\n")->body, "let x = 1;");
    EXPECT_TRUE(peer.drainUntilClosed());
}

TEST_F(HttpServerClientTest, ManyConnectionsAndAbruptEndsLeaveNothingBehind) {
    std::vector<std::unique_ptr<RawHttpPeer>> peers;
    // The last entry completes the handshake and then sends just the first five bytes of a frame.
    const std::string partial[] = {
        "GET /app.js HTTP/1.1\r\nHost: h\r\n",                               // head cut short
        "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc",  // body cut short
        "GET /big.bin HTTP/1.0\r\n\r\n",                                     // leaves mid-file
        upgrade_request() + client_frame(kWsText, "cut short").substr(0, 5),
    };
    // One at a time: the listener's backlog is short, and a burst would only wait for SYN
    // retries.
    for (size_t i = 0; i < 100; ++i) {
        peers.push_back(std::make_unique<RawHttpPeer>(server.port()));
        peers.back()->send(partial[i % 4]);
        // Peer i is number i + 1, so more than i must be alive. This also shows that the earlier
        // unfinished connections are still held.
        ASSERT_TRUE(wait_until([&] { return server.connections() > i; }));
    }
    // One more connection is served in full while the hundred unfinished ones remain open.
    EXPECT_EQ(ask("GET /app.js HTTP/1.0\r\n\r\n")->body, "let x = 1;");
    // Destroying the peers closes their sockets, and the server must notice this in all four
    // states.
    peers.clear();
    EXPECT_TRUE(wait_until([&] { return server.connections() == 0; }));
}

}  // namespace
