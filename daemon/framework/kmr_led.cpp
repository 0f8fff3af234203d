/*
 * Keeps the wanted color and state of one LED and puts them on its GPIO lines. set() only records
 * a change; the periodic time_event() writes it out and produces the blinking. Each bit of the
 * color number drives the line at the same index in lines_, while the type merely selects which
 * names the colors have in text. The string conversions work on static tables and need no lines.
 */
#include "framework/kmr_led.h"

const std::map<KMR_LED::State_t, std::string> KMR_LED::STATE_TABLE = {
    {off, "off"}, {on, "on"}, {blink, "blink"}};

// The same number can have different names: 3 is "orange" for type 0, "green_red" for type 1 and
// "green_orange" for type 2.
const std::map<KMR_LED::Type_t, std::map<KMR_LED::Color_t, std::string>> KMR_LED::COLOR_TABLE = {
    {0, {{0, "none"}, {1, "green"}, {2, "red"}, {3, "orange"}}},
    {1, {{0, "none"}, {1, "green"}, {2, "red"}, {3, "green_red"}}},
    {2, {{0, "none"}, {1, "green"}, {2, "orange"}, {3, "green_orange"}}},
};

// Gives the lookups that return a reference something lasting to refer to when nothing is found.
const std::string KMR_LED::EMPTY_STR;

KMR_LED::KMR_LED(Type_t type, Color_t color, State_t state)
    : type_(type), color_(color), state_(state) {}

KMR_LED::~KMR_LED() = default;

void KMR_LED::creategpios(const std::vector<std::string>& names) {
    lines_.clear();
    // An empty name leaves a null entry, so that later lines keep the index that matches their
    // color bit. A line that cannot be opened throws out of this loop.
    for (const std::string& name : names)
        lines_.push_back(name.empty() ? nullptr : std::make_unique<kmr_gpio>(name));
    // Writes the present color at once, without looking at the state.
    led_on();
}

void KMR_LED::set(Color_t color, State_t state) {
    if (color != color_) {
        color_ = color;
        changed_ = true;
    }
    // Color 0 has no lit line, so its state is forced to off: set(0, blink) ends up the same as
    // clear().
    if (color == 0)
        state = off;
    if (state != state_) {
        state_ = state;
        changed_ = true;
    }
}

void KMR_LED::clear() {
    set(0, off);
}

bool KMR_LED::time_event() {
    // The result tells whether a change was waiting on entry, so it is taken before the switch
    // clears the flag.
    const bool was_changed = changed_;
    const bool old_phase = phase_;
    // The phase flips on every call, in any state, so a blink may begin with either its lit or its
    // dark period.
    phase_ = !phase_;
    switch (state_) {
        case on:
            if (changed_) {
                changed_ = false;
                led_on();
            }
            break;
        case blink:
            // Lit for one period, dark for the next; it stays "changed" while it blinks.
            if (old_phase)
                led_off();
            else
                led_on();
            break;
        case off:
            if (changed_) {
                changed_ = false;
                led_off();
            }
            break;
    }
    return was_changed;
}

KMR_LED::Color_t KMR_LED::getcolor() const {
    return color_;
}

KMR_LED::State_t KMR_LED::getstate() const {
    return state_;
}

KMR_LED::Type_t KMR_LED::gettype() {
    return type_;
}

void KMR_LED::settype(Type_t type) {
    // Affects only the names used for colors; nothing is marked as changed or written to the
    // lines.
    type_ = type;
}

void KMR_LED::led_on() {
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i])
            lines_[i]->write((color_ >> i) & 1);
}

void KMR_LED::led_off() {
    for (const auto& line : lines_)
        if (line)
            line->write(0);
}

KMR_LED::State_t KMR_LED::str_to_state(const std::string& text) {
    for (const auto& [state, name] : STATE_TABLE)
        if (name == text)
            return state;
    // Unknown text counts as off.
    return off;
}

const std::string& KMR_LED::state_to_str(State_t state) {
    const auto it = STATE_TABLE.find(state);
    return it == STATE_TABLE.end() ? EMPTY_STR : it->second;
}

const std::string& KMR_LED::state_to_str(const KMR_LED& led) {
    return state_to_str(led.state_);
}

KMR_LED::Color_t KMR_LED::str_to_color(Type_t type, const std::string& text) {
    // "orange" gives 3 for type 0 but 2 for type 2. An unknown type or name gives 0, the same
    // result as "none".
    const auto names = COLOR_TABLE.find(type);
    if (names != COLOR_TABLE.end())
        for (const auto& [color, name] : names->second)
            if (name == text)
                return color;
    return 0;
}

const std::string& KMR_LED::color_to_str(Type_t type, Color_t color) {
    const auto names = COLOR_TABLE.find(type);
    if (names == COLOR_TABLE.end())
        return EMPTY_STR;
    const auto it = names->second.find(color);
    return it == names->second.end() ? EMPTY_STR : it->second;
}

const std::string& KMR_LED::color_to_str(const KMR_LED& led) {
    return color_to_str(led.type_, led.color_);
}
