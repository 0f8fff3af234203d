/*
 * Plays the device end of a serial line on a pseudo terminal. The serving thread reads what the
 * other side writes, cuts it into requests and looks up a prepared reply for each, while the
 * test's thread sends, adds replies and reads the record. The mutex guards the partial input, the
 * record and the replies, not the writes to the master.
 */
#include "serialsim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

SerialSim::SerialSim() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot create a pseudo terminal");
    slave_path_ = ptsname(master_);
    thread_ = std::thread([this] { serve(); });
}

SerialSim::~SerialSim() {
    stop_ = true;
    // Joined before the close because serve() uses master_ without a lock. After vanish() this
    // joins the empty thread left there, and master_ is -1.
    thread_.join();
    if (master_ >= 0)
        close(master_);
}

bool SerialSim::wait_raw(std::chrono::milliseconds timeout) const {
    const auto until = clock::now() + timeout;
    while (clock::now() < until) {
        termios tio{};
        // On Linux the master reports the slave side's settings; a cleared ICANON is what counts
        // as raw here.
        if (tcgetattr(master_, &tio) == 0 && (tio.c_lflag & ICANON) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool SerialSim::send(const std::string& bytes, std::chrono::milliseconds timeout) {
    const auto until = clock::now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Tested only after a write that made no progress, so even a zero timeout gets one
        // attempt.
        if (clock::now() >= until)
            return false;
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return true;
}

void SerialSim::answer(const std::string& request, const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[request] = reply;
}

std::vector<SerialSim::Request> SerialSim::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void SerialSim::vanish() {
    stop_ = true;
    thread_.join();
    close(master_);
    master_ = -1;
    // The destructor joins once more, which needs a joinable thread.
    thread_ = std::thread([] {});
}

void SerialSim::serve() {
    char buf[512];
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // An idle line still wakes the loop every 20 ms to look at stop_.
        if (poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0)
            take(std::string(buf, static_cast<size_t>(n)));
        else
            // No slave open (between the program's close and reopen): the master hangs up.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Requests end with ETX (vehicle-interface protocol) or LF (FMS polls).
void SerialSim::take(const std::string& bytes) {
    // Collected under the lock and sent after it: send() can block for seconds and would hold up
    // answer() and requests().
    std::vector<std::string> replies;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += bytes;
        size_t end;
        // A read may end inside a request or hold several: "ab", ETX, "cd" gives the request "ab"
        // with its ETX and leaves "cd" pending.
        while ((end = pending_.find_first_of("\x03\n")) != std::string::npos) {
            const std::string request = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            requests_.push_back({clock::now(), request});
            const auto it = answers_.find(request);
            if (it != answers_.end())
                replies.push_back(it->second);
        }
        // Only an unterminated rest is left here, so the limit drops no complete request.
        if (pending_.size() > 4096)
            pending_.clear();
    }
    for (const std::string& reply : replies)
        send(reply);
}

namespace {

std::string encode(const std::vector<uint8_t>& bytes, uint8_t check) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out(1, '\x02');
    auto put = [&](uint8_t b) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    };
    for (uint8_t b : bytes)
        put(b);
    put(check);
    out += '\x03';
    return out;
}

uint8_t xor_of(const std::vector<uint8_t>& bytes) {
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}

}  // namespace

// For {0x12, 0x34} the check is 0x26, and the frame is STX, "123426", ETX.
std::string SerialSim::frame(const std::vector<uint8_t>& bytes_without_check) {
    return encode(bytes_without_check, xor_of(bytes_without_check));
}

std::string SerialSim::bad_check_frame(const std::vector<uint8_t>& bytes_without_check) {
    // XOR with a nonzero value changes any check: 0x26 becomes 0x7C.
    return encode(bytes_without_check, static_cast<uint8_t>(xor_of(bytes_without_check) ^ 0x5A));
}
