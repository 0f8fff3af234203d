// The battery charger, driven through the attribute files of its power-supply directory.
#pragma once

#include <string>

// Mode "off", then the charging parameters with the given battery regulation voltage.
void charger_setup(const std::string& dir, unsigned regulation_millivolts);
void charger_on(const std::string& dir);
void charger_off(const std::string& dir);
// "Ready", "Charging", "Full" or "Fault" from the status register; "Read error" or
// "Parsing error" (logged) when it cannot be read.
std::string charger_status(const std::string& dir);
// The status word of a "registers" line such as "0x00 = 0x10"; the same texts as charger_status.
std::string charger_status_from_line(const std::string& line);
