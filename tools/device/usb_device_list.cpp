/*
 * Collects USB devices from lsusb output and adds vendor and product names from two other
 * listings. read_lsusb has to run first, because the other readers only name entries already in
 * devices_. read_usb_ids overwrites names, while read_debug_listing fills only empty ones, so
 * reading it last makes it the fallback. print then writes each stored line with its names.
 */
#include "usb_device_list.h"

#include <vector>

#include "framework/kmr_tools.h"

namespace {

constexpr size_t kLsusbReadBytes = 100;  // 99 characters and the NUL
constexpr size_t kShortestLsusbLine = 9;
constexpr char kBlanks[] = " \t";
constexpr char kWhiteSpace[] = " \t\r\n\v\f";

std::string joined(const std::vector<std::string>& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i)
        text += (i == from ? "" : " ") + words[i];
    return text;
}

}  // namespace

void usb_device_list::read_lsusb(FILE* in) {
    char line[kLsusbReadBytes];
    while (fgets(line, sizeof line, in) != nullptr)
        add_lsusb_line(line);
}

void usb_device_list::add_lsusb_line(std::string line) {
    // The length is tested before trimming, so it still includes the newline that fgets keeps.
    if (line.size() < kShortestLsusbLine)
        return;
    // For a line of white space only, the search gives npos, and npos + 1 is 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(kWhiteSpace) + 1);
    const size_t blank = line.rfind(' ');
    // The id is taken from the last word: a line ending in "ID 1d6b:0002" gives vendor 1d6b and
    // product 0002. Without a colon the whole word becomes the vendor id.
    const std::string id = blank == std::string::npos ? line : line.substr(blank + 1);
    const size_t colon = id.find(':');
    // The trimmed line is the key, so a repeated line updates its entry, while two devices with
    // the same id on different lines stay separate.
    usb_device& device = devices_[line];
    device.vendor_id = id.substr(0, colon);
    device.product_id = colon == std::string::npos ? "" : id.substr(colon + 1);
}

void usb_device_list::read_usb_ids(std::istream& in) {
    std::string vendor;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // A line that starts with a tab is a product of the last vendor line above it, so the
        // order of the file matters and `vendor` must outlive the iteration.
        const bool product = line[0] == '\t';
        const size_t start = product ? line.find_first_not_of(kBlanks) : 0;
        if (start == std::string::npos)
            continue;
        const size_t end = line.find(' ', start);
        const std::string id = line.substr(start, end == std::string::npos ? end : end - start);
        const size_t name_at =
            end == std::string::npos ? end : line.find_first_not_of(kBlanks, end);
        const std::string name = name_at == std::string::npos ? "" : line.substr(name_at);
        if (!product)
            vendor = id;
        // No early exit, because several devices can share a vendor or be the same model.
        for (auto& [text, device] : devices_) {
            if (device.vendor_id != vendor)
                continue;
            if (!product)
                device.vendor_name = name;
            else if (device.product_id == id)
                device.product_name = name;
        }
    }
}

void usb_device_list::read_debug_listing(std::istream& in) {
    std::string vendor, product, manufacturer;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        kmr_tools::tokenize(line, words, " =");
        if (words.size() < 4)
            continue;
        // Word 2 names the field and word 3 starts its value. A vendor line also carries the
        // product id as word 5, hence the test for six words.
        if (words[2] == "Vendor" && words.size() >= 6) {
            vendor = words[3];
            product = words[5];
            // Each device has its own manufacturer line, or none.
            manufacturer.clear();
        } else if (words[2] == "Manufacturer") {
            manufacturer = joined(words, 3);
        } else if (words[2] == "Product") {
            // The product line triggers the naming, so it must come after the vendor and
            // manufacturer lines of its device.
            name_product(vendor, product, manufacturer, joined(words, 3));
        }
    }
}

void usb_device_list::name_product(const std::string& vendor_id, const std::string& product_id,
                                   const std::string& manufacturer, const std::string& product) {
    for (auto& [text, device] : devices_) {
        if (device.vendor_id != vendor_id || device.product_id != product_id)
            continue;
        // Each name is tested on its own, so a known vendor name stays while a missing product
        // name is still filled in.
        if (device.vendor_name.empty())
            device.vendor_name = manufacturer;
        if (device.product_name.empty())
            device.product_name = product;
    }
}

void usb_device_list::print(std::ostream& out) const {
    for (const auto& [line, device] : devices_)
        out << line << ' ' << device.vendor_name << ' ' << device.product_name << '\n';
}
