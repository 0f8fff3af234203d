// The option code (-T): eight characters that select the unit's hardware options, given alone
// or inside a serial number between its first and second "-".
#pragma once

#include <string>

#include "eepromfields.h"

// Sets the fields the code selects; a code that cannot be read is reported on standard output
// and changes nothing.
void apply_option_code(const std::string& code, EepromFields& fields);
