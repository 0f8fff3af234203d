// usbnames over fixture lsusb output, usb.ids and debug listing, at their fixed paths in a mount
// namespace of the test's own, with a stand-in busybox first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "private_mounts.h"
#include "program_run.h"

namespace {

// Each line is a case. The repeated 1d6b line must come out once, the blanks after 0fff:0042 go
// before names are added, "short" yields no output, and 2222 has no product ID, so its product
// name stays empty.
constexpr char kLsusb[] =
    "Bus 001 Device 002: ID 1d6b:0002\n"
    "Bus 002 Device 003: ID 0abc:1234\n"
    "Bus 002 Device 004: ID 0def:0001\n"
    "Bus 001 Device 002: ID 1d6b:0002\n"  // listed once
    "Bus 003 Device 005: ID 0fff:0042   \n"
    "Bus 003 Device 006: ID 0ddd:0007\n"
    "short\n"
    "Bus 004 Device 001: ID 2222\n";

// 0fff appears twice: the later name wins, and the 0042 product below it is still found. The line
// with two tabs sits one level deeper than products.
constexpr char kUsbIds[] =
    "# comment\n"
    "\n"
    "1d6b  Linux Foundation\n"
    "\t0001  1.1 root hub\n"
    "\t0002  2.0 root hub\n"
    "0fff  Early Name\n"
    "0fff  Later Name\n"
    "\t0042  Gadget\n"
    "\t\t01  interface line\n"
    "2222  Lonely\n";

// 0abc:1234 is named here alone. 0def has no manufacturer, so two blanks precede its product,
// whose own double blank is kept. 0fff is in usb.ids too, which takes precedence.
constexpr char kDebugListing[] =
    "T:  Bus=02 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=12  MxCh= 0\n"
    "P:  Vendor=0abc ProdID=1234 Rev= 1.00\n"
    "S:  Manufacturer=Acme Corp\n"
    "S:  Product=Serial Bridge\n"
    "P:  Vendor=0def ProdID=0001 Rev= 2.00\n"
    "S:  Product=No Maker  Here\n"
    "P:  Vendor=0fff ProdID=0042 Rev= 1.00\n"
    "S:  Manufacturer=Ignored\n"
    "S:  Product=Ignored Too\n";

class Usbnames : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string& scratch = mounts_.scratch();
        mounts_.write(scratch + "/lsusb.txt", kLsusb);
        mounts_.write(scratch + "/bin/busybox", "#!/bin/sh\n[ \"$1\" = lsusb ] && exec cat '" +
                                                    scratch + "/lsusb.txt'\nexit 1\n");
        ASSERT_EQ(chmod((scratch + "/bin/busybox").c_str(), 0755), 0);
        // The inherited PATH stays behind the fixture directory because the script still needs cat
        // from it.
        path_ = "PATH=" + scratch + "/bin:" + getenv("PATH");
    }
    ProgramRun run() { return run_program({USBNAMES_PATH}, {path_}); }

    PrivateMounts mounts_;
    std::string path_;
};

TEST_F(Usbnames, NamesFromBothSources) {
    mounts_.write("/usr/share/hwdata/usb.ids", kUsbIds);
    mounts_.empty("/sys/kernel/debug");
    mounts_.write("/sys/kernel/debug/usb/devices", kDebugListing);
    const ProgramRun r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Bus 001 Device 002: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
              "Bus 002 Device 003: ID 0abc:1234 Acme Corp Serial Bridge\n"
              "Bus 002 Device 004: ID 0def:0001  No Maker  Here\n"
              "Bus 003 Device 005: ID 0fff:0042 Later Name Gadget\n"
              "Bus 003 Device 006: ID 0ddd:0007  \n"
              "Bus 004 Device 001: ID 2222 Lonely \n");
}

TEST_F(Usbnames, MissingSourcesLeaveNamesEmpty) {
    mounts_.empty("/sys/kernel/debug");
    ProgramRun r = run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Empty names keep their separators, hence two blanks. Without a line end, npos + 1 wraps to 0
    // and the comparison fails instead of throwing.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Bus 001 Device 002: ID 1d6b:0002  \n");

    // With no busybox to be found, the output is empty and the exit code still 0.
    r = run_program({USBNAMES_PATH}, {"PATH=/nonexistent"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
