// The GPIO driver's request numbers and the LED name tables.
#include "framework/kmr_led.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

namespace {

// Each expected value is built with the system's own ioctl macros, so a change of direction,
// letter, number or argument size in a constant fails here.
TEST(GpioRequests, MatchTheKernelEncoding) {
    EXPECT_EQ(kmr_gpio::kConfigInput, _IO('G', 0));
    EXPECT_EQ(kmr_gpio::kReadLevel, _IOR('G', 1, int));
    EXPECT_EQ(kmr_gpio::kConfigOutput, _IO('G', 2));
    EXPECT_EQ(kmr_gpio::kWriteLevel, _IOW('G', 3, int));
    EXPECT_EQ(kmr_gpio::kArmInterrupt, _IOR('G', 4, int));
    // Four bytes: the argument must be a whole int, not one byte.
    for (unsigned long request :
         {kmr_gpio::kReadLevel, kmr_gpio::kWriteLevel, kmr_gpio::kArmInterrupt})
        EXPECT_EQ(_IOC_SIZE(request), sizeof(int));
}

TEST(LedNames, Tables) {
    const struct {
        KMR_LED::Type_t type;
        const char* name;
        KMR_LED::Color_t color;
    } colors[] = {
        {0, "none", 0},      {0, "red", 2},    {0, "orange", 3},       {1, "green", 1},
        {1, "green_red", 3}, {2, "orange", 2}, {2, "green_orange", 3},
    };
    // Each row is checked in both directions. A number means something only together with its
    // type: 3 is orange for type 0, green_red for type 1 and green_orange for type 2.
    for (const auto& c : colors) {
        EXPECT_EQ(KMR_LED::str_to_color(c.type, c.name), c.color) << c.type << " " << c.name;
        EXPECT_EQ(KMR_LED::color_to_str(c.type, c.color), c.name) << c.type << " " << c.color;
    }
    // A name the type lacks and an unknown type both give 0, the number "none" has in type 0.
    EXPECT_EQ(KMR_LED::str_to_color(1, "orange"), 0);
    EXPECT_EQ(KMR_LED::str_to_color(7, "green"), 0);
    // Addresses are compared, not text: a failed lookup must return a reference to the shared
    // EMPTY_STR itself.
    EXPECT_EQ(&KMR_LED::color_to_str(0, 4), &KMR_LED::EMPTY_STR);
    EXPECT_EQ(&KMR_LED::color_to_str(3, 1), &KMR_LED::EMPTY_STR);

    EXPECT_EQ(KMR_LED::str_to_state("blink"), KMR_LED::blink);
    EXPECT_EQ(KMR_LED::str_to_state("on"), KMR_LED::on);
    // State names are case-sensitive, and an unmatched one falls back to off.
    EXPECT_EQ(KMR_LED::str_to_state("ON"), KMR_LED::off);
    EXPECT_EQ(KMR_LED::state_to_str(KMR_LED::blink), "blink");
    EXPECT_EQ(&KMR_LED::state_to_str(static_cast<KMR_LED::State_t>(7)), &KMR_LED::EMPTY_STR);

    const KMR_LED led(2, 3, KMR_LED::on);
    EXPECT_EQ(KMR_LED::color_to_str(led), "green_orange");
    EXPECT_EQ(KMR_LED::state_to_str(led), "on");
}

}  // namespace
