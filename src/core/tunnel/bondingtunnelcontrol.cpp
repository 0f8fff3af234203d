// The tunnel's side of the control packets: the reader that cuts a channel's control bytes into
// packets and their handlers, and the packets the tunnel sends to the server.
#include "tunnel/bondingtunnel.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/datapacketheader.h"
#include "eventloop/epollthread.h"
#include "settings/jsonutilities.h"

using nlohmann::json;

namespace {

using Packet = TunnelControlPacket;

constexpr int kGroupAckErrorType = 0;
constexpr int kControlErrorType = 1;
// The reader takes group acknowledgement bodies up to the size of the whole packet.
constexpr int kMaxGroupAckBodyRead = Packet::kMaxGroupAckBytes;
// Sent when the index names no settings, when a Settings packet was refused, and in place of a
// values answer too long for one packet.
constexpr const char* kErrorReply = R"({"result":"error"})";

// A range test, so it relies on the order of the state constants. It admits more than
// kChannelConnected, which is what sendGroupAck asks for.
bool is_usable(const BondingChannel& channel) {
    return channel.state >= kChannelHandshake && channel.state <= kChannelStalled;
}

// The text of a Settings or Response packet; its length when the whole packet is there, else -1.
int text_length(const uint8_t* packet, int available) {
    // The head has to be complete before its length field can be read, hence two checks.
    // Incomplete is -1 and not 0, because 0 is the length of a valid empty text.
    if (available < Packet::kTextHeadBytes)
        return -1;
    const int length = Packet::le16(packet + Packet::kTextLengthOffset);
    return available < Packet::kTextHeadBytes + length ? -1 : length;
}

// A view into the read buffer, not a copy: take it after text_length has accepted the packet and
// drop it before the buffer changes.
std::string_view text_of(const uint8_t* packet, int length) {
    return {reinterpret_cast<const char*>(packet + Packet::kTextHeadBytes), size_t(length)};
}

}  // namespace

// Returns how many bytes were dealt with; the caller keeps the rest. Each handler returns the full
// size of its packet, or 0 when it is incomplete or refused, and the reader then stops in front of
// it.
int BondingTunnel::processControlPackets(BondingChannel& channel, const uint8_t* bytes,
                                         int length) {
    const int descriptor = channel.controlConnection->descriptor();
    int consumed = 0;
    // The budget is the channel's, not this call's, so whole packets can be left unread when it
    // runs out.
    while (length - consumed >= Packet::kHeadBytes && channel.controlPacketBudget > 0) {
        const uint8_t* packet = bytes + consumed;
        const int available = length - consumed;
        const Packet head = Packet::readHead(packet);
        int used = 0;
        switch (static_cast<ControlPacketType>(head.type)) {
            case ControlPacketType::SslData:
                used = onSslDataPacket(channel, packet, available);
                break;
            case ControlPacketType::Ack:
                used = onAck(channel, packet, available);
                break;
            case ControlPacketType::ValuesRequest:
                used = onValuesRequest(packet, available);
                break;
            case ControlPacketType::Settings:
                used = onSettingsPacket(packet, available);
                break;
            case ControlPacketType::Response:
                used = onResponsePacket(packet, available);
                break;
            case ControlPacketType::GroupAck:
                used = onGroupAck(channel, packet, available);
                break;
            case ControlPacketType::ErrorReport:
                used = onErrorReport(packet, available);
                break;
            // Only a flag is set here, since the callers up the stack still use the channel;
            // afterControlRead acts on it once no read is in progress.
            case ControlPacketType::Shutdown:
                // Whatever follows the notice belongs to a session that is over.
                remoteShutdownPending = true;
                return length;
            default:
                // The size of an unknown type is unknown too, so the reader cannot skip to the
                // next packet and asks for a restart.
                LOG(logging::kInfo, "Got unknown packet type {}", head.type);
                addError(kControlErrorType, "Unknown control packet type", true);
                return consumed;
        }
        // The sequence and the budget stay untouched, so a packet that was cut short counts once,
        // when it is read whole.
        if (used <= 0)
            return consumed;
        --channel.controlPacketBudget;
        // The number is shared by all channels. A packet that is not newer has still been handled
        // above; it just does not move the number back.
        if (Packet::isNew(head.sequence, receiveSequence))
            receiveSequence = head.sequence;
        consumed += used;
        // A reply that could not be written closed the connection: the rest is stale.
        if (channel.controlConnection->descriptor() != descriptor)
            return length;
    }
    return consumed;
}

// The flag is cleared before the call, so a nested call from onRemoteShutdown does not run it
// twice.
void BondingTunnel::afterControlRead() {
    if (!remoteShutdownPending || controlReadDepth > 0)
        return;
    remoteShutdownPending = false;
    onRemoteShutdown();
}

