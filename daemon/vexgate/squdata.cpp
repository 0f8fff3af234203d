/*
 * Turns one comma-separated record into named values: the tag selects a table, and the table says
 * which token positions to take. parse fills fields and places the cursor; next_value then hands
 * the pairs out in the map's alphabetical order, not in record order.
 */
#include "squdata.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "framework/kmr_tools.h"

namespace vxg {
namespace {

using field_table = std::map<int32_t, std::string>;

const std::map<std::string, field_table>& field_tables() {
    static const std::map<std::string, field_table> tables = {
        {"$FMS1",
         {{1, "mileage"},
          {2, "fuel-total"},
          {3, "engine-hours"},
          {4, "speed"},
          {5, "rpm"},
          {6, "torque"},
          {8, "accelerator"},
          {9, "brake"},
          {10, "clutch"},
          {11, "cruisecontrol"},
          {12, "PTO"},
          {13, "fuel"},
          {14, "temperature"},
          {15, "turbo-pressure"},
          {20, "service-distance"}}},
        {"$FMS2",
         {{1, "vin"},
          {2, "vrn"},
          {3, "year"},
          {4, "month"},
          {5, "day"},
          {6, "hours"},
          {7, "minutes"},
          {8, "seconds"},
          {9, "minoff"},
          {10, "houroff"}}},
        {"$FMS4",
         {{1, "driveduration"},
          {2, "cruiseduration"},
          {3, "idle"},
          {7, "numbrake"},
          {9, "numclutch"}}},
    };
    return tables;
}

}  // namespace

// An empty map's begin is also its end, so next_value throws until parse has added something.
squ_data::squ_data() : cursor_(fields.begin()) {}

void squ_data::parse() {
    std::string record = text;
    kmr_tools::chopcrlf(record);
    std::vector<std::string> tokens;
    kmr_tools::tokenize(record, tokens, ",");
    // Token 0 is the tag, so table positions index the tokens directly: in "$FMS1,120,45" token 1
    // is the mileage.
    tag_ = tokens.empty() ? std::string() : tokens[0];
    const auto table = field_tables().find(tag_);
    known_ = table != field_tables().end();
    if (known_) {
        for (const auto& [index, name] : table->second) {
            // A record may stop early; positions past its end are skipped.
            if (static_cast<size_t>(index) < tokens.size() && !tokens[index].empty())
                fields[name] = tokens[index];
        }
    }
    // Set after the inserts, because a new name may sort before the old first one.
    cursor_ = fields.begin();
}

attribute squ_data::next_value() {
    if (cursor_ == fields.end()) {
        cursor_ = fields.begin();
        throw std::runtime_error("No more values");
    }
    const attribute a = *cursor_;
    ++cursor_;
    return a;
}

}  // namespace vxg
