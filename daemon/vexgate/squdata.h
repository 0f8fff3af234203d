// One record of the FMS text protocol: "$FMS1", "$FMS2" or "$FMS4", then comma-separated fields
// by position, ended by CR; parsed into named field values.
#pragma once

#include <map>
#include <string>

#include "message.h"

namespace vxg {

class squ_data : public message {
  public:
    squ_data();
    squ_data(const squ_data&) = delete;
    squ_data& operator=(const squ_data&) = delete;

    attribute value() override { return current; }
    // Adds the named, non-empty fields of a known tag; other tags add nothing.
    void parse() override;
    // The field at the cursor, advancing it; at the end the cursor goes back to the first field
    // and std::runtime_error "No more values" is thrown.
    attribute next_value();
    void set_current(const attribute& a) { current = a; }
    // Whether the tag of the last record is one of the three known ones.
    bool known_tag() const { return known_; }
    const std::string& tag() const { return tag_; }

    attribute current;
    std::map<std::string, std::string> fields;

  private:
    std::map<std::string, std::string>::iterator cursor_;
    std::string tag_;
    bool known_ = false;
};

}  // namespace vxg
