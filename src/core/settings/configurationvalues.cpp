/*
 * Binds named records to members of the owning object and moves their values to and from JSON,
 * filtered by the caller's access level. Reading runs from toJson through describe to entry_value,
 * which descends into nested sections and lists at the same level. Writing runs from setValues
 * through findVisible to setEntryValue, which converts by record type and throws on failure;
 * setValues turns that into a log line and false. Remote sections take another path: merge_remote
 * checks changes against a description tree and updates the tree and its plain values together,
 * while convertValue strips a tree down to its values.
 */
#include "settings/configurationvalues.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "settings/configurationobjectlist.h"
#include "settings/jsonutilities.h"

using nlohmann::json;

namespace {

constexpr const char* kNestedRejected = "nested settings rejected";
// Changes of remote sections come from the server; like control requests they may nest no
// deeper than this, as merging, copying and logging them recurse once per level.
constexpr int kMaxRemoteDepth = 64;

// The table is indexed by ConfigurationValue::Type, so its order must follow the enum: 8 gives
// "array", and both 9 and 10 give "object".
const char* type_name(uint32_t type) {
    static const char* const names[] = {"int32", "uint32", "int64", "uint64", "float", "double",
                                        "bool",  "string", "array", "object", "object"};
    return type < std::size(names) ? names[type] : "invalid";
}

bool is_scalar(const json& value) {
    return value.is_string() || value.is_boolean() || value.is_number();
}

// The JSON parser stores non-negative integers as unsigned, but a json built from a C++ int is
// signed, so both forms have to be tested.
bool is_non_negative_integer(const json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// JSON integers keep the range of the bound member: a value that does not fit is an error,
// never a truncation.
template <typename T>
T checked_integer(const json& value, const char* name) {
    // The stored form decides how the number is read first. Reading 18446744073709551615 as
    // int64_t would give -1 and pass the range test; read as uint64_t it is refused for int32.
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (std::in_range<T>(n))
            return static_cast<T>(n);
    } else {
        const auto n = value.get<int64_t>();
        if (std::in_range<T>(n))
            return static_cast<T>(n);
    }
    throw std::out_of_range(std::string("out of ") + name + " range");
}

// Narrowing a double outside float's range is undefined in C++, so the check comes before the
// cast: 1e39 throws, while 3e38 passes and is rounded to float precision.
float checked_float(const json& value) {
    const double d = value.get<double>();
    if (std::fabs(d) > std::numeric_limits<float>::max())
        throw std::out_of_range("out of float range");
    return static_cast<float>(d);
}

// Texts convert as on the 32-bit unit, where long has 32 bits.
uint32_t parse_uint32(const std::string& text) {
    // A negative text wraps around: "-1" becomes 4294967295. The text "3000000000" is above the
    // int32 limit and throws, although the same value as a JSON number is accepted.
    const long n = std::stol(text);
    if (!std::in_range<int32_t>(n))
        throw std::out_of_range("stol");
    return static_cast<uint32_t>(static_cast<int32_t>(n));
}

// The cast from void* is unchecked and adjusts nothing, so T must match the record's type. An
// object of a class derived from ConfigurationObjectList or ConfigurationValues has to be
// converted to a pointer to that base before it is stored as the target.
template <typename T>
T& member(const ConfigurationValue& entry) {
    return *static_cast<T*>(entry.target);
}

json entry_value(const ConfigurationValue& entry, AccessLevel level, bool described) {
    switch (entry.type) {
        case ConfigurationValue::kInt32:
            return member<int32_t>(entry);
        case ConfigurationValue::kUint32:
            return member<uint32_t>(entry);
        case ConfigurationValue::kInt64:
            return member<int64_t>(entry);
        case ConfigurationValue::kUint64:
            return member<uint64_t>(entry);
        case ConfigurationValue::kFloat:
            return static_cast<double>(member<float>(entry));
        case ConfigurationValue::kDouble:
            return member<double>(entry);
        case ConfigurationValue::kBool:
            return member<bool>(entry);
        case ConfigurationValue::kString:
            return member<std::string>(entry);
        case ConfigurationValue::kList:
            return member<ConfigurationObjectList>(entry).toJson(level, described);
        case ConfigurationValue::kSection:
            return member<ConfigurationValues>(entry).toJson(level, described);
        // A remote tree is already in described form, so it is returned as it is or reduced to its
        // values. Its nodes carry no access masks, so the level is not applied inside it.
        case ConfigurationValue::kRemoteSection: {
            const json& tree = member<json>(entry);
            return described ? tree : ConfigurationValues::convertValue(tree);
        }
        default:
            return "";
    }
}

// Merges an object of changes into a remote section's description tree and its plain values.
// A member that fails validation ends the merge; the members before it stay merged.
void merge_remote(json& tree, json& plain, const json& changes) {
    // Nothing received yet, as a saved user configuration says it: nothing to merge.
    if (changes.is_null())
        return;
    // The check runs before anything is merged, so a change refused for its depth leaves both
    // trees untouched. The changes object itself counts as level 1.
    if (json_deeper_than(changes, kMaxRemoteDepth)) {
        LOG(logging::kError, "Remote settings change nested deeper than {} levels, refused",
            kMaxRemoteDepth);
        return;
    }
    // Changes that are neither null nor an object make get throw; setValues catches that and
    // reports the failure.
    for (const auto& [key, value] : changes.get<json::object_t>()) {
        const auto node = tree.find(key);
        // validateValue stores nothing for a scalar, as it has checked the type and leaves the
        // assignment to its caller. For objects and arrays it has already merged the members on
        // its way down, so the step below handles scalars alone.
        if (node == tree.end() || !ConfigurationValues::validateValue(*node, plain[key], value))
            return;
        if (is_scalar(value)) {
            (*node)["value"] = value;
            plain[key] = value;
        }
    }
}

// Merges while it validates: members accepted before a failing one stay changed in both node and
// plain. Names without a description are refused, so a change cannot add settings.
bool validate_object(json& node, json& plain, const json& value) {
    if (!value.is_object())
        return false;
    if (!plain.is_object())
        plain = json::object();
    // A missing "value" is refused inside the loop, not here, so an empty object passes even for a
    // node that describes no members.
    const auto members = node.find("value");
    for (const auto& [key, item] : value.items()) {
        if (members == node.end())
            return false;
        const auto child = members->find(key);
        if (child == members->end() ||
            !ConfigurationValues::validateValue(*child, plain[key], item))
            return false;
        if (is_scalar(item)) {
            (*child)["value"] = item;
            plain[key] = item;
        }
    }
    return true;
}

// Element i of an array node is described by element i of its "value", the layout in which lists
// are written; elements without a description are refused.
bool validate_array(json& node, json& plain, const json& value) {
    if (!value.is_array())
        return false;
    if (!plain.is_array())
        plain = json::array();
    const auto elements = node.find("value");
    for (size_t i = 0; i < value.size(); ++i) {
        if (elements == node.end() || !elements->is_array() || i >= elements->size())
            return false;
        // The mirror may be shorter than the description, so it is filled up to index i before
        // plain[i] is used. The filler objects are replaced below when the element is a scalar.
        // Elements past the end of a shorter change keep their values: [5] against three described
        // integers alters the first.
        while (plain.size() <= i)
            plain.push_back(json::object());
        if (!ConfigurationValues::validateValue((*elements)[i], plain[i], value[i]))
            return false;
        if (is_scalar(value[i])) {
            (*elements)[i]["value"] = value[i];
            plain[i] = value[i];
        }
    }
    return true;
}

}  // namespace

