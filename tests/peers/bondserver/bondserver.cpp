// A bonding server for tests, written from what the client sends and relies on, with encoders and
// decoders of its own: TLS (or plain "GET ") on a loopback port, the upgrade reply, the "auth"
// challenge checked against the shared constant and the tunnel password, "start" with members
// the test chooses, and afterwards the control packets: data acknowledged in arrival order,
// values requests answered; a plain "GET " with the TCP upgrade becomes a data connection whose
// frames are acknowledged on the channel's control connection. One thread per connection.
//
// Usage: bondserver CERT.pem KEY.pem. Commands arrive as JSON lines on standard input, what the
// server saw leaves as JSON lines on standard output (see bond_server.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

constexpr char kAuthConstant[] = TARVIK_AUTH_CONSTANT;
constexpr size_t kMaxInputBytes = 1 << 20;  // a client that sends more is cut off
constexpr int kPollMs = 20;

std::mutex outputMutex;
std::mutex stateMutex;
json script = json::object();                 // guarded by stateMutex
std::map<std::string, std::string> sessions;  // client session -> server session
int sessionCounter = 0;
std::atomic<bool> acking{true};
std::atomic<int> dropGeneration{0};
std::atomic<int> shutdownGeneration{0};
// Sequence numbers of frames that came on a TCP data connection, by its token, until the
// channel's control connection acknowledges them.
std::mutex tcpAckMutex;
std::map<std::string, std::vector<uint16_t>> tcpAcks;
constexpr size_t kFrameHead = 10;
constexpr size_t kMaxFrame = 2000;

void emit(json event) {
    std::lock_guard lock(outputMutex);
    std::cout << event.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

std::string random_text(size_t length) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += kAlphabet[pick(generator)];
    return text;
}

std::string base64(const unsigned char* bytes, size_t length) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (i + 1 < length)
            group |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        text += kDigits[group >> 18 & 63];
        text += kDigits[group >> 12 & 63];
        text += i + 1 < length ? kDigits[group >> 6 & 63] : '=';
        text += i + 2 < length ? kDigits[group & 63] : '=';
    }
    return text;
}

std::string expected_response(const std::string& challenge, const std::string& secret) {
    const std::string text = challenge + kAuthConstant + secret;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A control packet head: sequence big-endian, type little-endian.
std::string packet_head(uint16_t sequence, uint32_t type) {
    std::string head(6, '\0');
    head[0] = char(sequence >> 8);
    head[1] = char(sequence);
    for (int i = 0; i < 4; ++i)
        head[2 + i] = char(type >> (8 * i));
    return head;
}

class Connection {
  public:
    Connection(int descriptor, SSL_CTX* context) : fd_(descriptor), context_(context) {}
    ~Connection() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }

    void run();

  private:
    bool open();
    // Appends what arrives within one poll; false when the connection ended.
    bool receive(std::string& into);
    bool send(const std::string& bytes);
    bool readHead(std::string& line, json& headers);
    bool nextLine(std::string& line);
    void handshake();
    json startMessage(const json& auth, const json& settings);
    void carryData();
    // A TCP data connection: the upgrade reply, then frames recorded, acknowledged on the
    // channel's control connection and those of a flow sent back.
    void carryFrames(const std::string& line);
    bool readFrame(const uint8_t* bytes, size_t length, long& used);
    bool sendTcpAcks();
    // Bytes used of the input, 0 when its first packet is incomplete, -1 to end.
    long readPacket(const uint8_t* bytes, size_t length);

    int fd_;
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    bool plain_ = false;
    std::string input_;
    uint16_t sequence_ = 0;
    int channel_ = -1;
    int drops_ = dropGeneration;
    int shutdowns_ = shutdownGeneration;
    // The reply token of the channel's TCP data connection, on its control and data connection.
    std::string tcpToken_;
    uint16_t frameSequence_ = 0;
};

bool Connection::open() {
    char first[4];
    if (recv(fd_, first, sizeof first, MSG_PEEK | MSG_WAITALL) != sizeof first)
        return false;
    plain_ = std::string(first, sizeof first) == "GET ";
    if (plain_)
        return true;
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) == 1)
        return true;
    emit({{"event", "tls-failed"}});
    return false;
}

