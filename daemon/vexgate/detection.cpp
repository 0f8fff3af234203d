/*
 * Tries each known source type on one serial port at the same time. detect_source gives every
 * candidate a pseudo terminal: bytes from the real port are copied to all masters, and what a
 * candidate writes comes back through its master and goes out on the real port. An obs per
 * candidate turns its first non-empty message into the type name, which detection::update stores
 * before raising SIGHUP to end the event loop. A timer raises the same signal when nothing is
 * decoded, and the result then stays "unknown".
 */
#include "detection.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/kmr_daemon.h"
#include "selvok.h"
#include "squarell.h"

namespace vxg {
namespace {

void raise_hangup(void*) {
    raise(SIGHUP);
}

// Owns one candidate and its watcher. The attach calls link them by plain pointers, so end_attempt
// has to cut those links before either object goes.
struct attempt_member {
    std::unique_ptr<serial> candidate;
    std::unique_ptr<detection::obs> watcher;
    int probe_timer = -1;
};

// A new pseudo terminal's master; -1 on failure.
int open_master() {
    // O_NONBLOCK keeps on_data from stalling on a candidate that reads slowly. The grantpt and
    // unlockpt calls must succeed before the candidate can open the other side.
    const int fd = posix_openpt(O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Clears the list at the end, so a second call, as clean_up makes after a finished attempt, does
// nothing.
void end_attempt(detection& d, std::vector<attempt_member>& members) {
    for (attempt_member& m : members) {
        // The probe timer must not reach a candidate that is gone.
        if (m.probe_timer > 0)
            kmr()->timer.delete_timer(static_cast<unsigned>(m.probe_timer));
        m.watcher->subject::detach(&d);
        m.candidate->subject::detach(m.watcher.get());
        m.candidate.reset();
        m.watcher.reset();
    }
    members.clear();
}

}  // namespace

void detection::obs::update(message* msg) {
    if (msg->text.empty())
        return;
    plain found(name);
    notify(&found);
}

detection::detection() {
    candidates = {
        {"squarell", [] { return std::make_unique<squarell>(); }},
        {"selvok", [] { return std::make_unique<selvok>(); }},
    };
}

detection::~detection() {
    for (int fd : masters) {
        kmr()->fd.remove_fd(fd);
        ::close(fd);
    }
    masters.clear();
}

void detection::on_data() {
    for (int fd : masters) {
        // A candidate that does not keep up loses bytes, as on a real line.
        [[maybe_unused]] const ssize_t n = ::write(fd, input.data(), input.size());
    }
    input.clear();
}

// Only the first report counts: once result has left "unknown", later candidates cannot replace
// it.
void detection::update(message* msg) {
    if (result != "unknown")
        return;
    result = msg->text;
    raise(SIGHUP);
}

void detection::from_candidate(int fd, void*) {
    char buf[kCandidateReadBytes];
    // On Linux, reading a master whose other side has closed fails with EIO, which reaches the
    // branch that stops watching. The descriptor stays in masters, and the destructor closes it.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        send(std::string(buf, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The candidate's side closed: stop watching instead of waking up for ever.
        kmr()->fd.remove_fd(fd);
    }
}

std::string detect_source(detection& d, const std::string& device, int32_t rate, bool announce) {
    if (announce)
        syslog(LOG_INFO, "canbus: detecting device on %s", device.c_str());
    std::vector<attempt_member> members;
    auto clean_up = [&] {
        end_attempt(d, members);
        d.close();
        kmr()->fd.clear_fd();
        kmr()->timer.clear_timer();
    };
    for (const auto& [type, create] : d.candidates) {
        const int master = open_master();
        if (master < 0) {
            std::printf("Detection: cannot open a pseudo terminal\n");
            clean_up();
            return "unknown";
        }
        // Recorded before anything else can fail, so the destructor closes this master on every
        // return path.
        d.masters.push_back(master);
        attempt_member m;
        m.candidate = create();
        if (!m.candidate) {
            std::printf("Factory fail: %s\n", type.c_str());
            std::exit(1);
        }
        m.candidate->set_port(ptsname(master), rate);
        // A candidate that fails here is not in members yet; m destroys it, while clean_up handles
        // those added earlier.
        try {
            m.candidate->open();
        } catch (const std::exception& e) {
            std::printf("Detection: candidate %s: %s\n", type.c_str(), e.what());
            clean_up();
            return "unknown";
        }
        m.candidate->listen();
        m.watcher = std::make_unique<detection::obs>(type);
        m.candidate->subject::attach(m.watcher.get());
        m.watcher->subject::attach(&d);
        kmr()->fd.add_fd(master, KMRF<detection, &detection::from_candidate>, nullptr, &d);
        // Taken before the move below. Moving the unique_ptr leaves the object where it is, so the
        // timer's pointer holds until end_attempt deletes the timer.
        serial* candidate = m.candidate.get();
        m.probe_timer = kmr()->timer.create_timer(
            detection::kProbeSeconds, 0,
            [](void*, void* object) { static_cast<serial*>(object)->request(); }, nullptr,
            candidate);
        members.push_back(std::move(m));
    }
    // The real port is opened last, when every candidate is already listening for its bytes.
    d.set_port(device, rate);
    try {
        d.open();
    } catch (const std::exception&) {
        clean_up();
        throw;
    }
    d.listen();
    kmr()->timer.create_timer(detection::kAttemptSeconds, 0, raise_hangup, nullptr);
    kmr()->eventloop(false);
    const std::string found = d.result;
    end_attempt(d, members);
    if (found != "unknown")
        syslog(LOG_INFO, "canbus: detection finished, found %s", found.c_str());
    clean_up();
    return found;
}

void pause_in_loop(int seconds) {
    kmr()->timer.create_timer(seconds, 0, raise_hangup, nullptr);
    kmr()->eventloop(false);
    kmr()->timer.clear_timer();
}

}  // namespace vxg
