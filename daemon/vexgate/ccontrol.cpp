/*
 * Keeps the newest value of each forwarded attribute and writes it on a timer as a text command to
 * a local stream socket. update() only stores; tick() reopens a lost connection and sends whatever
 * is due. interval_of() consults the configuration on each call and so decides both what is stored
 * and when it is sent. A failed send closes the socket, and on_lost() sets the earliest time for
 * the next attempt.
 */
#include "ccontrol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "framework/kmr_daemon.h"
#include "gatewayconfig.h"

namespace vxg {
namespace {

void replace_first(std::string& text, const std::string& marker, const std::string& by) {
    const size_t at = text.find(marker);
    if (at != std::string::npos)
        text.replace(at, marker.size(), by);
}

// Vehicle bytes end up inside a comma-separated command line of the admin service.
std::string command_safe(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (c >= 0x20 && c < 0x7f && c != ',')
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

// Uptime is unaffected by changes to the wall clock, so the intervals and delays measured with it
// hold. If the file cannot be read, the result is 0.
int32_t uptime_seconds() {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return static_cast<int32_t>(seconds);
}

ccontrol::ccontrol(const std::string& name, const std::string& format)
    : name_(name), format_(format) {
    timer_ = kmr()->timer.create_timer(kTickSeconds, kTickSeconds, KMRT<ccontrol, &ccontrol::tick>,
                                       nullptr, this);
}

ccontrol::~ccontrol() {
    kmr()->timer.delete_timer(static_cast<unsigned>(timer_));
    ccontrol::close();
}

void ccontrol::open() {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("Cannot create socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, kAdminSocketPath, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // A failed attempt must leave -1 behind, since tick() tells from it that a reconnect is
        // due.
        fd = -1;
        throw std::runtime_error(std::string("Cannot connect to ") + kAdminSocketPath);
    }
    // Reading shows when the service goes away.
    listen();
}

void ccontrol::close() {
    if (fd <= 0)
        return;
    // Deregistered before closing, because the system may give the same number to the next
    // descriptor opened.
    kmr()->fd.remove_fd(fd);
    ::close(fd);
    fd = -1;
}

void ccontrol::on_lost() {
    input.clear();
    reconnect_at_ = uptime_seconds() + kReconnectDelaySeconds;
}

// Only the attribute is converted to upper case, so a configured name has to be in upper case to
// match. Entries with an interval below 1 are passed over.
int32_t ccontrol::interval_of(const std::string& attribute) {
    std::string upper = attribute;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const auto& [interval, name] : gateway_config::instance()->messages) {
        if (name == upper && interval >= 1)
            return interval;
    }
    return -1;
}

void ccontrol::update(message* msg) {
    const attribute a = msg->value();
    if ((a.first.empty() && a.second.empty()) || interval_of(a.first) == -1)
        return;
    // last_sent is left alone, so several updates within one interval lead to one command with the
    // newest value.
    latest_[a.first].value = a.second;
}

// With name "gps" and format "%attr=%value", the attribute "SPEED" and value "1,5" give "gptxt
// gps,SPEED=15"; the comma is filtered out.
std::string ccontrol::command(const std::string& attribute, const std::string& value) const {
    std::string text = format_;
    replace_first(text, "%attr", attribute);
    replace_first(text, "%value", command_safe(value));
    return "gptxt " + name_ + "," + text;
}

void ccontrol::tick(void*) {
    const int32_t now = uptime_seconds();
    if (fd < 0)
        reconnect(now);
    for (auto& [attribute, e] : latest_) {
        // With an interval of 10 and a last send at 100, the command goes out from 110 on. The
        // stored value is repeated each interval even without a new update.
        if (interval_of(attribute) > now - e.last_sent)
            continue;
        send_command(command(attribute, e.value));
        // Also set when the command was dropped, so that value is not retried before its next
        // interval.
        e.last_sent = now;
        // This blocks the caller: twenty due attributes hold up the tick for at least 10 ms.
        usleep(kCommandPauseMicroseconds);
    }
}

void ccontrol::reconnect(int32_t now) {
    if (now < reconnect_at_)
        return;
    try {
        open();
    } catch (const std::exception& e) {
        if (unreachable_.occur())
            std::printf("NMEA %s: %s, retrying every %d s\n", name_.c_str(), e.what(),
                        kReconnectDelaySeconds);
        reconnect_at_ = now + kReconnectDelaySeconds;
        return;
    }
    unreachable_.clear();
    std::printf("NMEA %s: connected to %s again\n", name_.c_str(), kAdminSocketPath);
}

void ccontrol::send_command(const std::string& text) {
    if (fd < 0)
        return;
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(text.size())) {
        not_reading_.clear();
        return;
    }
    // Nothing was taken in this case, so the connection remains usable and only this command is
    // lost.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (not_reading_.occur())
            std::printf("NMEA %s: admin service is not reading, dropping commands\n",
                        name_.c_str());
        return;
    }
    // A command cut short or a connection that failed: start over on a fresh one.
    std::printf("NMEA %s: sending to %s failed (%s), reconnecting\n", name_.c_str(),
                kAdminSocketPath, n < 0 ? std::strerror(errno) : "short write");
    close();
    // close() sets no delay itself, so the waiting time has to be set here. The rest of the tick's
    // commands then find no socket and return.
    on_lost();
}

}  // namespace vxg
