/*
 * Cuts the serial byte stream into frames from STX to ETX, has a vexgate object decode each one,
 * and notifies the observers of those that parse. Bytes stay in input until their frame is
 * complete, so a frame may arrive over several reads. In the other direction, timers and incoming
 * messages supply attribute names, which become request frames sent on the same port.
 */
#include "selvok.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "framework/kmr_daemon.h"
#include "gatewayconfig.h"
#include "selvokcommands.h"
#include "vexgate.h"

namespace vxg {

selvok::~selvok() {
    // The timers hold this object and pointers into requested_, so they must go before either
    // does.
    for (int id : timers_)
        kmr()->timer.delete_timer(static_cast<unsigned>(id));
}

void selvok::on_data() {
    vexgate msg;
    for (;;) {
        const size_t stx = input.find(vexgate::kStx);
        if (stx == std::string::npos) {
            if (input.size() > kMaxGarbageBytes) {
                if (garbage_.occur())
                    std::printf("Discarding serial data without frame start on %s\n",
                                port().c_str());
                input.erase(0, input.size() - kKeptGarbageBytes);
            }
            return;
        }
        input.erase(0, stx);
        const size_t etx = input.find(vexgate::kEtx);
        if (etx == std::string::npos) {
            if (input.size() <= kMaxFrameBytes)
                return;
            if (unended_.occur())
                std::printf("Dropping frame start without end on %s (%zu bytes)\n", port().c_str(),
                            input.size());
            // A later frame start may still end in time.
            const size_t last = input.rfind(vexgate::kStx);
            // A last of 0 means the overlong start is the only STX, so all of input goes. With 300
            // bytes and a second STX at 100, the remaining 200 are kept.
            const bool keep = last != 0 && input.size() - last <= kMaxFrameBytes;
            input.erase(0, keep ? last : input.size());
            continue;
        }
        // Hex digits never hold STX: an STX before the end starts a new frame, and the one
        // before it never ended.
        if (const size_t last = input.rfind(vexgate::kStx, etx); last > 0) {
            if (unended_.occur())
                std::printf("Dropping frame start without end on %s (%zu bytes)\n", port().c_str(),
                            last);
            input.erase(0, last);
            continue;
        }
        const std::string frame = input.substr(0, etx + 1);
        // Removed before parsing, so a frame that fails is not met again on the next pass.
        input.erase(0, etx + 1);
        garbage_.clear();
        unended_.clear();
        try {
            msg.set(frame);
        } catch (const std::exception& e) {
            if (bad_frames_.occur())
                std::printf("Parsing serial data failed (%s): %s\n", e.what(),
                            printable(frame).c_str());
            continue;
        }
        bad_frames_.clear();
        notify(&msg);
    }
}

void selvok::start() {
    int delay = 1;
    for (const auto& [interval, name] : gateway_config::instance()->messages) {
        if (interval <= 0)
            continue;
        // A list never moves its elements as it grows, so the address handed to the timer stays
        // good for timed_request; a vector could move them.
        requested_.push_back(name);
        timers_.push_back(kmr()->timer.create_timer(
            delay++, interval, KMRT<selvok, &selvok::timed_request>, &requested_.back(), this));
    }
}

void selvok::timed_request(void* name) {
    request_named(*static_cast<std::string*>(name));
}

void selvok::request_named(const std::string& name) {
    std::string lower = name;
    // The names in the command table are lower case, so a request matches in whatever case it is
    // written.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    send(selvok_request_frame(selvok_command_code(lower)));
    // Blocks the calling thread for 10 ms after each request.
    usleep(kRequestPauseMicroseconds);
}

void selvok::update(message* msg) {
    const attribute a = msg->value();
    std::printf("SERIAL: received msg %s ::: %s\n", a.first.c_str(), a.second.c_str());
    const std::string frame = selvok_request_frame(selvok_command_code(a.second));
    std::printf("SERIAL REQ: <%s>\n", printable(frame).c_str());
    send(frame);
}

void inject_test_frame(serial& source) {
    // The two blanks only hold room for STX and ETX. The last byte is the check: 17^08^00^12 is
    // 0D.
    std::string frame = " 170800120D ";
    frame.front() = vexgate::kStx;
    frame.back() = vexgate::kEtx;
    source.input = frame;
    source.on_data();
}

}  // namespace vxg
