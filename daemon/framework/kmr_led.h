// A multi-colour LED made of up to two GPIO lines, with the states off, on and blink.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/kmr_export.h"
#include "framework/kmr_gpio.h"

class KMR_EXPORT KMR_LED {
  public:
    // Which colour names apply (see COLOR_TABLE).
    using Type_t = int;
    // Bit i lights line i.
    using Color_t = int;
    enum State_t : int { off = 0, on = 1, blink = 2 };

    static const std::map<State_t, std::string> STATE_TABLE;
    static const std::map<Type_t, std::map<Color_t, std::string>> COLOR_TABLE;
    static const std::string EMPTY_STR;

    KMR_LED(Type_t type, Color_t color, State_t state);
    virtual ~KMR_LED();
    KMR_LED(const KMR_LED&) = delete;
    KMR_LED& operator=(const KMR_LED&) = delete;

    // One line per name, in order; an empty name leaves that bit without a line. May throw.
    void creategpios(const std::vector<std::string>& names);
    // Colour 0 always means off.
    void set(Color_t color, State_t state);
    void clear();
    // Applies the state; the owner calls it at a fixed period. Returns whether a change was
    // pending.
    virtual bool time_event();

    Color_t getcolor() const;
    State_t getstate() const;
    Type_t gettype();
    void settype(Type_t type);

    void led_on();
    void led_off();

    static State_t str_to_state(const std::string& text);
    static const std::string& state_to_str(State_t state);
    static const std::string& state_to_str(const KMR_LED& led);
    static Color_t str_to_color(Type_t type, const std::string& text);
    static const std::string& color_to_str(Type_t type, Color_t color);
    static const std::string& color_to_str(const KMR_LED& led);

  private:
    Type_t type_;
    Color_t color_;
    State_t state_;
    bool changed_ = true;
    bool phase_ = false;
    std::vector<std::unique_ptr<kmr_gpio>> lines_;
};
