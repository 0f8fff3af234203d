/*
 * Relays positions over one TCP connection in a single-threaded select() loop. run() connects,
 * sends the login and then watches the gateway socket and the input together. Input lines pass
 * through relay(), which parses and encodes them, to sendFrame(), which writes them to the socket.
 * The first data from the gateway must be a valid login reply. Input is handled from the first
 * pass on, without waiting for that reply.
 */
#include "gpsrelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gprmcfix.h"
#include "loginreply.h"
#include "positionframe.h"

namespace {

constexpr size_t kLoginBytes = 80;  // at most 79 characters are sent

std::string chomp(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

GpsRelay::GpsRelay(const GpsRelaySettings& settings) : settings_(settings) {}

// Both descriptors stay at -1 until opened, so this also cleans up after a setup that stopped
// halfway. Standard input is not stored in source_ and stays open.
GpsRelay::~GpsRelay() {
    if (socket_ >= 0)
        close(socket_);
    if (source_ >= 0)
        close(source_);
}

bool GpsRelay::connectAndLogin() {
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) {
        perror("socket");
        return false;
    }
    struct sockaddr_in gateway {};
    gateway.sin_family = AF_INET;
    gateway.sin_port = htons(settings_.port);
    gateway.sin_addr = settings_.gateway;
    if (connect(socket_, reinterpret_cast<sockaddr*>(&gateway), sizeof(gateway)) < 0) {
        perror("connect");
        return false;
    }
    printf("Sending login request\n");
    char login[kLoginBytes];
    // snprintf() cuts a long login to fit the buffer, and strlen() then counts what is really
    // there. The terminating NUL is not sent.
    snprintf(login, sizeof(login), "LOGIN: Q-BAY/%s:%s@%s", settings_.telephone.c_str(),
             settings_.password.c_str(), settings_.user.c_str());
    // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would otherwise
    // end the process.
    if (send(socket_, login, strlen(login), MSG_NOSIGNAL) < 0) {
        printf("Error: login failed\n");
        return false;
    }
    return true;
}

int GpsRelay::run() {
    if (!connectAndLogin())
        return 1;
    if (settings_.interval > 0) {
        // O_NONBLOCK lets the open of a FIFO return at once even when no writer is present. This
        // descriptor just serves select(), as readSourceLine() opens the path again for the data.
        source_ = open(settings_.source.c_str(), O_RDONLY | O_NONBLOCK);
        if (source_ < 0) {
            printf("Error: opening fifo failed\n");
            return 1;
        }
    }
    const int input = settings_.interval > 0 ? source_ : STDIN_FILENO;
    int status = 0;
    for (;;) {
        // select() overwrites the set with its result, so it is rebuilt on each pass.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        FD_SET(input, &readable);
        if (select(std::max(socket_, input) + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            perror("select");
            break;
        }
        if (FD_ISSET(socket_, &readable) && !onSocketReadable(status))
            break;
        if (FD_ISSET(input, &readable) && !onInputReadable())
            break;
        // The sleep follows whichever descriptor woke the loop, so with an interval the gateway's
        // data also waits up to that long.
        if (settings_.interval > 0)
            sleep(static_cast<unsigned>(settings_.interval));
    }
    return status;
}

bool GpsRelay::onSocketReadable(int& status) {
    uint8_t reply[kReplyBytes];
    const ssize_t received = recv(socket_, reply, sizeof(reply), 0);
    if (received <= 0) {
        perror("recv");
        return false;
    }
    // Data after the login is dropped, but it has to be received, or select() would report the
    // socket as readable on each pass.
    if (loggedIn_)
        return true;
    printf("Checking login reply\n");
    const std::optional<LoginReply> accepted =
        parse_login_reply(reply, static_cast<size_t>(received));
    if (!accepted) {
        printf("Login failed: ");
        // The reply has no terminating NUL, so it is written by its length.
        fwrite(reply, 1, static_cast<size_t>(received), stdout);
        printf("\nLogin reply: failure\n");
        status = 1;
        return false;
    }
    // The asctime form, which asctime_r itself cannot give for years past 9999.
    char date[64];
    strftime(date, sizeof(date), "%a %b %e %H:%M:%S %Y\n", &accepted->time);
    char address[INET_ADDRSTRLEN];
    printf("Login reply date: %s", date);
    printf("Login reply addr: %s\n",
           inet_ntop(AF_INET, &accepted->address, address, sizeof(address)));
    loggedIn_ = true;
    return true;
}

bool GpsRelay::onInputReadable() {
    if (settings_.interval > 0) {
        std::string line;
        if (!readSourceLine(line))
            return false;
        printf("Buffer fifo: %s\n", line.c_str());
        relay(line);
        return true;
    }
    std::vector<std::string> lines;
    const bool open = readStandardInputLines(lines);
    // The lines are relayed before the end of input is reported, so a last line without a line
    // feed still goes out.
    for (const std::string& line : lines) {
        printf("Buffer stdin: %s\n", line.c_str());
        relay(line);
    }
    return open;
}

// Opening the path anew makes a regular file start at its top, so each pass picks up its current
// first line. A source that cannot be opened or yields no line ends the loop through
// onInputReadable().
bool GpsRelay::readSourceLine(std::string& line) {
    FILE* file = fopen(settings_.source.c_str(), "r");
    if (file == nullptr)
        return false;
    char buffer[kLineBytes];
    const bool got = fgets(buffer, sizeof(buffer), file) != nullptr;
    fclose(file);
    if (got)
        line = chomp(buffer);
    return got;
}

// Every line complete in what standard input has; an over-long line keeps its first 199
// characters. False at the end of input, after the last unterminated line.
bool GpsRelay::readStandardInputLines(std::vector<std::string>& lines) {
    char buffer[kLineBytes];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
    // An interrupted read counts as a pass without lines and keeps the loop running.
    if (count < 0 && errno == EINTR)
        return true;
    if (count <= 0) {
        if (!pending_.empty())
            lines.push_back(chomp(pending_));
        pending_.clear();
        return false;
    }
    // One read may hold several lines or part of one. Whatever follows the last line feed stays in
    // pending_ for the next call.
    for (ssize_t i = 0; i < count; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
            if (!discarding_)
                lines.push_back(chomp(pending_));
            pending_.clear();
            discarding_ = false;
        } else if (!discarding_) {
            pending_ += c;
            // A line of 450 characters is handed over once its 199th arrives, and the other 251
            // are dropped. With exactly 199, the line feed just ends the discarding and adds no
            // second, empty line.
            if (pending_.size() == kLineBytes - 1) {
                lines.push_back(pending_);
                pending_.clear();
                discarding_ = true;
            }
        }
    }
    return true;
}

void GpsRelay::relay(const std::string& line) {
    // Searching backwards from position 0 tests the prefix alone. Other sentences are passed over
    // silently, while a malformed "$GPRMC" is reported below.
    if (line.rfind("$GPRMC", 0) != 0)
        return;
    const std::optional<GprmcFix> fix = parse_gprmc(line);
    if (!fix) {
        printf("Skipped: not a valid $GPRMC sentence\n");
        return;
    }
    printf(
        "** Sending: lat = %d, lon = %d, date = %d-%02d-%02d %02d:%02d:%02d, speed = %d, "
        "dir = %d\n",
        fix->latitude, fix->longitude, fix->year, fix->month, fix->day, fix->hour, fix->minute,
        fix->second, fix->speed, fix->course);
    sendFrame(frame_record(encode_position_record(*fix)));
}

// A gateway that stops reading loses positions rather than stopping the relay: a frame is sent
// only while the socket has room for it.
void GpsRelay::sendFrame(const std::vector<uint8_t>& frame) {
    // The zero timeout makes poll() report the state without waiting. Errors and hang-ups also
    // count as events, so POLLOUT is tested as well as the return value.
    struct pollfd writable = {socket_, POLLOUT, 0};
    if (poll(&writable, 1, 0) != 1 || !(writable.revents & POLLOUT)) {
        printf("Gateway not reading: position dropped\n");
        return;
    }
    if (send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
        perror("send");
}