// Names are not checked for duplicates. The order of adding matters, as lookup and listing both
// take the first visible entry of a name.
void ConfigurationValues::addEntry(ConfigurationValue entry) {
    entries_.push_back(std::move(entry));
}

void ConfigurationValues::addUint32(uint32_t* member, std::string name, std::string description,
                                    uint32_t access) {
    addEntry(
        {member, ConfigurationValue::kUint32, std::move(name), std::move(description), access});
}

void ConfigurationValues::addBool(bool* member, std::string name, std::string description,
                                  uint32_t access) {
    addEntry({member, ConfigurationValue::kBool, std::move(name), std::move(description), access});
}

void ConfigurationValues::addString(std::string* member, std::string name, std::string description,
                                    uint32_t access) {
    addEntry(
        {member, ConfigurationValue::kString, std::move(name), std::move(description), access});
}

// An entry hidden from this level does not shadow a later visible one of the same name. The result
// points into entries_, so adding an entry may invalidate it.
const ConfigurationValue* ConfigurationValues::findVisible(const std::string& name,
                                                           AccessLevel level) const {
    for (const ConfigurationValue& entry : entries_)
        if (entry.name == name && access_visible(entry.access, level))
            return &entry;
    return nullptr;
}

json ConfigurationValues::toJson(AccessLevel level, bool described) const {
    json out = json::object();
    for (const ConfigurationValue& entry : entries_) {
        // Of two entries with one name the first is listed, as it is the one that is set.
        if (access_visible(entry.access, level) && !out.contains(entry.name))
            out[entry.name] = describe(entry, level, described);
    }
    return out;
}