// The count and the numbers are big-endian here, unlike the little-endian fields of the other
// packets. A count of 3 makes a packet of the head plus 6 bytes; nothing is acknowledged until all
// of them are there.
int BondingTunnel::onAck(BondingChannel& channel, const uint8_t* packet, int available) {
    if (available < Packet::kLengthHeadBytes)
        return 0;
    const int count = Packet::be16(packet + Packet::kLengthOffset);
    const int size = Packet::kLengthHeadBytes + 2 * count;
    if (available < size)
        return 0;
    now = thread_->lastResponse();
    for (int i = 0; i < count; ++i)
        channel.onPacketAcknowledged(Packet::be16(packet + Packet::kLengthHeadBytes + 2 * i), true);
    return size;
}

// The cast tests the top bit: 0x8000 to 0xffff all mean the tunnel, while 3 means the fourth
// channel, or null with three channels or fewer.
ConfigurationValues* BondingTunnel::settingsAt(uint16_t index) {
    if (int16_t(index) < 0)
        return &settings;
    return index < channels.size() ? &channels[index]->settings : nullptr;
}

void BondingTunnel::queueAnswer(uint16_t index, Answer answer) {
    // Sized once for all 65536 indexes, so any index from a packet can be used without a bounds
    // check.
    if (answerKinds_.empty())
        answerKinds_.resize(size_t(UINT16_MAX) + 1, kNoAnswer);
    // An index waits at most once, and the latest kind wins: a values request followed by a
    // refused Settings packet, both still waiting, gets one error answer.
    if (answerKinds_[index] == kNoAnswer)
        answerQueue_.push_back(index);
    answerKinds_[index] = answer;
    sendAnswers(false);
}

// The bytes of the answer packet sent, 0 when no connection took it.
int BondingTunnel::sendAnswer(uint16_t index, Answer answer) {
    // The values are read at sending time, not when the request came, so a waiting answer carries
    // later changes. A null target falls through to the error reply.
    const ConfigurationValues* values = answer == kValuesAnswer ? settingsAt(index) : nullptr;
    const std::string text =
        values ? compact_json(values->toJson(kAccessRemoteRead, true)) : kErrorReply;
    std::vector<uint8_t> packet =
        make_text_packet(ControlPacketType::Response, sendSequence, index, text);
    // An empty packet means the text did not fit. The short reply takes its place, so that the
    // queue can move on.
    if (packet.empty()) {
        LOG(logging::kError, "Response of {} bytes for index {} does not fit a control packet",
            text.size(), index);
        packet = make_text_packet(ControlPacketType::Response, sendSequence, index, kErrorReply);
    }
    if (!broadcastControlPacket(packet.data(), int(packet.size())))
        return 0;
    // Advanced only after a connection took the packet; a retry builds the answer again under the
    // same number.
    ++sendSequence;
    return int(packet.size());
}

// The budget may go below zero. With answers of 5000 bytes, 8192 falls to 3192, the second answer
// still goes and leaves -1808, and the third waits for a new pass.
void BondingTunnel::sendAnswers(bool newPass) {
    if (newPass)
        answerBudget_ = kAnswerBytesPerPass;
    while (answerBudget_ > 0 && answerHead_ < answerQueue_.size()) {
        const uint16_t index = answerQueue_[answerHead_];
        const int sent = sendAnswer(index, Answer(answerKinds_[index]));
        // The head and the kind are left as they are, so the next call begins with this same
        // answer.
        if (sent == 0)
            return;  // the connections are full: the rest waits for them to drain
        answerBudget_ -= sent;
        answerKinds_[index] = kNoAnswer;
        ++answerHead_;
    }
    // Sent entries stay in front of the head until the queue runs empty, which saves shifting the
    // vector for each answer.
    if (answerHead_ == answerQueue_.size()) {
        answerQueue_.clear();
        answerHead_ = 0;
    }
}

int BondingTunnel::onValuesRequest(const uint8_t* packet, int available) {
    if (available < Packet::kValuesRequestBytes)
        return 0;
    // The packet counts as consumed even if its answer has to wait; the queue remembers it.
    queueAnswer(Packet::le16(packet + Packet::kIndexOffset), kValuesAnswer);
    return Packet::kValuesRequestBytes;
}

int BondingTunnel::onSettingsPacket(const uint8_t* packet, int available) {
    const int length = text_length(packet, available);
    if (length < 0)
        return 0;
    const uint16_t index = Packet::le16(packet + Packet::kIndexOffset);
    json values;
    try {
        values = parse_json_bounded(text_of(packet, length));
    } catch (const std::exception& e) {
        // Text that does not parse gets no answer, but the whole packet is consumed so that the
        // reader stays aligned on the next one.
        LOG(logging::kWarning, "Settings of {} bytes for index {} are not JSON: {}", length, index,
            e.what());
        return Packet::kTextHeadBytes + length;
    }
    ConfigurationValues* target = settingsAt(index);
    // An index without settings and values that setValues refuses both end in an error answer.
    // Success is answered with the full current values.
    const bool applied = target && target->setValues(values, kAccessRemoteWrite);
    queueAnswer(index, applied ? kValuesAnswer : kErrorAnswer);
    return Packet::kTextHeadBytes + length;
}

