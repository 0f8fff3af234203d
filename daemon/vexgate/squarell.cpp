/*
 * Polls the port on a timer and cuts what arrives into records that run from "$" to CR. A record
 * that parses is notified whole first, with its text, and then single fields follow as (name,
 * value) pairs in a second squ_data. An unfinished record waits in input for the next read.
 */
#include "squarell.h"

#include <cstdio>
#include <stdexcept>

#include "framework/kmr_daemon.h"
#include "squdata.h"

namespace vxg {

squarell::~squarell() {
    if (timer_ > 0)
        kmr()->timer.delete_timer(static_cast<unsigned>(timer_));
}

void squarell::start() {
    timer_ = kmr()->timer.create_timer(1, kPollSeconds, KMRT<squarell, &squarell::timed_poll>,
                                       nullptr, this);
}

void squarell::poll(const std::string& name) {
    send(name + ",1\r\n");
}

void squarell::update(message* msg) {
    std::printf("SQU: received msg %s\n", printable(msg->text).c_str());
}

void squarell::drop_overlong() {
    if (overlong_.occur())
        std::printf("Dropping FMS record over %zu bytes on %s\n", kMaxRecordBytes, port().c_str());
    // Up to the first CR (or all of the input) nothing can be a record but what follows the
    // last "$" in it.
    const size_t end = input.find('\r');
    // The span includes the CR. It is at least 1, since on_data leaves a "$" at the front, so span
    // - 1 cannot wrap.
    const size_t span = end == std::string::npos ? input.size() : end + 1;
    // Searching back from the span's end ignores any "$" after the CR, which belongs to a later
    // record. With 500 bytes, no CR and a second "$" at 200, the last 300 bytes are kept.
    const size_t last = input.rfind('$', span - 1);
    const bool keep = last != 0 && last != std::string::npos && span - last <= kMaxRecordBytes;
    input.erase(0, keep ? last : span);
}

void squarell::on_data() {
    squ_data msg;
    for (;;) {
        const size_t start = input.find('$');
        if (start == std::string::npos) {
            if (input.size() > kMaxGarbageBytes) {
                if (garbage_.occur())
                    std::printf("Discarding serial data without record start on %s\n",
                                port().c_str());
                input.erase(0, input.size() - kKeptGarbageBytes);
            }
            return;
        }
        input.erase(0, start);
        const size_t end = input.find('\r');
        if (end == std::string::npos) {
            if (input.size() <= kMaxRecordBytes)
                return;
            drop_overlong();
            continue;
        }
        // One read can bring an overlong record together with its CR, so the limit is tested here
        // too.
        if (end + 1 > kMaxRecordBytes) {
            drop_overlong();
            continue;
        }
        const std::string record = input.substr(0, end + 1);
        input.erase(0, end + 1);
        garbage_.clear();
        overlong_.clear();
        try {
            msg.set(record);
        } catch (const std::exception& e) {
            std::printf("Parsing serial data failed (%s): %s\n", e.what(),
                        printable(record).c_str());
            continue;
        }
        if (!msg.known_tag()) {
            if (unknown_tag_.occur())
                std::printf("SQU MSG: %s\n", printable(msg.tag()).c_str());
        } else {
            unknown_tag_.clear();
        }
        notify(&msg);
        for (;;) {
            // Only current is set and text stays empty, so a target, which writes raw text, skips
            // these pairs.
            squ_data pair;
            try {
                pair.set_current(msg.next_value());
            } catch (const std::runtime_error&) {
                // Running out of values is the normal way out of this loop.
                break;
            }
            notify(&pair);
        }
    }
}

}  // namespace vxg