bool Connection::receive(std::string& into) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) == 0)
            return true;
    }
    char buffer[16384];
    const int got =
        plain_ ? int(::recv(fd_, buffer, sizeof buffer, 0)) : SSL_read(ssl_, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    into.append(buffer, size_t(got));
    return into.size() <= kMaxInputBytes;
}

bool Connection::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int n = plain_
                          ? int(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL))
                          : SSL_write(ssl_, bytes.data() + done, int(bytes.size() - done));
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool Connection::readHead(std::string& line, json& headers) {
    size_t end;
    while ((end = input_.find("\r\n\r\n")) == std::string::npos)
        if (dropGeneration != drops_ || !receive(input_))
            return false;
    const std::string head = input_.substr(0, end + 2);
    input_.erase(0, end + 4);
    size_t at = head.find("\r\n");
    line = head.substr(0, at);
    for (at += 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string field = head.substr(at, next - at);
        const size_t colon = field.find(':');
        if (colon != std::string::npos)
            headers[field.substr(0, colon)] = field.substr(field.find_first_not_of(' ', colon + 1));
        at = next + 2;
    }
    return true;
}

bool Connection::nextLine(std::string& line) {
    size_t end;
    while ((end = input_.find('\n')) == std::string::npos)
        if (dropGeneration != drops_ || !receive(input_))
            return false;
    line = input_.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    input_.erase(0, end + 1);
    return true;
}

json Connection::startMessage(const json& auth, const json& settings) {
    const std::string clientSession = auth.value("session", "");
    std::string session;
    {
        std::lock_guard lock(stateMutex);
        auto found = sessions.find(clientSession);
        if (found == sessions.end())
            found = sessions.emplace(clientSession, "S" + std::to_string(++sessionCounter)).first;
        session = found->second;
    }
    json start = {
        {"action", "start"},
        {"session", session},
        {"channelSession", random_text(32)},
        {"host", "0.0.0.0"},
        {"port", "44343"},
        {"flowGroups", auth.value("maxFlowGroups", 32)},
        {"proxyFlows", auth.value("maxProxyFlows", 1)},
        {"maxFragmentSize", 1400},
        {"hmac", 0},
        {"transportMode", 0},
        {"preferSSL", true},
        {"handshake", random_text(32)},
        {"response", random_text(32)},
        {"net",
         {{"ip", "10.77.0.2"},
          {"gateway", "10.77.0.1"},
          {"netmask", "24"},
          {"dns", "10.77.0.1"},
          {"routes", json::array({"10.78.0.0/16"})}}},
    };
    // A member set to null by the test is left out.
    const json overrides = settings.value("start", json::object());
    for (const auto& [key, value] : overrides.items()) {
        if (value.is_null())
            start.erase(key);
        else
            start[key] = value;
    }
    return start;
}

