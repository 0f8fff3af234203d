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

#include "base/utilities.h"
#include "http_test_server.h"
#include "log_capture.h"
#include "socket_test_data.h"
#include "wait_until.h"

namespace {

constexpr size_t kBigFileBytes = 1 << 20;

void write_text(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// curl's view of one request: the status code, content type and body (-I: the head only).
struct CurlResult {
    std::string code, type, headers, body;
};

CurlResult curl(const std::string& options, const std::string& url) {
    TempDirectory out;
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
    const size_t space = printed.find(' ');
    return {printed.substr(0, space), space == std::string::npos ? "" : printed.substr(space + 1),
            read_file(out.file("head")), read_file(out.file("body"))};
}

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
        EXPECT_NE(got.headers.find("\r\nServer: tarvikd\r\n"), std::string::npos) << got.headers;
        EXPECT_NE(got.headers.find("Content-Length: " + std::to_string(c.body.size())),
                  std::string::npos);
    }
}

TEST_F(HttpServerClientTest, CurlGetsAMebibyteIntact) {
    const CurlResult got = curl("", server.url("/big.bin"));
    EXPECT_EQ(got.code, "200");
    EXPECT_EQ(got.body.size(), kBigFileBytes);
    EXPECT_TRUE(got.body == pattern(kBigFileBytes));
}

TEST_F(HttpServerClientTest, CurlSeesRedirectMissingFileAndHead) {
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
        const auto head = peer.response(true);
        ASSERT_TRUE(head);
        EXPECT_NE(head->header("Content-Length"), "0");
        EXPECT_TRUE(peer.quietFor(100) || peer.closedByServer()) << path;
    }
}

// Root reads every file; the server's thread gives that up, so an unreadable file stays so.
void drop_file_read_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST_F(HttpServerClientTest, UnreadableFileIsForbidden) {
    write_text(server.root().file("secret.txt"), "secret");
    ASSERT_EQ(chmod(server.root().file("secret.txt").c_str(), 0), 0);
    call_on_loop(server.thread(), drop_file_read_override);
    const CurlResult got = curl("", server.url("/secret.txt"));
    EXPECT_EQ(got.code, "403");
    EXPECT_EQ(got.body.find("secret"), std::string::npos);
}

TEST_F(HttpServerClientTest, RefusedRequests) {
    struct Case {
        std::string request, status;
    };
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
    EXPECT_EQ(ask("GET / HTTP/1.0\r\n\r\n")->statusLine, "HTTP/1.0 200 OK");
}

// Heads the parser cannot take, and lengths that cannot be read, get 400 and a close.
TEST_F(HttpServerClientTest, MalformedHeadsAreRefusedAndClosed) {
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
    const std::string body(HTTPServerClient::kMaxContentLength, 'b');
    const std::string keepAlive = "Host: h\r\nConnection: keep-alive\r\n";
    peer.send("POST /body HTTP/1.1\r\n" + keepAlive + "Content-Length: 131072\r\n\r\n");
    for (size_t at = 0; at < body.size(); at += 10000)
        peer.send(body.substr(at, 10000));
    EXPECT_EQ(peer.response()->body, "got 131072");

    // A length without digits counts as none; one of 0 passes through an empty body.
    peer.send("GET /echo HTTP/1.1\r\n" + keepAlive + "Content-Length: abc\r\n\r\n");
    EXPECT_EQ(peer.response()->body, "/echo|");
    peer.send("POST /body HTTP/1.1\r\n" + keepAlive + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(peer.response()->body, "got 0");
    peer.send("POST /body HTTP/1.1\r\n" + keepAlive + "Content-Length:  +3xyz\r\n\r\nabc");
    EXPECT_EQ(peer.response()->body, "got 3");
}

TEST_F(HttpServerClientTest, KeepAliveServesPipelinedRequestsInOrder) {
    RawHttpPeer peer(server.port());
    const std::string keepAlive = " HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n";
    // Sent in pieces: a head is answered only once its end has arrived.
    peer.send("GET /echo?q=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n");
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
    const auto head = peer.response(true);
    EXPECT_EQ(head->header("Content-Length"), "10");
    EXPECT_EQ(peer.response()->body, "/echo/a b/c|");
    EXPECT_TRUE(peer.quietFor(50));
}

TEST_F(HttpServerClientTest, FullBufferWithoutAHeadIsRefused) {
    RawHttpPeer peer(server.port());
    peer.send("GET /" + std::string(HTTPServerClient::kInputBytes, 'a'));
    const auto response = peer.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(peer.closedByServer());
}

}  // namespace
