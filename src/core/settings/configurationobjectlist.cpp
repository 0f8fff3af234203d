/*
 * Maps a JSON array to the listed items by position, passing the caller's access level on to each
 * item it reads or writes.
 */
#include "settings/configurationobjectlist.h"

using nlohmann::json;

bool ConfigurationObjectList::createItem(const json&, AccessLevel) {
    return false;
}

std::string ConfigurationObjectList::itemName(size_t index) const {
    return std::to_string(index);
}

json ConfigurationObjectList::toJson(AccessLevel level, bool described) const {
    json out = json::array();
    for (size_t i = 0; i < items_.size(); ++i) {
        if (described)
            out.push_back({{"name", itemName(i)},
                           {"type", "object"},
                           {"value", items_[i]->toJson(level, true)}});
        else
            out.push_back(items_[i]->toJson(level, false));
    }
    return out;
}

bool ConfigurationObjectList::setValues(const json& value, AccessLevel level) {
    if (!value.is_array())
        return false;
    // The size is read again on each turn, so an item appended by an overriding createItem shifts
    // the limit. With two items and the default createItem, a third element is ignored and the
    // result is still true.
    for (size_t i = 0; i < value.size(); ++i) {
        if (i < items_.size()) {
            if (!items_[i]->setValues(value[i], level))
                return false;
        } else if (!createItem(value[i], level)) {
            break;  // the list cannot take more: the rest is ignored
        }
    }
    return true;
}
