// A scripted peer of the local control link for tests of the utility: listens on
// 127.0.0.1:5113 (inside the test's own network namespace), appends every request line it gets
// to a record file and answers with the bytes of a reply file, read afresh for each connection.
//
//   controlpeer READY_FILE RECORD_FILE REPLY_FILE [MODE]
//
// MODE: "reply" (default) sends the reply and waits for the client to close, like the bonding
// client; "close" sends it and closes; "silent" sends nothing and waits; "endless" sends bytes
// without a line feed until the client goes away; "hangup" closes each connection unread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

constexpr uint16_t kControlPort = 5113;
constexpr size_t kMaxRequestBytes = size_t{1} << 20;
constexpr size_t kEndlessChunkBytes = 65536;

enum class Mode { Reply, Close, Silent, Endless, Hangup };

std::optional<Mode> mode_of(const std::string& word) {
    if (word == "reply")
        return Mode::Reply;
    if (word == "close")
        return Mode::Close;
    if (word == "silent")
        return Mode::Silent;
    if (word == "endless")
        return Mode::Endless;
    if (word == "hangup")
        return Mode::Hangup;
    return std::nullopt;
}

int listen_on_control_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kControlPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        perror("controlpeer: listen on 127.0.0.1:5113");
        return -1;
    }
    return fd;
}

// The first line without its line feed; none when the client closes before one arrives.
std::optional<std::string> read_request(int fd) {
    std::string line;
    char buffer[4096];
    while (line.size() < kMaxRequestBytes) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        line.append(buffer, static_cast<size_t>(got));
        if (const size_t end = line.find('\n'); end != std::string::npos)
            return line.substr(0, end);
    }
    return std::nullopt;
}

bool send_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void wait_for_close(int fd) {
    char buffer[4096];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

void append_record(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string text = line + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        perror("controlpeer: record");
    if (fd >= 0)
        close(fd);
}

std::string read_reply(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void serve(int fd, Mode mode, const std::string& recordPath, const std::string& replyPath) {
    if (mode == Mode::Hangup)
        return;
    const auto request = read_request(fd);
    if (!request)
        return;
    append_record(recordPath, *request);
    switch (mode) {
        case Mode::Reply:
            if (send_all(fd, read_reply(replyPath)))
                wait_for_close(fd);
            return;
        case Mode::Close:
            send_all(fd, read_reply(replyPath));
            return;
        case Mode::Silent:
            wait_for_close(fd);
            return;
        case Mode::Endless:
            while (send_all(fd, std::string(kEndlessChunkBytes, 'x'))) {
            }
            return;
        case Mode::Hangup:
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto mode = mode_of(argc > 4 ? argv[4] : "reply");
    if (argc < 4 || argc > 5 || !mode) {
        fprintf(stderr, "usage: controlpeer READY_FILE RECORD_FILE REPLY_FILE [MODE]\n");
        return 1;
    }
    const int listener = listen_on_control_port();
    if (listener < 0)
        return 1;
    if (!std::ofstream(argv[1])) {
        perror("controlpeer: ready file");
        return 1;
    }
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd, *mode, argv[2], argv[3]);
        close(fd);
    }
}
