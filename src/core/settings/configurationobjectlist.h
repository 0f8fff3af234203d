// A numbered list of settings sets owned elsewhere (the tunnel's channels), read and written as
// a JSON array.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "settings/configurationvalues.h"

class ConfigurationObjectList {
  public:
    virtual ~ConfigurationObjectList() = default;

    void add(ConfigurationValues* item) { items_.push_back(item); }
    void clear() { items_.clear(); }
    const std::vector<ConfigurationValues*>& items() const { return items_; }

    // Makes a new item from the JSON and appends it; the default list cannot grow.
    virtual bool createItem(const nlohmann::json& value, AccessLevel level);
    virtual std::string itemName(size_t index) const;

    nlohmann::json toJson(AccessLevel level, bool described) const;
    // Applies element i to item i; elements beyond the items go to createItem.
    bool setValues(const nlohmann::json& value, AccessLevel level);

  private:
    std::vector<ConfigurationValues*> items_;
};
