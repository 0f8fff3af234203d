/*
 * Drives the client side of the exchange from the socket hooks of one connection. onConnected
 * starts TLS and writes the upgrade request, then onData collects the reply head in input_ until
 * processInput accepts it and switches reader_ to line mode, after which readLines feeds each JSON
 * line to onMessage. Two flags tell the outcomes apart: finished_ without done_ after a message is
 * success, and the bytes left from that read go to handOver. Failure paths call setFailure before
 * abort or cancel, so the channel has the reason before the object lets go of it.
 */
#include "channel/tunnelhandshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/httpmessage.h"
#include "base/log.h"
#include "base/sha1.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "settings/globalflagregistry.h"

namespace {

constexpr char kAuthenticationConstant[] = TARVIK_AUTH_CONSTANT;
constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr size_t kHeadEndBytes = sizeof kHeadEnd - 1;
constexpr char kUpgradedStatus[] = "201";
constexpr uint32_t kMaxOfferedFlowGroups = 65535;
// A SHA-1 digest has 20 bytes; Base64 writes 4 characters for each started group of 3, so 7 groups
// give 28.
constexpr size_t kBase64Sha1Bytes = 28;

// Null, {} and [] count as empty; 0, false and "" do not and would still be sent.
bool is_empty_value(const nlohmann::json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// Encryption, set for the tunnel or globally, outranks the channel's TCP preference.
int offered_transport_mode(const ChannelHost& tunnel, const BondingChannel& channel) {
    if (tunnel.encryption || global_flags::encryption)
        return int(TransportMode::EncryptedUdp);
    return int(channel.preferTCP ? TransportMode::Tcp : TransportMode::Udp);
}

}  // namespace

std::string handshake_auth_response(const std::string& challenge, const std::string& secret) {
    const std::string text = challenge + kAuthenticationConstant + secret;
    const Sha1Digest digest = sha1(text.data(), text.size());
    // One byte more than the text, because EVP_EncodeBlock ends its output with a NUL that the
    // returned string leaves out.
    unsigned char encoded[kBase64Sha1Bytes + 1];
    EVP_EncodeBlock(encoded, digest.data(), int(digest.size()));
    return std::string(reinterpret_cast<const char*>(encoded), kBase64Sha1Bytes);
}

bool is_valid_tunnel_name(const std::string& name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the blank test;
        // unsigned, UTF-8 names pass.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f || c == '/' || c == '?' || c == '%';
    });
}

TunnelHandshake::TunnelHandshake(ChannelHost& tunnel, BondingChannel& channel)
    : EpollSSLSocket(tunnel.eventThread(), tunnel.tlsContext, -1, false),
      tunnel_(tunnel),
      channel_(channel) {}

TunnelHandshake::~TunnelHandshake() {
    // Covers destruction without abort() or cancel(); after those, release() has already dealt
    // with the channel's pointer.
    if (!finished_ && channel_.handshake == this)
        channel_.handshake = nullptr;
}

void TunnelHandshake::onConnected() {
    if (finished_)
        return;
    fill_ = 0;
    startSsl(false, tunnel_.certificateName(host()));
    if (descriptor() == -1)
        return;  // closed, and reported, by a failed TLS start
    HTTPMessage request;
    request.method = "GET";
    request.version = "HTTP/1.1";
    request.path = "/tunnel/" + tunnel_.name + "/connect/" + std::to_string(channel_.index);
    request.headers = {{"Connection", "Upgrade"},
                       {"Upgrade", "--Tarvik-Tunnel"},
                       {"Host", tunnel_.serverHost},
                       {"Version", "0100"}};
    const std::string text = request.toRequestText();
    write(text.data(), int(text.size()), true);
    reader_ = kReplyHead;
}

void TunnelHandshake::onConnectFailed() {
    if (finished_)
        return;
    setFailure(connectError() == kConnectInterfaceFailed ? kFailureNoInterface : kFailureConnection,
               "");
    channel_.setState(kChannelDisconnected);
    // The connect failed, so there is no connection for abort() to close; cancel() only lets go of
    // the channel.
    cancel();
}