int BondingTunnel::onResponsePacket(const uint8_t* packet, int available) {
    const int length = text_length(packet, available);
    if (length < 0)
        return 0;
    const uint16_t index = Packet::le16(packet + Packet::kIndexOffset);
    // Text that does not parse leaves this empty object, which then replaces the stored settings.
    json result = json::object();
    try {
        result = parse_json_bounded(text_of(packet, length));
    } catch (const std::exception&) {
    }
    // Only this exact index means the tunnel here, unlike in settingsAt. A response for an index
    // that matches nothing is consumed and dropped.
    if (index == Packet::kTunnelIndex)
        remoteSettings = std::move(result);
    else if (index < channels.size())
        channels[index]->remoteSettings = std::move(result);
    return Packet::kTextHeadBytes + length;
}

int BondingTunnel::onGroupAck(BondingChannel& channel, const uint8_t* packet, int available) {
    if (available < Packet::kLengthHeadBytes)
        return 0;
    const int body = Packet::le16(packet + Packet::kLengthOffset);
    // Checked before waiting for the body: no wait can make such a packet right.
    if (body > kMaxGroupAckBodyRead) {
        addError(kGroupAckErrorType, "Invalid size for group ack packet", true);
        return 0;
    }
    if (available < Packet::kLengthHeadBytes + body)
        return 0;
    int offset = 0;
    while (offset < body) {
        const uint8_t* entry = packet + Packet::kLengthHeadBytes + offset;
        // The first byte of an entry is its channel's index. Entries before a bad one have already
        // been passed to their channels.
        if (entry[0] >= channels.size()) {
            addError(kGroupAckErrorType, "Invalid channel id in group ack data", true);
            return 0;
        }
        BondingChannel& acknowledged = *channels[entry[0]];
        // An entry never reaches past the body into the next packet.
        const int used =
            acknowledged.readGroupAckEntry(entry, body - offset, &acknowledged == &channel);
        // Zero or less would keep the loop on the same entry for ever; more than the remainder
        // would run into the next packet.
        if (used <= 0 || used > body - offset) {
            addError(kGroupAckErrorType,
                     "Corrupt group ack packet received " + std::to_string(used), true);
            return 0;
        }
        offset += used;
    }
    return Packet::kLengthHeadBytes + offset;
}

// The report's text is not looked at; its length serves to step over it.
int BondingTunnel::onErrorReport(const uint8_t* packet, int available) {
    if (available < Packet::kLengthHeadBytes)
        return 0;
    const int size = Packet::kLengthHeadBytes + Packet::le16(packet + Packet::kLengthOffset);
    return available < size ? 0 : size;
}

bool BondingTunnel::broadcastControlPacket(const uint8_t* bytes, int length) {
    bool taken = false;
    // The send stands before "|| taken" on purpose: the other way round, the first success would
    // keep the remaining channels from getting the packet.
    for (const auto& channel : channels)
        if (is_usable(*channel))
            taken = channel->controlConnection->sendControlPacket(bytes, length, true) || taken;
    return taken;
}

void BondingTunnel::sendGroupAck() {
    // A fill other than 0 means an earlier packet that no channel took; new entries are then
    // appended behind its old ones.
    if (groupAckFill_ == 0) {
        write_group_ack_head(groupAck_.data(), 0, 0);
        groupAckFill_ = Packet::kLengthHeadBytes;
    }
    groupAckTargets_.clear();
    for (const auto& channel : channels) {
        const int written = channel->writeGroupAckEntry(groupAck_.data() + groupAckFill_,
                                                        Packet::kMaxGroupAckBytes - groupAckFill_);
        if (written <= 0)
            continue;
        groupAckFill_ += written;
        if (channel->state == kChannelConnected)
            groupAckTargets_.push_back(channel.get());
    }
    const int body = groupAckFill_ - Packet::kLengthHeadBytes;
    if (body == 0) {
        groupAckFill_ = 0;
        return;
    }
    // Written last, because only now is the body's length known; a kept packet gets a fresh
    // sequence and its grown length.
    write_group_ack_head(groupAck_.data(), sendSequence++, uint16_t(body));
    // Channels that added an entry carry the packet. When none of them is connected, or only kept
    // entries are left, the connected channels do.
    const std::vector<BondingChannel*>& targets =
        groupAckTargets_.empty() ? connectedChannels : groupAckTargets_;
    bool sent = false;
    // The state is checked again because connectedChannels dates from the last rebuild.
    for (BondingChannel* channel : targets)
        if (channel->state == kChannelConnected)
            sent = channel->controlConnection->sendControlPacket(groupAck_.data(), groupAckFill_,
                                                                 true) ||
                   sent;
    if (sent)
        groupAckFill_ = 0;
}

void BondingTunnel::reportErrors() {
    const std::optional<std::string> report = errors.takeReport(now);
    if (!report)
        return;
    // The sequence is used up and the report taken from the list whether or not a channel accepts
    // the packet.
    const std::vector<uint8_t> packet = make_error_report(sendSequence++, *report);
    broadcastControlPacket(packet.data(), int(packet.size()));
}
