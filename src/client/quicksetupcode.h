// Quicksetup codes: the base64 text of a JSON object that either names a quick-connect service
// ("u", "m") or carries the tunnel's name, password and bonding servers ("t", "p", "s", "sp", "b",
// "bp"). A code is checked whole before anything uses it, so a bad one changes nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

struct QuickConnectCode {
    std::string url;
    // Handed back to the service unchanged; an empty object when the code has none.
    nlohmann::json meta = nlohmann::json::object();
};

struct QuickSetupServer {
    std::string host;
    std::string port;
};

struct DirectSetupCode {
    std::string tunnel;
    std::string password;
    // "s" first, then "b" when given.
    std::vector<QuickSetupServer> servers;
};

using QuickSetupCode = std::variant<QuickConnectCode, DirectSetupCode>;

// None when the code cannot be used: not base64 of a JSON object, a required member missing, a
// member of the wrong type, or a service URL that cannot be requested. With "u" the code is a
// quick-connect code whatever else it holds.
std::optional<QuickSetupCode> parse_quicksetup_code(const std::string& code);