void TunnelHandshake::onClosed() {
    if (finished_)
        return;
    // A failed certificate check also arrives here as a close, so it is told apart before the
    // general reason is used.
    setFailure(verificationFailed() ? kFailureCertificate : kFailureClosed, "");
    channel_.setState(kChannelDisconnected);
    cancel();
}

// Closing reports nothing more: the hooks see the handshake finished.
void TunnelHandshake::abort() {
    if (finished_)
        return;
    finished_ = true;
    channel_.setState(kChannelDisconnected);
    close();
    release();
}

void TunnelHandshake::cancel() {
    finished_ = true;
    release();
}

void TunnelHandshake::release() {
    // The channel may already point to another handshake, which has to stay registered.
    if (channel_.handshake == this)
        channel_.handshake = nullptr;
    deleteLater();
}

void TunnelHandshake::setFailure(int code, const std::string& text) {
    if (done_)
        return;
    done_ = true;
    channel_.reportFailure(code, text);
}

void TunnelHandshake::sendMessage(const nlohmann::json& message) {
    // With the replace handler, invalid UTF-8 in a string value becomes a replacement character;
    // the default handler would throw. A compact dump escapes line breaks inside strings, so the
    // CR LF at the end is the only one the server sees.
    const std::string text =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";
    // Half a message would leave the server reading out of step.
    if (write(text.data(), int(text.size()), true) != int(text.size()) && !finished_) {
        LOG(logging::kError, "{} Handshake message of {} bytes does not fit the write buffer",
            channel_.displayName(true), text.size());
        setFailure(kFailureBadResponse, "");
        abort();
    }
}

// The head is collected in the buffer; what follows it in the same read is read as lines.
void TunnelHandshake::onData(const char* data, int length) {
    if (finished_ || length <= 0)
        return;
    if (reader_ == kLines) {
        readLines(data, length);
        return;
    }
    // There is room for at least one byte here, since a buffer that fills up without a complete
    // head ends the handshake below.
    const int taken = std::min(length, kInputBytes - fill_);
    std::memcpy(input_ + fill_, data, size_t(taken));
    fill_ += taken;
    processInput();
    // The message that ended the handshake lay in the buffered part. readLines has handed over
    // what followed it there, so the bytes that did not fit the buffer come next and the order of
    // the stream is kept.
    if (finished_) {
        if (!done_)
            handOver(data + taken, length - taken);
        return;
    }
    if (reader_ == kLines) {
        if (taken < length)
            readLines(data + taken, length - taken);
        return;
    }
    // A head that does not fit could only be cut, and the rest would be read out of step.
    if (fill_ == kInputBytes) {
        LOG(logging::kError, "{} Reply head longer than {} bytes", channel_.displayName(true),
            kInputBytes);
        setFailure(kFailureBadResponse, "");
        abort();
    }
}

void TunnelHandshake::processInput() {
    if (fill_ < int(kHeadEndBytes))
        return;
    // The search starts at the front on each read, so an end mark split between two reads is still
    // found.
    const char* end = std::search(input_, input_ + fill_, kHeadEnd, kHeadEnd + kHeadEndBytes);
    if (end == input_ + fill_)
        return;
    end += kHeadEndBytes;
    HTTPHeaders head;
    std::string status;
    std::string reason;
    if (!parse_http_head(head, input_, end, status, reason)) {
        setFailure(kFailureBadResponse, "");
        abort();
        return;
    }
    if (status != kUpgradedStatus) {
        setFailure(kFailureHandshake, reason);
        abort();
        return;
    }
    reader_ = kLines;
    line_.clear();
    // Computed before fill_ is reset: with 300 bytes buffered and a head of 180, the remaining 120
    // are read as lines. They stay in input_ meanwhile, as nothing writes to it in line mode.
    const int rest = int(input_ + fill_ - end);
    fill_ = 0;
    if (rest > 0)
        readLines(end, rest);
}

