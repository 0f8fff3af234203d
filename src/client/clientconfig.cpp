/*
 * Runs one tunnel request at a time: handleCommand looks up "action" in kActions and calls the
 * matching member, which changes the shared BondingClientTunnel or hands work to the main thread's
 * lookup thread, quick-connect manager or environment. The returned text reports the outcome, but
 * a member read through string_member or at() that is missing or of the wrong type throws out of
 * the handler instead. Actions with several steps apply them in order and do not undo the earlier
 * ones when a later one fails. Channels made through channelFor share one packet hash mode.
 */
#include "clientconfig.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <variant>

#include "base/log.h"
#include "base/utilities.h"
#include "channel/tunnelhandshake.h"
#include "mainclientthread.h"
#include "quicksetupcode.h"
#include "settings/globalflagregistry.h"
#include "settings/jsonutilities.h"
#include "tunnel/bondingproxylistener.h"
#include "tunnel/bondingtunneldevice.h"

using nlohmann::json;

namespace {

constexpr const char* kOkReply = R"({"result":"ok"})";
constexpr size_t kMaxMetaMembers = 64;        // "build" and "architecture" included
constexpr size_t kMaxMetaMemberBytes = 1024;  // name and text
constexpr const char* kErrorReply = R"({"result":"error"})";
constexpr const char* kSetOkReply = R"({"result":"ok","action":"set"})";
constexpr const char* kSetFailedReply = R"({"result":"error","type":"setValues_failed"})";
constexpr const char* kInvalidQuicksetupReply = R"({"result":"error","type":"invalid_quicksetup"})";
constexpr const char* kUnknownActionReply = R"({"result":"error","type":"unknown_action"})";
constexpr const char* kDefaultServerPort = "443";
constexpr const char* kDefaultProxyInterface = "eth0";
constexpr const char* kDefaultChannelPreset = TunnelPresets::kDefaultChannelPreset;
// Linux interface names: 15 bytes and the NUL, one kept spare as the device always had it.
constexpr size_t kMaxTunNameLength = 14;

// The first global flag that is set chooses the per-packet hash of new channels.
int32_t hash_mode_from_flags() {
    // The order of the tests is the precedence: with both usePoly1305 and disableHash set the
    // result is 5, and with no flag set it is 0.
    if (global_flags::usePoly1305)
        return 5;
    if (global_flags::simpleHash)
        return 4;
    if (global_flags::useBlake3)
        return 2;
    if (global_flags::useBlake)
        return 1;
    if (global_flags::disableHash)
        return 3;
    return 0;
}

// Throws when the key is absent or its value is not a string. The actions do not catch this, so it
// reaches the caller of handleCommand; read such members before changing state where a
// half-applied request would matter.
std::string string_member(const json& request, const char* key) {
    return request.at(key).get<std::string>();
}

}  // namespace

// Tested in this order; the first equal name runs.
const ClientConfig::ActionEntry ClientConfig::kActions[] = {
    {"status", &ClientConfig::status},
    {"quicksetup", &ClientConfig::quickSetup},
    {"set-meta", &ClientConfig::setMeta},
    {"add-server", &ClientConfig::addServer},
    {"set-ifname", &ClientConfig::setIfname},
    {"set-cert-check", &ClientConfig::setCertCheck},
    {"set-root-ca", &ClientConfig::setRootCa},
    {"embed-certs", &ClientConfig::embedCerts},
    {"set-certificate", &ClientConfig::setCertificate},
    {"enable-layer2", &ClientConfig::enableLayer2},
    {"enable-proxy", &ClientConfig::enableProxy},
    {"create", &ClientConfig::create},
    {"set-preset", &ClientConfig::setPreset},
    {"disallow-swap", &ClientConfig::disallowSwap},
    {"update-packetSize", &ClientConfig::updatePacketSize},
    {"update-interfaces", &ClientConfig::updateInterfaces},
    {"create-interfaces", &ClientConfig::createInterfaces},
    {"add-interface", &ClientConfig::addInterface},
    {"get-interface", &ClientConfig::getInterface},
    {"set-interface", &ClientConfig::setInterface},
    {"get", &ClientConfig::get},
    {"set", &ClientConfig::set},
    {"set-remote", &ClientConfig::setRemote},
    {"set-user-config", &ClientConfig::setUserConfig},
    {"set-remote-interface", &ClientConfig::setRemoteInterface},
    {"reset", &ClientConfig::reset},
    {"delete", &ClientConfig::remove},
};

