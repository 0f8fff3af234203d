// Typed settings: a table of named, described records, each bound to a member of the owning
// object and guarded by an access mask, read and written as JSON at the caller's access level.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

class ConfigurationObjectList;

// A caller's access level and a record's access mask share one layout: per class of caller
// (local, web interface, remote peer) a read bit and, above it, a write bit.
using AccessLevel = uint32_t;

constexpr AccessLevel kAccessLocal = 3;  // control link, command file, start-up values
constexpr AccessLevel kAccessWeb = 12;
constexpr AccessLevel kAccessRemoteRead = 48;
constexpr AccessLevel kAccessRemoteWrite = 32;

constexpr uint32_t kMaskAll = 63;
constexpr uint32_t kMaskLocalWeb = 15;
constexpr uint32_t kMaskLocal = 3;

constexpr uint32_t kAccessReadBits = 0x15;
constexpr uint32_t kAccessWriteBits = 0x2a;

inline bool access_visible(uint32_t mask, AccessLevel level) {
    return (mask & level) != 0;
}
inline bool access_readable(uint32_t mask, AccessLevel level) {
    return (mask & level & kAccessReadBits) != 0;
}
inline bool access_writable(uint32_t mask, AccessLevel level) {
    return (mask & level & kAccessWriteBits) != 0;
}

struct ConfigurationValue {
    // What `target` points to.
    enum Type : uint32_t {
        kInt32 = 0,
        kUint32 = 1,
        kInt64 = 2,
        kUint64 = 3,
        kFloat = 4,
        kDouble = 5,
        kBool = 6,
        kString = 7,
        kList = 8,           // ConfigurationObjectList
        kSection = 9,        // ConfigurationValues
        kRemoteSection = 10  // nlohmann::json description tree; `extra` its plain values
    };

    void* target = nullptr;
    uint32_t type = kInt32;
    std::string name;
    std::string description;
    uint32_t access = 0;
    void* extra = nullptr;
};

class ConfigurationValues {
  public:
    ConfigurationValues() = default;
    // Records point into the owner, so a set stays with it.
    ConfigurationValues(const ConfigurationValues&) = delete;
    ConfigurationValues& operator=(const ConfigurationValues&) = delete;

    void addEntry(ConfigurationValue entry);
    void addUint32(uint32_t* member, std::string name, std::string description, uint32_t access);
    void addBool(bool* member, std::string name, std::string description, uint32_t access);
    void addString(std::string* member, std::string name, std::string description, uint32_t access);

    const std::vector<ConfigurationValue>& entries() const { return entries_; }

    nlohmann::json toJson(AccessLevel level, bool described) const;
    static nlohmann::json describe(const ConfigurationValue& entry, AccessLevel level,
                                   bool described);

    // Applies an object of new values; false (and logged) when one of them fails, the members
    // before it staying applied.
    bool setValues(const nlohmann::json& values, AccessLevel level);
    // Throws when the value cannot be converted or a nested section or list rejects it.
    static void setEntryValue(const ConfigurationValue& entry, const nlohmann::json& value,
                              AccessLevel level);

    // Remote sections: checks a new value against a description node and merges it into the
    // node and its plain-values mirror.
    static bool validateValue(nlohmann::json& node, nlohmann::json& plain,
                              const nlohmann::json& value);
    static nlohmann::json convertValue(const nlohmann::json& node);

    // Set when an object has been applied without error; the owner clears it after reacting.
    bool changed = false;
    // Set when an applied member was a remote section.
    bool remoteChanged = false;

  private:
    const ConfigurationValue* findVisible(const std::string& name, AccessLevel level) const;

    std::vector<ConfigurationValue> entries_;
};
