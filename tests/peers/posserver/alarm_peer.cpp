/*
 * Reassembles length-prefixed alarm frames from a byte stream, parses them and produces the
 * replies. on_bytes() buffers its input, so frames may arrive in pieces or several at once, and
 * returns the bytes to send back. One mutex guards the buffer, the chosen reply and the results,
 * so a test may call set_reply(), frames() and bad_frames() from another thread.
 */
#include "alarm_peer.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char kBodyStart[] = "HEAD(NET=";

}  // namespace

// The prefix does not count itself: a 16-byte body gets "0010". Bodies must stay below 65536 bytes
// to fit the four digits on_bytes() reads.
std::string AlarmPeer::with_length(const std::string& body) {
    char length[8];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(body.size()));
    return length + body;
}

std::string AlarmPeer::reply(const std::string& net, const std::string& crit,
                             const std::string& fb) {
    const std::string s(1, kSep);
    std::string body = "HEAD(NET=" + net + s;
    if (!crit.empty())
        body += "CRIT=" + crit + s;
    body += "IFB(FB=" + fb + s + "))" + kEnd;
    return with_length(body);
}

void AlarmPeer::set_reply(const std::string& reply) {
    std::lock_guard lock(mutex_);
    reply_ = reply;
}

std::string AlarmPeer::on_bytes(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    buffer_ += bytes;
    std::string out;
    while (buffer_.size() >= 4) {
        const size_t length = std::strtoul(buffer_.substr(0, 4).c_str(), nullptr, 16);
        // An incomplete frame stays in the buffer until a later call brings the rest.
        if (buffer_.size() < 4 + length)
            break;
        AlarmFrame frame;
        frame.body = buffer_.substr(4, length);
        buffer_.erase(0, 4 + length);
        frame.arrived = std::chrono::steady_clock::now();
        if (frame.body.compare(0, sizeof kBodyStart - 1, kBodyStart) != 0 ||
            frame.body.size() < 3 ||
            frame.body.substr(frame.body.size() - 3) != std::string("))") + kEnd) {
            // The frame has already left the buffer, so parsing goes on at the next prefix; a bad
            // frame gets no reply.
            ++bad_;
            continue;
        }
        // Items are KEY=value ended by the separator; group names precede '('.
        std::string inner = frame.body.substr(5, frame.body.size() - 8);
        size_t start = 0;
        for (size_t end; (end = inner.find(kSep, start)) != std::string::npos; start = end + 1) {
            std::string item = inner.substr(start, end - start);
            // Drops group names: "IFB(FB=0" becomes "FB=0", stored as FB with value 0.
            const size_t open = item.rfind('(');
            if (open != std::string::npos)
                item.erase(0, open + 1);
            const size_t eq = item.find('=');
            if (eq != std::string::npos)
                frame.items[item.substr(0, eq)] = item.substr(eq + 1);
        }
        frames_.push_back(frame);
        out += reply_;
    }
    return out;
}

std::vector<AlarmFrame> AlarmPeer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

int AlarmPeer::bad_frames() const {
    std::lock_guard lock(mutex_);
    return bad_;
}
