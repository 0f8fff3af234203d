/*
 * Switches a battery backup's outputs by one input, the power-fail line. run() sets everything for
 * mains, arms the line's interrupt and stays in the event loop; from then on power_changed() moves
 * comparator, LED, PoE ports, charger, CPU governor and regulator to their battery or mains
 * setting and starts the hooks. Two members carry the state: power_level_, the last level read,
 * and handled_level_, the level the outputs were last switched for. The potentiometer values must
 * be computed before the interrupt is armed, since power_changed() writes them.
 */
#include "ruvend/bbu_control.h"

#include <syslog.h>

#include <algorithm>
#include <stdexcept>

#include "framework/kmr_daemon.h"
#include "libserial/serial.h"
#include "ruvend/charger.h"
#include "ruvend/sysfs.h"

namespace {

constexpr char kPotDevice[] = "/sys/bus/iio/devices/iio:device0";
constexpr int kRegulatorChannel = 1;
constexpr int kComparatorChannel = 0;
constexpr char kChargerDir[] = "/sys/class/power_supply/bq24155-0";
constexpr char kPoeDevice[] = "/dev/ttyS_PIC";
constexpr char kGovernorFile[] = "/sys/devices/system/cpu/cpufreq/policy0/scaling_governor";
constexpr char kHookDir[] = "/etc/scripts.d";
constexpr char kHookName[] = "ruvend";
constexpr char kAdminSocket[] = "/var/run/ruvend.sock";
constexpr int kPercent = 100;

// The power-fail line's debounced interrupt.
void power_irq(void*, void* controller) {
    static_cast<bbu_control*>(controller)->power_changed();
}

// The power LED's 1-second clock.
void led_tick(void*, void* led) {
    static_cast<KMR_LED*>(led)->time_event();
}

}  // namespace

// The paths are fixed here, before run() loads the configuration file, so they follow only what
// was set earlier, such as the command line.
bbu_control::bbu_control()
    : config_(*bbu_config::instance()),
      lock_(config_.pid_path()),
      regulator_(config_.under_root(kPotDevice), kRegulatorChannel, kPotSteps, kPotStepMilliohms),
      comparator_(config_.under_root(kPotDevice), kComparatorChannel, kPotSteps, kPotStepMilliohms),
      charger_(config_.under_root(kChargerDir)),
      poe_device_(config_.under_root(kPoeDevice)),
      governor_file_(config_.under_root(kGovernorFile)),
      enable_("bbu_en_cpu"),
      nopower_("nopower"),
      led_(0, 0, KMR_LED::off),
      admin_(this, config_.under_root(kAdminSocket)) {
    led_.creategpios({"", "led_power_r"});
    hooks_.set_path(config_.under_root(kHookDir));
    hooks_.on_idle(hooks_idle, this);
}

// Members are destroyed in reverse order of declaration, so the lock is released last, after the
// GPIO lines and the admin socket.
bbu_control::~bbu_control() = default;

void bbu_control::run() {
    config_.load();
    if (config_.dump) {
        config_.print_dump(stderr);
        return;
    }
    // Returning here leaves potentiometers, PoE, charger and governor as they are; only the enable
    // line is driven, to 0.
    if (!config_.bbu_start) {
        syslog(LOG_INFO, "BBU disabled in configuration\n");
        enable_.write(0);
        return;
    }
    compute_pot_values();
    set_pot(regulator_, mains_.first, "LM3488");
    set_pot(comparator_, mains_.second, "MCP6541");
    init_poe();
    charger_setup(charger_, config_.bbu_regulation_voltage);
    charger_on(charger_);
    // Also on mains: a daemon stopped on battery left the battery governor behind.
    write_governor(config_.governor);

    power_level_ = nopower_.read();
    if (nopower_.asirq(ext_irq_type_t(kIrqType), 0, power_irq, &power_level_, this) != 0)
        throw std::runtime_error("Cannot watch the power-fail line");
    // Read again now that it is armed: a change before the arming raised no interrupt.
    power_changed();
    // Comes last, when the outputs already match the present supply.
    enable_.write(1);

    const int led_timer =
        kmr()->timer.create_timer(kLedTickSeconds, kLedTickSeconds, led_tick, nullptr, &led_);
    kmr()->eventloop(true);
    // The timer holds a pointer to led_, so it must go before this controller does.
    kmr()->timer.delete_timer(static_cast<unsigned>(led_timer));
}

// With 12000 mV, scale 89 and hysteresis 9, the mains pair is computed for 10680 mV (9600 and 8100
// ohms), the battery regulator for the full 12000 mV (7200 ohms) and the battery comparator for 98
// percent, 11760 mV (6700 ohms). Multiplying before dividing keeps the loss below 1 mV.
void bbu_control::compute_pot_values() {
    const unsigned volts = config_.bbu_voltage;
    const auto scale = static_cast<unsigned>(config_.bbu_voltage_scale);
    const auto hysteresis = static_cast<unsigned>(config_.bbu_detection_hysteresis);
    battery_regulator_ = pot_values(volts).first;
    battery_comparator_ = pot_values((scale + hysteresis) * volts / kPercent).second;
    mains_ = pot_values(scale * volts / kPercent);
}

