/*
 * Decodes the text to a JSON object and lets the member "u" choose between the two forms, each
 * built in a local value that is returned only when complete. The helpers read required members
 * with calls that throw, and parse_quicksetup_code turns those exceptions into an empty result.
 */
#include "quicksetupcode.h"

#include "quickconnecturl.h"
#include "settings/jsonutilities.h"
#include "web/base64.h"

namespace {

using nlohmann::json;

constexpr char kDefaultServerPort[] = "443";

std::optional<QuickSetupCode> quick_connect_form(const json& object) {
    QuickConnectCode code;
    code.url = object.at("u").get<std::string>();
    // Parsed only as a test; the code keeps the URL as text, and the request splits it again when
    // it starts.
    if (QuickConnectUrl url; !url.parse(code.url))
        return std::nullopt;
    if (object.contains("m"))
        code.meta = object["m"];
    return code;
}

// The server `hostKey` with its port `portKey`; none when the code has no such server.
std::optional<QuickSetupServer> server_of(const json& object, const char* hostKey,
                                          const char* portKey) {
    if (!object.contains(hostKey))
        return std::nullopt;
    // A missing port becomes "443"; a port given as a number instead of a text throws and makes
    // the whole code unusable.
    return QuickSetupServer{object[hostKey].get<std::string>(),
                            object.value(portKey, std::string(kDefaultServerPort))};
}

std::optional<QuickSetupCode> direct_form(const json& object) {
    DirectSetupCode code;
    code.tunnel = object.at("t").get<std::string>();
    code.password = object.at("p").get<std::string>();
    auto server = server_of(object, "s", "sp");
    if (!server)
        return std::nullopt;
    code.servers.push_back(std::move(*server));
    // The second server is optional, but one with a host of the wrong type still fails the code.
    if (auto backup = server_of(object, "b", "bp"))
        code.servers.push_back(std::move(*backup));
    return code;
}

}  // namespace

std::optional<QuickSetupCode> parse_quicksetup_code(const std::string& text) {
    try {
        const json object = parse_json_bounded(base64_decode(text));
        if (!object.is_object())
            return std::nullopt;
        if (object.contains("u"))
            return quick_connect_form(object);
        return direct_form(object);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
