// A scripted quick-connect service for tests of the client: HTTPS (or plain HTTP) on a free port
// of 127.0.0.1, one connection at a time. It writes its port to DIR/port once it listens, records
// every request it reads as one JSON line in DIR/requests and answers connection N as the script
// DIR/reply.N says, else as DIR/reply (both read afresh for each connection).
//
//   quickconnectpeer DIR
//
// TLS when DIR/cert.pem and DIR/key.pem exist. A script is a JSON object:
//   "mode":    "reply" (default; answers and waits for the client to close), "close" (answers
//              and closes), "silent" (reads, never answers), "noread" (never reads),
//              "hangup" (closes at once, TLS not even started), "endless" (a head, then body
//              bytes until the client goes)
//   "status":  status code text, default "200"; "reason" default "OK"
//   "body":    the body text, or "json": a value sent as its compact text
//   "framing": "length" (default), "chunked" or "none"; "chunk": bytes per chunk (default all)
//   "raw":     bytes sent instead of head and body
//   "pieces":  send in writes of this many bytes with a pause between them
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

constexpr size_t kMaxRequestBytes = size_t{1} << 20;
constexpr auto kPiecePause = std::chrono::milliseconds(2);
constexpr size_t kEndlessBlockBytes = 16384;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

// One accepted connection, plain or TLS, blocking.
class Connection {
  public:
    Connection(int fd, SSL_CTX* context) : fd_(fd) {
        if (context != nullptr) {
            ssl_ = SSL_new(context);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~Connection() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        close(fd_);
    }
    bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
    std::string serverName() const {
        const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
        return name ? name : "";
    }
    long receive(char* buffer, size_t size) {
        return ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(size)) : recv(fd_, buffer, size, 0);
    }
    bool send(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const long n =
                ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                     : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void waitForClose() {
        char buffer[4096];
        while (receive(buffer, sizeof buffer) > 0) {
        }
    }
    // Without reading: until the client closes its end.
    void waitForHangup() {
        pollfd p{fd_, POLLRDHUP, 0};
        while (poll(&p, 1, -1) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
        }
    }

  private:
    int fd_;
    SSL* ssl_ = nullptr;
};

// Our own reading of the client's request: head lines, then Content-Length bytes.
json read_request(Connection& connection) {
    std::string bytes;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
        const long got = connection.receive(buffer, sizeof buffer);
        if (got <= 0 || bytes.size() > kMaxRequestBytes)
            return {{"error", "no complete head"}, {"bytes", bytes}};
        bytes.append(buffer, static_cast<size_t>(got));
    }
    json request = {{"headers", json::array()}};
    std::istringstream head(bytes.substr(0, headEnd + 2));
    std::string line;
    std::getline(head, line);
    request["line"] = line.substr(0, line.size() - 1);
    size_t length = 0;
    while (std::getline(head, line) && line.size() > 1) {
        line.pop_back();  // CR
        const size_t colon = line.find(": ");
        const std::string name = line.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
        request["headers"].push_back({name, value});
        if (name == "Content-Length")
            length = std::stoul(value);
    }
    std::string body = bytes.substr(headEnd + 4);
    while (body.size() < length) {
        const long got = connection.receive(buffer, sizeof buffer);
        if (got <= 0)
            break;
        body.append(buffer, static_cast<size_t>(got));
    }
    request["body"] = body;
    return request;
}

void append_record(const std::string& path, json record) {
    std::ofstream out(path, std::ios::app);
    out << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::string chunked(const std::string& body, size_t chunk) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string response_bytes(const json& script) {
    if (script.contains("raw"))
        return script["raw"].get<std::string>();
    const std::string body =
        script.contains("json") ? script["json"].dump() : script.value("body", std::string());
    const std::string framing = script.value("framing", std::string("length"));
    std::string head = "HTTP/1.1 " + script.value("status", std::string("200")) + " " +
                       script.value("reason", std::string("OK")) + "\r\n";
    if (framing == "chunked")
        return head + "Transfer-Encoding: chunked\r\n\r\n" +
               chunked(body, script.value("chunk", body.size() + 1));
    if (framing == "length")
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

bool send_script(Connection& connection, const json& script) {
    const std::string bytes = response_bytes(script);
    const size_t piece = script.value("pieces", bytes.size() + 1);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!connection.send(bytes.substr(at, piece)))
            return false;
        if (piece < bytes.size())
            std::this_thread::sleep_for(kPiecePause);
    }
    return true;
}

void serve(Connection& connection, const json& script, const std::string& recordPath, int n) {
    const std::string mode = script.value("mode", std::string("reply"));
    if (mode == "hangup")
        return;
    if (mode == "noread") {
        connection.waitForHangup();
        return;
    }
    if (!connection.handshake()) {
        append_record(recordPath, {{"n", n}, {"error", "handshake"}});
        return;
    }
    json request = read_request(connection);
    request["n"] = n;
    request["sni"] = connection.serverName();
    append_record(recordPath, request);
    if (mode == "silent") {
        connection.waitForClose();
        return;
    }
    if (mode == "endless") {
        const std::string block(kEndlessBlockBytes, 'x');
        if (connection.send("HTTP/1.1 200 OK\r\n\r\n"))
            while (connection.send(block)) {
            }
        return;
    }
    if (send_script(connection, script) && mode != "close")
        connection.waitForClose();
}

json read_script(const std::string& dir, int n) {
    const std::string numbered = dir + "/reply." + std::to_string(n);
    const std::string text = read_text(exists(numbered) ? numbered : dir + "/reply");
    return text.empty() ? json::object() : json::parse(text);
}

SSL_CTX* server_context(const std::string& dir) {
    if (!exists(dir + "/cert.pem"))
        return nullptr;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context, (dir + "/cert.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    return context;
}

int listen_on_free_port(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("quickconnectpeer: listen");
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: quickconnectpeer DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = argv[1];
    SSL_CTX* context = server_context(dir);
    if (context == nullptr && exists(dir + "/cert.pem"))
        return 1;
    uint16_t port = 0;
    const int listener = listen_on_free_port(port);
    if (listener < 0)
        return 1;
    // Written whole, then renamed: the test reads it as soon as it appears.
    const std::string portPath = dir + "/port";
    std::ofstream(portPath + ".new") << port << "\n";
    rename((portPath + ".new").c_str(), portPath.c_str());
    for (int n = 1;; ++n) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Connection connection(fd, context);
        serve(connection, read_script(dir, n), dir + "/requests", n);
        fflush(stdout);
    }
}