void Connection::handshake() {
    std::string line;
    json headers = json::object();
    if (!readHead(line, headers))
        return;
    json settings;
    {
        std::lock_guard lock(stateMutex);
        settings = script;
    }
    emit({{"event", "request"}, {"line", line}, {"headers", headers}, {"plain", plain_}});
    if (plain_ && headers.value("Upgrade", "") == "--Tarvik-Tunnel-TCP") {
        carryFrames(line);
        return;
    }
    if (settings.contains("raw")) {
        // Hostile replies: the bytes as given, repeated, then silence or an end.
        const std::string raw = settings["raw"];
        for (int i = 0; i < settings.value("rawRepeat", 1); ++i)
            if (!send(raw))
                return;
        const std::string hold = settings.value("rawHold", "");
        while (hold == "read" && dropGeneration == drops_ && receive(input_))
            input_.clear();
        while (hold == "still" && dropGeneration == drops_)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        return;
    }
    if (settings.value("silent", false)) {
        while (dropGeneration == drops_ && receive(input_))
            input_.clear();
        return;
    }
    const std::string prefix = "GET /tunnel/";
    const size_t connectAt = line.find("/connect/");
    if (line.rfind(prefix, 0) == 0 && connectAt != std::string::npos)
        channel_ = std::atoi(line.c_str() + connectAt + 9);
    const int status = settings.value("status", 201);
    const std::string reason = settings.value("reason", "Created");
    const std::string challenge = random_text(24);
    if (!send("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n"))
        return;
    if (status != 201)
        return;
    if (!send(json{{"action", "auth"}, {"challenge", challenge}}.dump() + "\r\n") ||
        !nextLine(line))
        return;
    json answer = json::parse(line, nullptr, false);
    const std::string password = settings.value("password", "");
    const bool valid = answer.is_object() && answer.value("action", "") == "auth" &&
                       answer.value("response", "") == expected_response(challenge, password);
    emit({{"event", "auth"}, {"answer", answer}, {"valid", valid}});
    if (!valid) {
        send(R"({"action":"close","reason":"Authentication failed"})"
             "\r\n");
        return;
    }
    if (settings.contains("close")) {
        send(json{{"action", "close"}, {"reason", settings["close"]}}.dump() + "\r\n");
        return;
    }
    const json start = startMessage(answer, settings);
    if (start.value("transportMode", 0) == 1)
        tcpToken_ = start.value("response", "");
    emit({{"event", "start"}, {"channel", channel_}, {"message", start}});
    if (!send(start.dump() + "\r\n" + settings.value("afterStart", std::string())))
        return;
    carryData();
}

void Connection::carryData() {
    for (;;) {
        if (dropGeneration != drops_)
            return;
        if (shutdownGeneration != shutdowns_) {
            shutdowns_ = shutdownGeneration;
            if (!send(packet_head(sequence_++, 10)))
                return;
        }
        if (!receive(input_) || !sendTcpAcks())
            return;
        size_t at = 0;
        for (;;) {
            const long used = readPacket(reinterpret_cast<const uint8_t*>(input_.data()) + at,
                                         input_.size() - at);
            if (used < 0)
                return;
            if (used == 0)
                break;
            at += size_t(used);
        }
        input_.erase(0, at);
    }
}

void Connection::carryFrames(const std::string& line) {
    const size_t end = line.find(' ', 5);
    tcpToken_ = line.substr(5, end == std::string::npos ? end : end - 5);
    if (!send("HTTP/1.1 201 Created\r\n\r\n"))
        return;
    while (dropGeneration == drops_ && receive(input_)) {
        size_t at = 0;
        long used = 0;
        while (readFrame(reinterpret_cast<const uint8_t*>(input_.data()) + at, input_.size() - at,
                         used) &&
               used > 0)
            at += size_t(used);
        if (used < 0)
            return;
        input_.erase(0, at);
    }
}

// used: bytes of one whole frame, 0 when incomplete, -1 for a frame over the size or a failed
// echo.
bool Connection::readFrame(const uint8_t* bytes, size_t length, long& used) {
    used = 0;
    if (length < kFrameHead)
        return false;
    const size_t size = kFrameHead + be16(bytes + 8);
    if (size > kMaxFrame) {
        emit({{"event", "bad-frame"}, {"size", size}});
        used = -1;
        return false;
    }
    if (length < size)
        return false;
    const uint16_t sequence = be16(bytes);
    const uint16_t flow = be16(bytes + 2);
    emit({{"event", "frame"},
          {"sequence", sequence},
          {"flow", flow},
          {"fragment", uint32_t(be16(bytes + 4)) << 16 | be16(bytes + 6)},
          {"length", size - kFrameHead}});
    {
        std::lock_guard lock(tcpAckMutex);
        tcpAcks[tcpToken_].push_back(sequence);
    }
    used = long(size);
    if (flow == 0xffff)
        return true;
    std::string echo(reinterpret_cast<const char*>(bytes), size);
    echo[0] = char(frameSequence_ >> 8);
    echo[1] = char(frameSequence_);
    ++frameSequence_;
    if (!send(echo))
        used = -1;
    return used > 0;
}