json ConfigurationValues::describe(const ConfigurationValue& entry, AccessLevel level,
                                   bool described) {
    const bool writable = access_writable(entry.access, level);
    // An entry can be visible through its write bit alone. With mask 63 and level 32, the read
    // test 63 & 32 & 0x15 gives 0 and the write test 63 & 32 & 0x2a gives 32, so the reply is
    // "denied" with canWrite true. This form is returned even when no description was asked for.
    if (!access_readable(entry.access, level))
        return {{"canWrite", writable}, {"type", "denied"}, {"value", ""}};
    json value = entry_value(entry, level, described);
    if (!described)
        return value;
    return {{"description", entry.description},
            {"readOnly", !writable},
            {"type", type_name(entry.type)},
            {"value", std::move(value)}};
}

bool ConfigurationValues::setValues(const json& values, AccessLevel level) {
    if (!values.is_object()) {
        LOG(logging::kError, "Cannot change settings, Invalid JSON structure");
        return false;
    }
    // nlohmann::json keeps object members sorted by name, so they are applied in that order and
    // not as written in the text. That decides which ones are already applied when a later one
    // fails.
    for (const auto& [key, value] : values.items()) {
        const ConfigurationValue* entry = findVisible(key, level);
        // Unknown names and names hidden from this level are skipped without an error, so they do
        // not stop the remaining members.
        if (!entry)
            continue;
        try {
            setEntryValue(*entry, value, level);
        } catch (const std::exception& e) {
            // redact_secrets sees the names inside the value but not the name of the value itself,
            // so the key is tested here. Without this a plain string under a secret name would
            // reach the log.
            const json shown = is_secret_name(key) ? json("***") : redact_secrets(value);
            LOG(logging::kError, "Exception when trying to set {} to {}: {}", key,
                compact_json(shown), e.what());
            return false;
        }
        if (entry->type == ConfigurationValue::kRemoteSection)
            remoteChanged = true;
    }
    changed = true;
    return true;
}