// The global flags are read once, here, so they must be set before this object is made; a later
// change does not reach hashMode_. The tunnel pointer may be null at this point, which
// handleCommand checks.
ClientConfig::ClientConfig(MainClientThread* mainThread)
    : AbstractConfigHandler(kAccess),
      mainThread_(mainThread),
      tunnel_(mainThread->tunnel()),
      hashMode_(hash_mode_from_flags()) {
    // The two parts are joined with nothing between them, so the slash has to come from one of
    // them.
    presets_.load(executable_directory() + TunnelPresets::kFileName);
}

// The listener is a handler of the environment's loop: it goes as handlers go.
ClientConfig::~ClientConfig() {
    if (proxyListener_ != nullptr)
        proxyListener_->deleteLater();
}

// This is the one place that tests tunnel_ for null, and the actions rely on it when they
// dereference the pointer. "action" is read first, so a request without it throws even when there
// is no tunnel.
std::string ClientConfig::handleCommand(const json& request, uint32_t level) {
    const std::string action = string_member(request, "action");
    if (tunnel_ == nullptr)
        return make_error_reply("internal_error", "Tunnel instance expected");
    for (const ActionEntry& entry : kActions)
        if (action == entry.name)
            return (this->*entry.run)(request, level);
    return kUnknownActionReply;
}

// An existing channel is given the hash mode again as well, which makes repeated requests for one
// interface end in the same state. Callers must test the result for null before they configure the
// channel.
BondingChannel* ClientConfig::channelFor(const std::string& interface) {
    BondingChannel* channel = tunnel_->addChannel(interface);
    if (channel != nullptr)
        channel->hashMode = hashMode_;
    return channel;
}

std::string ClientConfig::tunnelFullReply() {
    return make_error_reply(
        "invalid_arg",
        "A tunnel holds at most " + std::to_string(BondingTunnel::kMaxChannels) + " channels.");
}

// A code is checked whole before it changes anything. Neither the code nor what it holds is
// logged.
std::string ClientConfig::quickSetup(const json& request, uint32_t) {
    // A "data" member that is missing or not a string is treated like a code that does not parse,
    // so both get the same reply.
    const std::optional<QuickSetupCode> code =
        json_has_member(request, "data", kJsonString)
            ? parse_quicksetup_code(request["data"].get<std::string>())
            : std::nullopt;
    if (!code)
        return kInvalidQuicksetupReply;
    if (const auto* connect = std::get_if<QuickConnectCode>(&*code)) {
        // A false result from createOnce gives the plain error reply, while an exception is
        // reported as an invalid code; neither leaves this method as a throw.
        try {
            return QuickConnectManager::createOnce(mainThread_->quickConnectManager(), mainThread_,
                                                   *tunnel_, *connect, monotonic_us)
                       ? kOkReply
                       : kErrorReply;
        } catch (const std::exception&) {
            return kInvalidQuicksetupReply;
        }
    }
    // The checks above leave only the direct kind, so std::get cannot throw here.
    const auto& direct = std::get<DirectSetupCode>(*code);
    tunnel_->name = direct.tunnel;
    tunnel_->password = direct.password;
    // Emptied before the lookups are requested, so that servers of an earlier setup do not stay
    // beside those of the code. The reply does not wait for or report what the lookups find.
    tunnel_->serverEndpoints.clear();
    for (const QuickSetupServer& server : direct.servers)
        mainThread_->lookupThread()->addRequest(server.host, server.port);
    return kOkReply;
}

// Descriptive texts of the client are kept: only new names with text values are added.
// The info object travels in every quick-connect request: it is bounded, and what does not fit
// is refused by name count instead of growing it without end.
std::string ClientConfig::setMeta(const json& request, uint32_t) {
    // Counts only members refused for their size or for lack of room; non-text values and names
    // already present are skipped without affecting the reply.
    size_t refused = 0;
    for (const auto& [key, value] : request.at("info").get<json::object_t>()) {
        if (!value.is_string() || tunnel_->metadata.contains(key))
            continue;
        // The room is tested again for each new member: with 63 present and three short new ones,
        // the first is added and the other two are refused. A 24-byte name with 1000 bytes of text
        // just fits, one byte more does not.
        if (tunnel_->metadata.size() >= kMaxMetaMembers ||
            key.size() + value.get_ref<const std::string&>().size() > kMaxMetaMemberBytes) {
            ++refused;
            continue;
        }
        tunnel_->metadata[key] = value;
    }
    if (refused == 0)
        return kOkReply;
    return make_error_reply("invalid_arg",
                            std::to_string(refused) + " member(s) of 'info' not added: at most " +
                                std::to_string(kMaxMetaMembers) + " members of at most " +
                                std::to_string(kMaxMetaMemberBytes) + " bytes each.");
}

