// Values the tool collects on the board for automatic fields. "/proc" and "/sys" are read below
// a root ("/" unless EEPROMTOOL_ROOT names another); modem identities and the USB supply come
// from the board's "show" and "gpio" commands.
#pragma once

#include <string>
#include <vector>

#include "eepromfields.h"

class BoardInfo {
  public:
    BoardInfo();

    // Replaces every automatic field's LIST or PREFIX by its value, in key order.
    void computeAutomaticFields(EepromFields& fields) const;

    std::string processorCount() const;
    // 12 lower-case hexadecimal digits, or "-" when the interface has none.
    std::string hardwareAddress(const std::string& interface) const;
    std::string modemIdentities(const std::vector<std::string>& names) const;
    std::string wlanAddresses(const std::vector<std::string>& names) const;
    std::string sdIdentifier(const std::string& prefix) const;

  private:
    std::string path(const std::string& absolute) const { return root_ + absolute; }

    std::string root_;
};

// LIST split at ",", at most three names.
std::vector<std::string> split_list(const std::string& list);