bool Connection::sendTcpAcks() {
    if (tcpToken_.empty() || !acking)
        return true;
    std::vector<uint16_t> numbers;
    {
        std::lock_guard lock(tcpAckMutex);
        numbers.swap(tcpAcks[tcpToken_]);
    }
    if (numbers.empty())
        return true;
    std::string ack = packet_head(sequence_++, 4);
    ack += char(numbers.size() >> 8);
    ack += char(numbers.size());
    for (const uint16_t n : numbers) {
        ack += char(n >> 8);
        ack += char(n);
    }
    return send(ack);
}

long Connection::readPacket(const uint8_t* bytes, size_t length) {
    if (length < 6)
        return 0;
    const uint16_t sequence = be16(bytes);
    const uint32_t type = le32(bytes + 2);
    auto whole = [&](size_t size) { return length >= size ? long(size) : 0L; };
    switch (type) {
        case 3: {  // data: channel sequence, flow, payload length, fragment, payload
            if (length < 16)
                return 0;
            const size_t size = 16 + be16(bytes + 10);
            if (length < size)
                return 0;
            const uint16_t channelSequence = be16(bytes + 6);
            emit({{"event", "packet"},
                  {"channel", channel_},
                  {"type", 3},
                  {"sequence", channelSequence},
                  {"flow", be16(bytes + 8)},
                  {"length", size - 16}});
            if (acking) {
                std::string ack = packet_head(sequence_++, 4);
                ack += char(0);
                ack += char(1);
                ack += char(channelSequence >> 8);
                ack += char(channelSequence);
                if (!send(ack))
                    return -1;
            }
            return long(size);
        }
        case 4:  // acknowledgements: count, numbers
            return length < 8 ? 0 : whole(8 + 2 * size_t(be16(bytes + 6)));
        case 5: {  // values request: index
            if (length < 8)
                return 0;
            const uint16_t index = le16(bytes + 6);
            emit({{"event", "packet"},
                  {"channel", channel_},
                  {"type", 5},
                  {"sequence", sequence},
                  {"index", index}});
            // A description tree, as servers describe their settings.
            const std::string text = json{
                {"server",
                 {{"type", "uint32"},
                  {"value", index},
                  {"description", "Index asked for"},
                  {"readOnly", true}}}}.dump();
            std::string response = packet_head(sequence_++, 7);
            response += char(index);
            response += char(index >> 8);
            response += char(text.size());
            response += char(text.size() >> 8);
            if (!send(response + text))
                return -1;
            return 8;
        }
        case 6:
        case 7:  // settings, response: index, text length, text
            return length < 10 ? 0 : whole(10 + size_t(le16(bytes + 8)));
        case 8:
        case 9:  // group acknowledgement, error report: body length, body
            return length < 8 ? 0 : whole(8 + size_t(le16(bytes + 6)));
        default:
            emit({{"event", "bad-packet"}, {"type", type}, {"sequence", sequence}});
            return -1;
    }
}

void Connection::run() {
    if (open())
        handshake();
    emit({{"event", "closed"}, {"channel", channel_}});
}

void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const json command = json::parse(line, nullptr, false);
        const std::string name = command.is_object() ? command.value("cmd", "") : "";
        if (name == "script") {
            std::lock_guard lock(stateMutex);
            script = command.value("script", json::object());
        } else if (name == "ack") {
            acking = command.value("on", true);
        } else if (name == "drop") {
            ++dropGeneration;
        } else if (name == "shutdown") {
            ++shutdownGeneration;
        }
        emit({{"event", "done"}, {"cmd", name}});
    }
    _exit(0);  // the test went away
}

SSL_CTX* make_context(const char* certificate, const char* key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "bondserver: cannot use certificate %s with key %s\n", certificate,
                     key);
        return nullptr;
    }
    return context;
}

int listen_loopback(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bondserver CERT.pem KEY.pem\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = make_context(argv[1], argv[2]);
    uint16_t port = 0;
    const int listener = context != nullptr ? listen_loopback(port) : -1;
    if (listener < 0)
        return 1;
    std::thread(read_commands).detach();
    emit({{"event", "listening"}, {"port", port}});
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread([fd, context] { Connection(fd, context).run(); }).detach();
    }
}
