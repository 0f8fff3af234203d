/*
 * Drives one GPIO line through ioctl requests on its device file and debounces its interrupts with
 * the daemon's timers. asirq() arms the driver and registers the descriptor with the event loop;
 * each edge then reaches interrupt(), which stores the level and restarts a timer that finally
 * runs the caller's callback.
 */
#include "framework/kmr_gpio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "framework/kmr_daemon.h"

namespace {

constexpr size_t kErrorTextBytes = 120;

}  // namespace

kmr_gpio::kmr_gpio(const std::string& name) : path_(kDeviceDir + name) {
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        char text[kErrorTextBytes];
        // %m takes the text of errno from the failed open; the message is cut at 119 characters.
        snprintf(text, sizeof text, "GPIO open '%s' failed: %m", path_.c_str());
        throw std::runtime_error(text);
    }
}

kmr_gpio::~kmr_gpio() {
    // The loop has to forget the descriptor before it is closed, since its number may be reused.
    // Deleting the timer keeps a pending callback from running after the object is gone.
    if (registered_)
        unregirq();
    if (timer_id_ > 0)
        kmr()->timer.delete_timer(static_cast<unsigned>(timer_id_));
    if (fd_ >= 0)
        close(fd_);
}

// Requests that encode a four-byte argument get a whole, aligned int.
int kmr_gpio::request(unsigned long number, int* argument) {
    return ioctl(fd_, number, argument);
}

int kmr_gpio::read() {
    if (request(kConfigInput, nullptr) < 0) {
        syslog(LOG_ERR, "GPIO(R) config '%s' failed: %m", path_.c_str());
        return -1;
    }
    return readonly();
}

int kmr_gpio::readonly() {
    int level = 0;
    if (request(kReadLevel, &level) < 0) {
        syslog(LOG_ERR, "GPIO read '%s' failed: %m", path_.c_str());
        return -1;
    }
    return level;
}

int kmr_gpio::write(int level) {
    if (request(kConfigOutput, nullptr) < 0) {
        syslog(LOG_ERR, "GPIO(W) config '%s' failed: %m", path_.c_str());
        return -1;
    }
    if (request(kWriteLevel, &level) < 0) {
        syslog(LOG_ERR, "GPIO(W) write '%s' failed: %m", path_.c_str());
        return -1;
    }
    return 0;
}

int kmr_gpio::asirq(ext_irq_type_t type, int delay, void (*callback)(void*, void*), void* value,
                    void* user) {
    // value must point to an int or be null, and must stay valid while edges or a pending timer
    // can still use it.
    callback_ = callback;
    value_ = static_cast<int*>(value);
    user_ = user;
    delay_ = delay;
    int argument = type;
    if (request(kArmInterrupt, &argument) < 0) {
        syslog(LOG_ERR, "GPIO IRQ failed: %s", path_.c_str());
        return -1;
    }
    // A repeated call only replaces the callback, its arguments and the delay, because add_fd()
    // refuses a descriptor that is already registered.
    if (!registered_ &&
        kmr()->fd.add_fd(fd_, KMRF<kmr_gpio, &kmr_gpio::interrupt>, nullptr, this) != 0)
        return -1;
    registered_ = true;
    return 0;
}

void kmr_gpio::unregirq() {
    // Only the loop's registration ends here; a timer already started keeps running.
    kmr()->fd.remove_fd(fd_);
    registered_ = false;
}

// Every edge restarts the wait, so the callback runs once the line has been quiet for the delay.
void kmr_gpio::interrupt(int, void*) {
    // A failed read is passed on as level -1.
    const int level = readonly();
    if (value_ != nullptr)
        *value_ = level;
    if (timer_id_ > 0) {
        kmr()->timer.delete_timer(static_cast<unsigned>(timer_id_));
        timer_id_ = -1;
    }
    // With a delay of 2, edges at 0 s and 1 s lead to one callback at about 3 s.
    if (callback_ != nullptr)
        timer_id_ = kmr()->timer.create_timer(delay_, 0, callback_, value_, user_);
}