void bbu_control::set_pot(iio_pot& pot, int ohms, const char* chip) {
    if (!pot.set(ohms))
        syslog(LOG_ERR, "Failed to set %s digital potentiometer value to '%d'", chip, ohms);
}

// A controller that cannot be opened is logged and its ports left alone; the other outputs
// switch all the same. Without a managed port it is not opened at all.
std::unique_ptr<serial> bbu_control::open_poe() {
    const bool* managed = config_.bbu_disable_poe;
    if (std::find(managed, managed + bbu_config::kPorts, true) == managed + bbu_config::kPorts)
        return nullptr;
    try {
        return std::make_unique<serial>(poe_device_);
    } catch (const std::runtime_error& e) {
        syslog(LOG_ERR, "PoE controller: %s", e.what());
        return nullptr;
    }
}

void bbu_control::init_poe() {
    bool any = false;
    const std::unique_ptr<serial> poe = open_poe();
    for (int port = 0; poe && port < bbu_config::kPorts; ++port) {
        if (!config_.bbu_disable_poe[port])
            continue;
        if (!poe->set_poe(port, config_.poe[port]))
            syslog(LOG_ERR, "Failed to switch PoE port %d on '%s'", port + 1, poe_device_.c_str());
        any = true;
    }
    if (any)
        syslog(LOG_NOTICE, "PoE initialized");
}

// Only the ports the daemon manages: off on battery, as configured on mains.
void bbu_control::switch_poe(serial* poe, bool battery) {
    bool powered = false;
    for (int port = 0; poe != nullptr && port < bbu_config::kPorts; ++port) {
        if (!config_.bbu_disable_poe[port])
            continue;
        if (!poe->set_poe(port, battery ? false : config_.poe[port]))
            syslog(LOG_ERR, "Failed to switch PoE port %d on '%s'", port + 1, poe_device_.c_str());
        // A managed port configured off is off in both states, so it does not cause the notice
        // below.
        powered = powered || config_.poe[port];
    }
    if (powered)
        syslog(LOG_NOTICE, battery ? "PoE temporarily disabled" : "PoE restored");
}

void bbu_control::write_governor(const std::string& governor) {
    sysfs_write(governor_file_, governor);
    syslog(LOG_NOTICE, "Setting CPU governor to '%s'", governor.c_str());
}

// Every potentiometer write waits at least 50 ms, so the supply can change again during a pass;
// the loop reads the line once more and leaves only when nothing is new. handled_level_ starts at
// 0, so the first call from run() does nothing on mains and switches everything on battery.
void bbu_control::power_changed() {
    std::unique_ptr<serial> poe;
    for (;;) {
        // A read error (-1) counts as lost, like any level but 0.
        power_level_ = nopower_.readonly() != 0 ? 1 : 0;
        if (power_level_ == handled_level_)
            break;
        handled_level_ = power_level_;
        const bool battery = power_level_ != 0;
        syslog(LOG_NOTICE, "BBU IRQ: System power %s", battery ? "lost" : "resumed");
        // Opened at the first real change and kept for later passes; after a failed open the next
        // pass tries again.
        if (!poe)
            poe = open_poe();
        // The comparator first (on battery its threshold includes the hysteresis), the
        // regulator last.
        set_pot(comparator_, battery ? battery_comparator_ : mains_.second, "MCP6541");
        led_.set(battery ? kRedLed : 0, KMR_LED::on);
        led_.time_event();
        switch_poe(poe.get(), battery);
        if (battery)
            charger_off(charger_);
        else
            charger_on(charger_);
        write_governor(battery ? config_.bbu_governor : config_.governor);
        set_pot(regulator_, battery ? battery_regulator_ : mains_.first, "LM3488");
        run_hooks(battery ? "NOPOWER" : "POWER");
    }
}

// A change that comes while hooks run is not dropped: the latest one's hooks follow them.
void bbu_control::run_hooks(const std::string& event) {
    if (hooks_.busy()) {
        // Only the latest event is kept: NOPOWER, POWER and NOPOWER during one busy spell lead to
        // a single NOPOWER run.
        pending_hook_ = event;
        return;
    }
    pending_hook_.clear();
    hooks_.run(kHookName, event, "", "");
}

void bbu_control::hooks_idle(void* controller) {
    auto* self = static_cast<bbu_control*>(controller);
    if (self->pending_hook_.empty())
        return;
    const std::string event = self->pending_hook_;
    // Cleared before run(), so that the next idle call does not start the same event again.
    self->pending_hook_.clear();
    self->hooks_.run(kHookName, event, "", "");
}

std::string bbu_control::state_text() {
    return power_level_ != 0 ? "Battery" : charger_status(charger_);
}

void bbu_control::set_enabled(bool enabled) {
    enable_.write(enabled ? 1 : 0);
}