// Lines end at LF; CR is dropped. Nothing after a message that ended the handshake is read.
void TunnelHandshake::readLines(const char* bytes, int length) {
    // The block also covers onMessage, so a missing key or a value of the wrong type in a message
    // ends the handshake just like malformed JSON. An empty line is malformed too.
    try {
        for (int i = 0; i < length; ++i) {
            const char c = bytes[i];
            if (c == '\r')
                continue;
            if (c != '\n') {
                // Checked before appending: a line of exactly kMaxLineBytes passes, and the next
                // byte other than CR or LF ends the handshake. line_ keeps an unfinished line
                // between reads.
                if (line_.size() == kMaxLineBytes) {
                    LOG(logging::kError, "{} Handshake line longer than {} bytes",
                        channel_.displayName(true), kMaxLineBytes);
                    setFailure(kFailureBadResponse, "");
                    abort();
                    return;
                }
                line_ += c;
                continue;
            }
            const nlohmann::json message = nlohmann::json::parse(line_);
            line_.clear();
            onMessage(message);
            if (finished_) {
                // With a read of 100 bytes and the LF at index 59, the 40 bytes from index 60 on
                // belong to the control connection. After a failure they are dropped.
                if (!done_)
                    handOver(bytes + i + 1, length - i - 1);
                return;
            }
        }
    } catch (const nlohmann::json::exception& e) {
        setFailure(kFailureNegotiation, std::string("Error parsing JSON - ") + e.what());
        abort();
    }
}

void TunnelHandshake::onMessage(const nlohmann::json& message) {
    const std::string action = message.at("action").get<std::string>();
    if (action == "auth") {
        answerAuth(message);
    } else if (action == "start") {
        // cancel() leaves the connection alone, unlike abort(), because the channel has taken it
        // over. On false the failure has been reported and the handshake aborted.
        if (startSession(message))
            cancel();
    } else if (action == "close") {
        setFailure(kFailureNegotiation, message.at("reason").get<std::string>());
        abort();
    } else {
        setFailure(kFailureNegotiation, "Remote sent unknown command");
        abort();
    }
}

void TunnelHandshake::answerAuth(const nlohmann::json& message) {
    const std::string challenge = message.at("challenge").get<std::string>();
    // A count of 70000 is offered as 65535, while 2048 stays as it is. The capped value remains in
    // the tunnel, and negotiateFlows measures the server's answer against it.
    if (tunnel_.maxFlowCount > kMaxOfferedFlowGroups - 1)
        tunnel_.maxFlowCount = kMaxOfferedFlowGroups;
    // With a client certificate the tunnel name takes the place of the password in the digest.
    const std::string& secret = tunnel_.usesClientCertificate ? tunnel_.name : tunnel_.password;
    if (global_flags::encryption)
        channel_.hashMode = 0;
    nlohmann::json answer = {
        {"action", "auth"},
        {"response", handshake_auth_response(challenge, secret)},
        {"session", tunnel_.localSession},
        {"channelSession", channel_.localChannelSession},
        {"metadata", tunnel_.metadata},
        {"maxFlowGroups", tunnel_.maxFlowCount},
        {"maxProxyFlows", tunnel_.maxProxyFlowCount},
        {"reverseProxy", true},
        {"maxBandwidth", channel_.maxRemoteBandwidth},
        {"minBandwidth", channel_.minRemoteBandwidth},
        {"transportMode", offered_transport_mode(tunnel_, channel_)},
        {"canTap", tunnel_.layer2},
        {"interface", channel_.interface},
        {"maxFragmentSize", tunnel_.maxFragmentSize},
    };
    // Without "hmac" in the answer no hash mode is requested; under global encryption it is left
    // out and hashMode has been set to 0 above.
    if (!global_flags::encryption && channel_.hashMode != 0)
        answer["hmac"] = channel_.hashMode;
    if (channel_.preferSSL || (channel_.preferTCP && global_flags::encryption))
        answer["preferSSL"] = true;
    const nlohmann::json tunnelSettings = tunnel_.remoteSettingsOffer();
    if (!is_empty_value(tunnelSettings))
        answer["tunnelSettings"] = tunnelSettings;
    if (!is_empty_value(channel_.remoteSettingsValues))
        answer["channelSettings"] = channel_.remoteSettingsValues;
    sendMessage(answer);
}

void TunnelHandshake::handOver(const char* rest, int length) {
    // Taking the connection over may already have led to its closing, and then the bytes have no
    // receiver.
    if (length <= 0 || channel_.controlConnection->descriptor() == -1)
        return;
    channel_.onControlData(reinterpret_cast<const uint8_t*>(rest), length);
    tunnel_.afterControlRead();
}
