// The architecture text the client reports, from /proc/cpuinfo texts.
#include "mainclientthread.h"

#include <gtest/gtest.h>

namespace {

// Feeds cpuinfo texts to MainClientThread::cpuModel: the first model line wins under either key,
// and a value that is absent or not ended by a line feed gives ARMV7.
TEST(CpuModel, TakesTheModelLineOrFallsBackToTheArchitecture) {
    const struct {
        const char* cpuInfo;
        const char* model;
    } cases[] = {
        {"processor\t: 0\nmodel name\t: ARMv7 Processor rev 10 (v7l)\nBogoMIPS\t: 3.00\n",
         "ARMv7 Processor rev 10 (v7l)"},
        {"system type : X\ncpu model : X\n", "X"},
        {"model name : first\ncpu model : second\n", "first"},
        {"processor : 0\n", "ARMV7"},
        {"", "ARMV7"},
        {"model name : no line feed", "ARMV7"},
        {"model name", "ARMV7"},
        {"model name :", "ARMV7"},
    };
    // The input is streamed so that a failing row identifies itself.
    for (const auto& c : cases)
        EXPECT_EQ(MainClientThread::cpuModel(c.cpuInfo), c.model) << c.cpuInfo;
}

}  // namespace