// "port" is optional but must be text when given: "8443" is taken, while the number 8443 makes
// value() throw. The default stands in only for an absent member.
std::string ClientConfig::addServer(const json& request, uint32_t) {
    const std::string host = string_member(request, "host");
    mainThread_->lookupThread()->addRequest(host,
                                            request.value("port", std::string(kDefaultServerPort)));
    return kOkReply;
}

// The outcome is only logged.
std::string ClientConfig::setIfname(const json& request, uint32_t) {
    const std::string name = string_member(request, "name");
    // Without a tun device there is nothing to rename, and the request still succeeds.
    if (BondingTunnelDevice* device = mainThread_->environment()->tunDevice())
        rename_tun_device(*device, name);
    return kOkReply;
}

// "bridge" is read before anything changes, and layer2 is switched on last, so a member of the
// wrong type throws while the mode is still as it was. Without "tapname" the earlier tap name
// stays.
std::string ClientConfig::enableLayer2(const json& request, uint32_t) {
    tunnel_->bridgeName = string_member(request, "bridge");
    if (request.contains("tapname"))
        tunnel_->tapName = string_member(request, "tapname");
    tunnel_->layer2 = true;
    LOG(logging::kInfo, "Layer 2 Tunnel enabled using network bridge {}", tunnel_->bridgeName);
    return kOkReply;
}

// A failure to listen is only logged by the listener.
std::string ClientConfig::enableProxy(const json& request, uint32_t) {
    LOG(logging::kInfo, "Proxy enabled");
    const std::string host = string_member(request, "host");
    const std::string port = string_member(request, "port");
    // The listener is made only after host and port have been read, so a malformed request creates
    // none. Later requests call listen() on the same object, which the destructor releases.
    if (proxyListener_ == nullptr)
        proxyListener_ =
            new BondingProxyListener(mainThread_->environment()->eventThread(), tunnel_);
    proxyListener_->listen(host, port);
    tunnel_->bondingProxyPort = port;
    tunnel_->bondingProxyInterface =
        request.value("interface", std::string(kDefaultProxyInterface));
    // Dumping both as JSON quotes them and escapes control characters, so text from the request
    // cannot split the log line.
    LOG(logging::kInfo, "Proxy listening at {}:{}", json(host).dump(), json(port).dump());
    return kOkReply;
}

// A name the handshake's request line cannot carry is refused before anything changes.
std::string ClientConfig::create(const json& request, uint32_t level) {
    // The steps below run in a deliberate order: the preset comes before "values", so that
    // explicit values override it, and the interfaces come last. Only the name is checked in
    // advance; a refusal further down leaves the new name, password and preset in place.
    if (!json_has_member(request, "name", kJsonString))
        return make_error_reply("invalid_arg", "'name' property with type string expected.");
    const std::string name = string_member(request, "name");
    if (!is_valid_tunnel_name(name))
        return make_error_reply("invalid_arg",
                                "'name' must not be empty nor hold blanks, control bytes, '/', "
                                "'?' or '%'.");
    tunnel_->name = name;
    // A request without a password clears the old one instead of keeping it.
    tunnel_->password = request.contains("password") ? string_member(request, "password") : "";
    tunnel_->serverEndpoints.clear();
    if (request.contains("preset")) {
        // A preset that cannot be applied is only logged, and the rest of the request still runs.
        // The default preset is not tried in its place.
        if (!presets_.applyTunnelPreset(string_member(request, "preset"), *tunnel_))
            LOG(logging::kInfo, "Could not apply tunnel preset");
    } else if (!presets_.applyTunnelPreset(kDefaultTunnelPreset, *tunnel_)) {
        LOG(logging::kInfo, "Could not apply default tunnel preset");
    }
    if (request.contains("server")) {
        // The server given here is looked up with port 443; another port needs an "add-server"
        // request.
        mainThread_->lookupThread()->addRequest(string_member(request, "server"),
                                                kDefaultServerPort);
    } else {
        tunnel_->serverHost.clear();
        tunnel_->serverPort.clear();
    }
    if (request.contains("interfaceName"))
        if (BondingTunnelDevice* device = mainThread_->environment()->tunDevice())
            rename_tun_device(*device, string_member(request, "interfaceName"));
    // The values are applied with the caller's own access level, not with that of this handler.
    if (request.contains("values") && !tunnel_->settings.setValues(request["values"], level))
        return make_error_reply("setvalues_failed", "Could not set one or more properties.");
    if (request.contains("interfaces")) {
        for (const json& element : request["interfaces"].get<json::array_t>()) {
            LOG(logging::kInfo, "adding {}", compact_json(element));
            const std::string interface = element.get<std::string>();
            // Interfaces are handled one by one: if the tunnel is full at the third name, the
            // first two channels stay configured and the reply is the refusal.
            BondingChannel* channel = channelFor(interface);
            if (channel == nullptr)
                return tunnelFullReply();
            channel->name = interface;
            presets_.applyChannelPreset(*channel, kDefaultChannelPreset, 0);
        }
    }
    return kOkReply;
}

