// One GPIO line of the board's GPIO character driver ("/dev/gpio/NAME", ioctl group 'G'):
// configure and read, configure and write, and edge interrupts delivered as debounced callbacks.
#pragma once

#include <string>

#include "framework/kmr_export.h"

// The driver defines the meaning of the values; they are passed through unchanged.
enum ext_irq_type_t : int {};

class kmr_gpio {
  public:
    static constexpr char kDeviceDir[] = "/dev/gpio/";
    // The driver's requests: _IO('G', 0), _IOR('G', 1, int), _IO('G', 2), _IOW('G', 3, int) and
    // _IOR('G', 4, int). The last three take a pointer to an int.
    static constexpr unsigned long kConfigInput = 0x4700;
    static constexpr unsigned long kReadLevel = 0x80044701;
    static constexpr unsigned long kConfigOutput = 0x4702;
    static constexpr unsigned long kWriteLevel = 0x40044703;
    static constexpr unsigned long kArmInterrupt = 0x80044704;

    // Throws std::runtime_error "GPIO open '...' failed: ..." when the line cannot be opened.
    KMR_EXPORT explicit kmr_gpio(const std::string& name);
    KMR_EXPORT ~kmr_gpio();
    kmr_gpio(const kmr_gpio&) = delete;
    kmr_gpio& operator=(const kmr_gpio&) = delete;

    // Configures the line as input and reads it; the level, or -1.
    KMR_EXPORT int read();
    // Reads without touching the direction; the level, or -1.
    KMR_EXPORT int readonly();
    // Configures the line as output and writes the level; 0 or -1.
    KMR_EXPORT int write(int level);
    // Arms the interrupt; once the line has been quiet for delay seconds after its last edge,
    // callback(value, user) runs with the last level stored in *value (when value is set).
    KMR_EXPORT int asirq(ext_irq_type_t type, int delay, void (*callback)(void*, void*),
                         void* value, void* user);
    KMR_EXPORT void unregirq();
    KMR_EXPORT void interrupt(int fd, void*);

  private:
    int request(unsigned long number, int* argument);

    std::string path_;
    int fd_ = -1;
    bool registered_ = false;
    void (*callback_)(void*, void*) = nullptr;
    int* value_ = nullptr;
    void* user_ = nullptr;
    int delay_ = 0;
    int timer_id_ = -1;
};
