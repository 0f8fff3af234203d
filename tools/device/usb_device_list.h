// The USB devices of the board by their lsusb lines, with vendor and product names gathered from
// the USB ID database and the kernel's debug listing.
#pragma once

#include <cstdio>
#include <istream>
#include <map>
#include <ostream>
#include <string>

struct usb_device {
    std::string vendor_id;
    std::string product_id;
    std::string vendor_name;
    std::string product_name;
};

class usb_device_list {
  public:
    // Lines as read from lsusb (at most 99 characters a read); each ends in VENDOR:PRODUCT.
    void read_lsusb(FILE* in);
    void add_lsusb_line(std::string line);
    // usb.ids: vendor lines at column 0, product lines after a tab.
    void read_usb_ids(std::istream& in);
    // The kernel's debug listing: fills names still missing.
    void read_debug_listing(std::istream& in);
    // Every device in line order: the line, a blank, the vendor name, a blank, the product name.
    void print(std::ostream& out) const;

  private:
    void name_product(const std::string& vendor_id, const std::string& product_id,
                      const std::string& manufacturer, const std::string& product);

    std::map<std::string, usb_device> devices_;
};