std::string ClientConfig::setPreset(const json& request, uint32_t) {
    return presets_.applyTunnelPreset(string_member(request, "preset"), *tunnel_) ? kOkReply
                                                                                  : kErrorReply;
}

// Reported ok either way: a device without the privilege still runs, only swappable.
std::string ClientConfig::disallowSwap(const json&, uint32_t) {
    // MCL_CURRENT covers the pages mapped now and MCL_FUTURE those mapped later, so one call is
    // enough for the life of the process.
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        LOG(logging::kInfo, "mlockall failed with errno {}", errno);
    return kOkReply;
}

// While a channel is connected the size may only shrink: a larger one could exceed what the
// running session's links carry.
std::string ClientConfig::updatePacketSize(const json& request, uint32_t) {
    // The value is clamped, not refused: 9000 becomes 1400 and 100 becomes 500. The reply does not
    // tell the caller that this happened.
    const int64_t size =
        std::clamp(request.at("value").get<int64_t>(), kMinPacketSize, kMaxPacketSize);
    if (!tunnel_->hasConnectedChannel()) {
        LOG(logging::kInfo, "Setting maximum packet size to {}", size);
    } else if (tunnel_->maxFragmentSize <= size) {
        // Nothing to reduce, and no restart is requested: with a channel connected and a size of
        // 1200, a request for 1300 ends here, while 1000 goes on to be stored.
        return kOkReply;
    } else {
        LOG(logging::kInfo, "Reducing maximum packet size from {} to {}", tunnel_->maxFragmentSize,
            size);
    }
    // The clamp keeps the value between 500 and 1400, so the narrowing loses nothing.
    tunnel_->maxFragmentSize = static_cast<uint32_t>(size);
    tunnel_->errors.requestRestart();
    return kOkReply;
}

std::string ClientConfig::get(const json& request, uint32_t level) {
    // Descriptions are left out only for a "meta" of exactly false; when it is absent or not a
    // boolean they are included.
    const bool described =
        !(request.contains("meta") && request["meta"].is_boolean()) || request["meta"].get<bool>();
    return compact_json({{"result", "ok"},
                         {"action", "get"},
                         {"name", "Tunnel Settings"},
                         {"description", ""},
                         {"values", tunnel_->settings.toJson(level, described)}});
}

// The level goes on to setValues, which decides with it what this caller may change.
std::string ClientConfig::set(const json& request, uint32_t level) {
    return tunnel_->settings.setValues(request.at("values"), level) ? kSetOkReply : kSetFailedReply;
}

std::string ClientConfig::setRemote(const json& request, uint32_t) {
    // Replaces the earlier values as a whole; a request without "values" stores null.
    tunnel_->remoteSettingsValues = request.value("values", json());
    return kOkReply;
}

std::string ClientConfig::setUserConfig(const json& request, uint32_t) {
    // Only the path is kept here. The file is read when readUserConfiguration runs, and an empty
    // path makes that call succeed without reading.
    tunnel_->userConfigurationPath = string_member(request, "file");
    return kOkReply;
}

std::string ClientConfig::reset(const json&, uint32_t) {
    // Only asks for a restart; the configuration stays as it is, unlike with "delete".
    tunnel_->errors.requestRestart();
    return kOkReply;
}

std::string ClientConfig::remove(const json&, uint32_t) {
    // What clear() does not touch stays, such as the metadata and the user configuration path.
    tunnel_->clear();
    return kOkReply;
}

// The length is counted in bytes and tested before the device is touched: 14 pass, 15 are refused
// with a warning.
bool rename_tun_device(EpollTuntap& device, const std::string& name) {
    if (name.size() > kMaxTunNameLength) {
        LOG(logging::kWarning, "Interface name '{}' is longer than {} characters", name,
            kMaxTunNameLength);
        return false;
    }
    return device.renameInterface(name);
}
