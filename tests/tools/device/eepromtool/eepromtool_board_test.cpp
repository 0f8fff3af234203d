// eepromtool's automatic values from the board's interfaces: eth0 and wlan0 are veth devices in
// a network namespace of the test's own.
#include "eeprom_fixture.h"

namespace {

class EepromBoardTest : public EepromFixture {
  protected:
    // eepromtool in a fresh network namespace holding eth0 and wlan0 with known addresses.
    ToolResult onBoard(std::vector<std::string> arguments) const {
        std::vector<std::string> words = {
            "unshare",
            "--net",
            "sh",
            "-c",
            "ip link add eth0 type veth peer name eth0p && "
            "ip link set eth0 address 02:11:22:33:44:55 && "
            "ip link add wlan0 type veth peer name wlan0p && "
            "ip link set wlan0 address 02:aa:bb:cc:dd:ee && exec \"$@\"",
            "sh",
            EEPROMTOOL_SIM_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return run_tool(words, {.environment = environment()});
    }
};

TEST_F(EepromBoardTest, WorkedOptionCodeReadsTheInterfaces) {
    std::filesystem::create_directories(dir_.file("root/sys/class/net/wlan0"));
    const ToolResult result = onBoard({"-T", "21023010", "-W", "-o", dir_.file("out")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(read_file(dir_.file("out")),
              "CPU:4\nMAC:021122334455\nMOD:No modem\nWLAN:AX200-02aabbccddee\nGPS:No GPS\n"
              "CONN:FAKRA\nPOE:PD 1\nCASE:No flanges\n");
    EXPECT_EQ(standInLog(), "");
}

TEST_F(EepromBoardTest, MissingCardGetsItsUsbSupplySwitched) {
    std::filesystem::create_directories(dir_.file("root/sys/class/net/wlan0"));
    const ToolResult result =
        onBoard({"--WLAN", "AX200,WUBR", "--MAC", "-W", "-o", dir_.file("out")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(read_file(dir_.file("out")), "MAC:021122334455\nWLAN:AX200-02aabbccddee,WUBR--\n");
    EXPECT_EQ(standInLog(), "gpio usb2_5ven_over 0\ngpio usb2_5ven_over 1\n");
}

}  // namespace
