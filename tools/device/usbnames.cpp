// usbnames: lists the board's USB devices with vendor and product names.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "usb_device_list.h"

namespace {

constexpr char kLsusbCommand[] = "busybox lsusb";
constexpr char kUsbIdsPath[] = "/usr/share/hwdata/usb.ids";
constexpr char kDebugListingPath[] = "/sys/kernel/debug/usb/devices";

}  // namespace

int main() {
    usb_device_list devices;
    if (FILE* lsusb = popen(kLsusbCommand, "r")) {
        devices.read_lsusb(lsusb);
        pclose(lsusb);
    }
    // The order sets precedence: usb.ids is read before the kernel listing, which fills in names
    // still missing. A file that cannot be opened is skipped, and the list is printed all the
    // same.
    if (std::ifstream ids(kUsbIdsPath); ids)
        devices.read_usb_ids(ids);
    if (std::ifstream listing(kDebugListingPath); listing)
        devices.read_debug_listing(listing);
    devices.print(std::cout);
    return 0;
}