// A record the caller may see but not write is left alone without an error. Conversions finish
// before the assignment, so a scalar whose value throws keeps its old content.
void ConfigurationValues::setEntryValue(const ConfigurationValue& entry, const json& value,
                                        AccessLevel level) {
    if (!access_writable(entry.access, level))
        return;
    switch (entry.type) {
        case ConfigurationValue::kInt32:
            member<int32_t>(entry) = value.is_number_integer()
                                         ? checked_integer<int32_t>(value, "int32")
                                         : std::stoi(value.get<std::string>());
            break;
        case ConfigurationValue::kUint32:
            member<uint32_t>(entry) = is_non_negative_integer(value)
                                          ? checked_integer<uint32_t>(value, "uint32")
                                          : parse_uint32(value.get<std::string>());
            break;
        case ConfigurationValue::kInt64:
            member<int64_t>(entry) = value.is_number_integer()
                                         ? checked_integer<int64_t>(value, "int64")
                                         : std::stoi(value.get<std::string>());
            break;
        case ConfigurationValue::kUint64:
            member<uint64_t>(entry) = is_non_negative_integer(value)
                                          ? value.get<uint64_t>()
                                          : std::stoull(value.get<std::string>());
            break;
        case ConfigurationValue::kFloat:
            member<float>(entry) =
                value.is_number() ? checked_float(value) : std::stof(value.get<std::string>());
            break;
        case ConfigurationValue::kDouble:
            member<double>(entry) =
                value.is_number() ? value.get<double>() : std::stod(value.get<std::string>());
            break;
        case ConfigurationValue::kBool:
            // Texts other than exactly "true" give false; a value that is neither boolean nor
            // string, such as 1, throws.
            member<bool>(entry) =
                value.is_boolean() ? value.get<bool>() : value.get<std::string>() == "true";
            break;
        case ConfigurationValue::kString:
            member<std::string>(entry) = value.get<std::string>();
            break;
        case ConfigurationValue::kList:
            // Nested sets report failure as false, which is turned into an exception here so that
            // the enclosing setValues stops and returns false too.
            if (!member<ConfigurationObjectList>(entry).setValues(value, level))
                throw std::runtime_error(kNestedRejected);
            break;
        case ConfigurationValue::kSection:
            if (!member<ConfigurationValues>(entry).setValues(value, level))
                throw std::runtime_error(kNestedRejected);
            break;
        case ConfigurationValue::kRemoteSection:
            // The record's extra must point to the plain-values json, as it is dereferenced
            // without a check.
            merge_remote(member<json>(entry), *static_cast<json*>(entry.extra), value);
            break;
        default:
            break;
    }
}

// The type named in the node selects the check. Scalars are compared by kind and not stored, while
// "object" and "array" recurse and store their scalar members. An integer is accepted for a
// "float", but 5.0 is refused for an "int32".
bool ConfigurationValues::validateValue(json& node, json& plain, const json& value) {
    if (!node.is_object() || !node.contains("type"))
        return false;
    const std::string type = node["type"].get<std::string>();
    if (type == "int32" || type == "uint32" || type == "int64" || type == "uint64")
        return value.is_number_integer();
    // The program's own described form names 64-bit floating point "double".
    if (type == "float" || type == "double")
        return value.is_number();
    if (type == "string")
        return value.is_string();
    if (type == "bool")
        return value.is_boolean();
    if (type == "object")
        return validate_object(node, plain, value);
    if (type == "array")
        return validate_array(node, plain, value);
    return false;
}

// Turns {"mtu": {"type": "uint32", "value": 1400}} into {"mtu": 1400}, recursing through objects
// and arrays.
json ConfigurationValues::convertValue(const json& node) {
    if (node.is_null())
        return nullptr;
    const auto members = node.get<json::object_t>();  // a bare value is a type error
    const auto type = members.find("type");
    json out = json::object();
    // Without a "type" the node is a plain map from names to nodes, as at the top of a remote
    // section, so each member is converted under its own name.
    if (type == members.end()) {
        for (const auto& [key, child] : members)
            out[key] = convertValue(child);
        return out;
    }
    const std::string name = type->second.get<std::string>();
    const auto value = members.find("value");
    // The conditional produces a temporary json that this reference keeps alive until the function
    // returns. A missing "value" becomes null: a scalar node then converts to null, while "object"
    // and "array" nodes throw in the get calls below.
    const json& content = value == members.end() ? json() : value->second;
    if (name == "object") {
        for (const auto& [key, child] : content.get<json::object_t>())
            out[key] = convertValue(child);
        return out;
    }
    if (name == "array") {
        out = json::array();
        for (const json& element : content.get<json::array_t>())
            out.push_back(convertValue(element));
        return out;
    }
    return content;
}
