// The battery backup controller: sets up regulator, comparator, charger, PoE and CPU governor,
// watches the power-fail line and switches all of them, and runs the hooks, on every change of
// the supply.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/kmr_callhook.h"
#include "framework/kmr_gpio.h"
#include "framework/kmr_led.h"
#include "ruvend/adminsock.h"
#include "ruvend/bbu_config.h"
#include "ruvend/iio_pot.h"
#include "ruvend/lock_file.h"

class serial;

class bbu_control {
  public:
    // Takes the lock file first; throws std::runtime_error when it is taken or a GPIO line cannot
    // be opened (what was built is undone, the lock released).
    bbu_control();
    ~bbu_control();
    bbu_control(const bbu_control&) = delete;
    bbu_control& operator=(const bbu_control&) = delete;

    // Loads the configuration, sets the hardware up and runs the event loop until a signal ends
    // it. Throws std::runtime_error when the power-fail line cannot be watched.
    void run();
    // Switches the outputs for every change of the power-fail line until it reads as handled.
    void power_changed();

    // "Battery", or the charger's status on mains.
    std::string state_text();
    void set_enabled(bool enabled);

  private:
    // The driver's interrupt type for the power-fail line.
    static constexpr int kIrqType = 4;
    static constexpr unsigned kPotSteps = 129;
    static constexpr unsigned kPotStepMilliohms = 78125;
    static constexpr int kLedTickSeconds = 1;
    static constexpr int kRedLed = 2;

    void compute_pot_values();
    void set_pot(iio_pot& pot, int ohms, const char* chip);
    std::unique_ptr<serial> open_poe();
    void init_poe();
    void switch_poe(serial* poe, bool battery);
    void write_governor(const std::string& governor);
    void run_hooks(const std::string& event);
    static void hooks_idle(void* controller);

    bbu_config& config_;
    lock_file lock_;
    iio_pot regulator_;
    iio_pot comparator_;
    std::string charger_;
    std::string poe_device_;
    std::string governor_file_;
    kmr_gpio enable_;
    kmr_gpio nopower_;
    KMR_LED led_;
    kmr_callhook hooks_;
    adminsock admin_;

    std::pair<int, int> mains_{0, 0};  // (regulator, comparator) ohms
    int battery_regulator_ = 0;
    int battery_comparator_ = 0;

    // The last level read from the power-fail line (also stored by its interrupt) and the level
    // the outputs were last switched for; 0 is mains, anything else battery.
    int power_level_ = 0;
    int handled_level_ = 0;
    // The hooks of the latest change that came while earlier hooks ran; run when they end.
    std::string pending_hook_;
};
