#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire.h"

namespace bondserver {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kMinResend = 200ms;
// A channel with data out and no acknowledgement for this long takes no new fragments.
constexpr auto kSilence = 1s;
// Latency differences within this count as the same, as the client's default allowance does.
constexpr uint32_t kJitterAllowanceMs = 5;
// Numbers in one acknowledgement packet, as a burst of one read brings them.
constexpr size_t kMaxAcksPerPacket = 256;
// Fragments out and unacknowledged beyond which packets from the tun device are dropped.
constexpr size_t kMaxInFlight = 16384;
constexpr auto kMaxTagGap = 1s;
constexpr size_t kPrefixBytes = 4;
constexpr size_t kIpv4Header = 20;

// The server's own flow key: protocol, addresses and, for TCP and UDP, the ports.
uint32_t flow_key(const uint8_t* packet, size_t length) {
    uint32_t hash = 2166136261u;
    auto mix = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ p[i]) * 16777619u;
    };
    if (length < kPrefixBytes + kIpv4Header || packet[kPrefixBytes] >> 4 != 4)
        return 0;
    const uint8_t* ip = packet + kPrefixBytes;
    const size_t headerLength = size_t(ip[0] & 0x0f) * 4;
    mix(ip + 9, 1);
    mix(ip + 12, 8);
    if ((ip[9] == 6 || ip[9] == 17) && length >= kPrefixBytes + headerLength + 4)
        mix(ip + headerLength, 4);
    return hash;
}

}  // namespace

Session::Session(std::string id, const json& start, int tunFd, Scheduler& scheduler, Emit emit)
    : id_(std::move(id)),
      ipFlows_(uint16_t(std::max(1, start.value("flowGroups", 32)))),
      fragmentSize_(start.value("maxFragmentSize", kMaxFragment)),
      tunFd_(tunFd),
      scheduler_(scheduler),
      emit_(std::move(emit)) {
    const int proxyFlows = start.value("proxyFlows", 1);
    const bool reverse = start.value("reverseProxy", false);
    allFlows_ = uint16_t(ipFlows_ + proxyFlows * (reverse ? 2 : 1));
}

std::vector<Session::Sent> Session::takeOutstanding(Channel& c) {
    std::vector<Sent> all = std::move(c.lostOut);
    c.lostOut.clear();
    for (auto& [sequence, sent] : c.inFlight)
        all.push_back(std::move(sent));
    c.inFlight.clear();
    return all;
}

uint64_t Session::attach(int index, ChannelLink link) {
    std::lock_guard lock(mutex_);
    Channel& c = channels_[index];
    // Whatever was out on the old connection goes again on the new one or another.
    std::vector<Sent> orphans = takeOutstanding(c);
    c.link = std::move(link);
    c.heldAcks.clear();  // numbers of the old connection's session
    c.generation = ++generations_;
    c.attached = true;
    c.lastAck = Clock::now();
    for (Sent& sent : orphans)
        transmit(sent.flow, sent.fragment, std::move(sent.payload), -1);
    return c.generation;
}

void Session::detach(int index, uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(index);
    if (found == channels_.end() || found->second.generation != generation)
        return;
    Channel& c = found->second;
    c.attached = false;
    c.link = {};
    for (Sent& sent : takeOutstanding(c))
        transmit(sent.flow, sent.fragment, std::move(sent.payload), index);
}

bool Session::dead(int index) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(index);
    return found != channels_.end() && found->second.faults.dead;
}

void Session::setFaults(int index, const LinkFaults& faults) {
    std::lock_guard lock(mutex_);
    channels_[index].faults = faults;
}

void Session::setFlowHandler(uint16_t first, uint16_t count, RecordHandler handler) {
    std::lock_guard lock(mutex_);
    for (uint32_t flow = first; flow < uint32_t(first) + count; ++flow) {
        handlers_[uint16_t(flow)] = handler;
        reassemblies_.erase(uint16_t(flow));
    }
}

void Session::broadcast(const std::string& packet) {
    std::lock_guard lock(mutex_);
    for (auto& [index, c] : channels_)
        if (c.attached && !c.faults.dead && c.link.control)
            c.link.control(packet);
}

bool Session::sendControl(int index, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    const auto found = channels_.find(index);
    if (found == channels_.end() || !found->second.attached || !found->second.link.control)
        return false;
    found->second.link.control(bytes);
    return true;
}

uint16_t Session::nextControlSequence() {
    std::lock_guard lock(mutex_);
    return controlSequence_++;
}

Session::Clock::duration Session::delay(Channel& channel) {
    const LinkFaults& f = channel.faults;
    uint32_t ms = f.delayMs;
    if (f.jitterMs > 0)
        ms += std::uniform_int_distribution<uint32_t>(0, f.jitterMs)(random_);
    return std::chrono::milliseconds(ms);
}

void Session::onData(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
                     const uint8_t* payload, size_t length) {
    std::unique_lock lock(mutex_);
    take(index, sequence, flow, fragment, payload, length, false);
    writeQueued(lock);
}

void Session::onBurst(std::span<const Arrival> arrivals) {
    std::unique_lock lock(mutex_);
    for (const Arrival& a : arrivals)
        take(a.index, a.sequence, a.flow, a.fragment, a.payload, a.length, true);
    flushAll();
    writeQueued(lock);
}

void Session::take(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
                   const uint8_t* payload, size_t length, bool holdAck) {
    Channel& c = channels_[index];
    if (c.faults.dead ||
        (c.faults.loss > 0 && std::uniform_real_distribution<>(0, 1)(random_) < c.faults.loss)) {
        ++c.dropped;
        return;
    }
    const Clock::duration wait = delay(c);
    if (wait == Clock::duration::zero()) {
        deliver(index, sequence, flow, fragment, payload, length, holdAck);
        if (!holdAck)
            flushTun();
        return;
    }
    hold(index, sequence, flow, fragment, payload, length, wait);
}

void Session::hold(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
                   const uint8_t* payload, size_t length, Clock::duration wait) {
    delayed_.push({Clock::now() + wait, delayedOrder_++, index, sequence, flow, fragment,
                   Bytes(payload, payload + length)});
    armDelivery(delayed_.top().due);
}

void Session::armDelivery(Clock::time_point due) {
    if (deliveryArmed_ && *deliveryArmed_ <= due)
        return;
    deliveryArmed_ = due;
    scheduler_.at(due, [this, due] {
        std::unique_lock later(mutex_);
        if (deliveryArmed_ == due)
            deliveryArmed_.reset();
        deliverDue();
        writeQueued(later);
    });
}

void Session::deliverDue() {
    const Clock::time_point now = Clock::now();
    bool delivered = false;
    for (; !delayed_.empty() && delayed_.top().due <= now; delayed_.pop()) {
        const Delayed& d = delayed_.top();
        deliver(d.index, d.sequence, d.flow, d.fragment, d.payload.data(), d.payload.size(), true);
        delivered = true;
    }
    if (delivered)
        flushAll();
    if (!delayed_.empty())
        armDelivery(delayed_.top().due);
}

void Session::deliver(int index, uint16_t sequence, uint16_t flow, uint32_t fragment,
                      const uint8_t* payload, size_t length, bool holdAck) {
    Channel& c = channels_[index];
    if (!c.attached || c.faults.dead)
        return;
    if (flow == kNoFlow) {
        acknowledge(c, sequence, holdAck);
        return;
    }
    FlowReassembly* flowState = reassembly(flow);
    if (flowState == nullptr) {
        // As the client does with a fragment of no flow: acknowledged and forgotten.
        ++invalidFlow_;
        acknowledge(c, sequence, holdAck);
        return;
    }
    switch (flowState->receive(fragment, payload, length)) {
        case FlowReassembly::Result::kAccepted:
        case FlowReassembly::Result::kDuplicate:
            acknowledge(c, sequence, holdAck);
            break;
        case FlowReassembly::Result::kStreamError:
            emit_({{"event", "stream-error"}, {"flow", flow}, {"fragment", fragment}});
            break;
        case FlowReassembly::Result::kRefused:
            break;
    }
}

void Session::acknowledge(Channel& channel, uint16_t sequence, bool holdAck) {
    channel.heldAcks.push_back(sequence);
    if (!holdAck)
        flushAcks(channel);
}

void Session::flushAll() {
    flushTun();
    for (auto& [index, c] : channels_)
        flushAcks(c);
}

void Session::flushAcks(Channel& channel) {
    if (channel.heldAcks.empty() || !channel.link.control)
        return;
    // On a delayed link the acknowledgements travel back as slowly as the data would.
    const Clock::duration wait = delay(channel);
    for (size_t first = 0; first < channel.heldAcks.size(); first += kMaxAcksPerPacket) {
        const size_t count = std::min(kMaxAcksPerPacket, channel.heldAcks.size() - first);
        std::string ack = packet_head(controlSequence_++, kAck);
        put_be16(ack, uint16_t(count));
        for (size_t i = first; i < first + count; ++i)
            put_be16(ack, channel.heldAcks[i]);
        if (wait == Clock::duration::zero())
            channel.link.control(std::move(ack));
        else
            scheduler_.at(Clock::now() + wait,
                          [control = channel.link.control, ack] { control(ack); });
    }
    channel.heldAcks.clear();
}

FlowReassembly* Session::reassembly(uint16_t flow) {
    if (flow >= allFlows_)
        return nullptr;
    auto found = reassemblies_.find(flow);
    if (found != reassemblies_.end())
        return found->second.get();
    auto handler = handlers_.find(flow);
    RecordHandler onRecord;
    if (handler != handlers_.end())
        onRecord = handler->second;
    else if (flow < ipFlows_)
        onRecord = [this](uint16_t, uint16_t, const uint8_t* packet, size_t length) {
            writeToTun(packet, length);
        };
    else
        onRecord = [](uint16_t, uint16_t, const uint8_t*, size_t) {};
    auto made = std::make_unique<FlowReassembly>(
        flow, flow < ipFlows_ ? kMaxIpRecord : kMaxProxyRecord, std::move(onRecord));
    return reassemblies_.emplace(flow, std::move(made)).first->second.get();
}

void Session::writeToTun(const uint8_t* packet, size_t length) {
    if (tunFd_ < 0 || length < kTunPrefixBytes)
        return;
    CoalescedBurst::Segment segment;
    if (!CoalescedBurst::parse(packet, length, segment)) {
        flushTun();
        writeTunPacket(packet, length, kPlainVnetHeader);
    } else if (!tunBurst_->add(packet, segment)) {
        flushTun();
        tunBurst_->add(packet, segment);
    }
}

void Session::flushTun() {
    if (tunBurst_->empty())
        return;
    uint8_t header[VnetHeader::kBytes];
    size_t length = 0;
    const uint8_t* burst = tunBurst_->take(header, &length);
    writeTunPacket(burst, length, header);
}

void Session::writeTunPacket(const uint8_t* packet, size_t length,
                             const uint8_t (&vnetHeader)[VnetHeader::kBytes]) {
    if (tunQueued_ == tunQueue_.size())
        tunQueue_.emplace_back();
    TunWrite& write = tunQueue_[tunQueued_++];
    std::memcpy(write.header, vnetHeader, sizeof write.header);
    write.bytes.assign(packet, packet + length);
}

void Session::writeQueued(std::unique_lock<std::mutex>& lock) {
    if (tunQueued_ == 0)
        return;
    std::unique_lock writing(tunMutex_);
    std::swap(tunQueue_, tunWriting_);
    const size_t count = std::exchange(tunQueued_, 0);
    lock.unlock();
    for (size_t i = 0; i < count; ++i) {
        const TunWrite& write = tunWriting_[i];
        if (write_vnet_packet(tunFd_, write.bytes.data(), write.bytes.size(), write.header) ==
            ssize_t(write.bytes.size()))
            ++tunWrites_;
    }
}

void Session::onAck(int index, uint16_t sequence) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(index);
    if (found == channels_.end() || found->second.faults.dead)
        return;
    found->second.inFlight.erase(sequence);
    found->second.lastAck = Clock::now();
    acknowledged_.notify_all();
}

size_t Session::outstanding() const {
    size_t out = 0;
    for (const auto& [index, c] : channels_)
        out += c.inFlight.size() + c.lostOut.size();
    return out;
}

uint32_t Session::span(uint16_t flow) const {
    const auto writer = writers_.find(flow);
    if (writer == writers_.end())
        return 0;
    const uint32_t next = writer->second.next();
    uint32_t widest = 0;
    const auto widen = [&](const Sent& sent) {
        if (sent.flow == flow)
            widest = std::max(widest, next - sent.fragment);
    };
    for (const auto& [index, c] : channels_) {
        for (const auto& [sequence, sent] : c.inFlight)
            widen(sent);
        for (const Sent& sent : c.lostOut)
            widen(sent);
    }
    return widest;
}

void Session::waitForWindow(uint16_t flow, size_t limit, uint32_t span,
                            std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    acknowledged_.wait_for(lock, longest,
                           [&] { return outstanding() < limit && this->span(flow) < span; });
}

void Session::onLocalPacket(const uint8_t* packet, size_t length) {
    std::lock_guard lock(mutex_);
    ++tunReads_;
    if (outstanding() >= kMaxInFlight || length > kMaxIpRecord)
        return;
    const auto flow = uint16_t(flow_key(packet, length) % ipFlows_);
    const Clock::time_point now = Clock::now();
    auto last = lastPacket_.find(flow);
    uint16_t tag = 0;
    if (last != lastPacket_.end() && now - last->second < kMaxTagGap)
        tag = uint16_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last->second).count());
    lastPacket_[flow] = now;
    auto writer = writers_.try_emplace(flow, fragmentSize_).first;
    writer->second.write(tag, packet, length, [&](uint32_t fragment, Bytes bytes) {
        transmit(flow, fragment, std::move(bytes), -1);
    });
}

void Session::writeRecord(uint16_t flow, uint16_t tag, const uint8_t* payload, size_t length) {
    std::lock_guard lock(mutex_);
    auto writer = writers_.try_emplace(flow, fragmentSize_).first;
    writer->second.write(tag, payload, length, [&](uint32_t fragment, Bytes bytes) {
        transmit(flow, fragment, std::move(bytes), -1);
    });
}

bool Session::usable(const Channel& c, Clock::time_point now) const {
    return c.attached && !c.faults.dead && (c.inFlight.empty() || now - c.lastAck < kSilence);
}

// The delay this server adds to a link is the latency it would measure on it (the veth links
// add next to nothing).
uint32_t Session::latencyMs(const Channel& c) {
    return c.faults.delayMs + c.faults.jitterMs;
}

void Session::transmit(uint16_t flow, uint32_t fragment, Bytes payload, int avoid) {
    if (channels_.empty())
        return;
    const Clock::time_point now = Clock::now();
    // As a bonding end that keeps each flow's order does: the channels slower than the fastest
    // usable one by more than the jitter allowance would hold every flow back, and this end has
    // no queue whose excess they could carry.
    uint32_t fastest = UINT32_MAX;
    for (const auto& [index, c] : channels_)
        if (index != avoid && usable(c, now))
            fastest = std::min(fastest, latencyMs(c));
    // Round robin over the usable channels; `avoid` and silent ones only when nothing else is.
    int chosen = -1;
    int fallback = -1;
    auto from = channels_.upper_bound(nextChannel_);
    for (size_t i = 0; i < channels_.size(); ++i, ++from) {
        if (from == channels_.end())
            from = channels_.begin();
        const auto& [index, c] = *from;
        if (!c.attached || c.faults.dead)
            continue;
        if (index != avoid && usable(c, now) && latencyMs(c) <= fastest + kJitterAllowanceMs) {
            chosen = index;
            break;
        }
        if (fallback < 0)
            fallback = index;
    }
    if (chosen < 0)
        chosen = fallback;
    if (chosen < 0)
        return;  // no channel at all: the fragment waits for none, the client resends
    nextChannel_ = chosen;
    Channel& c = channels_[chosen];
    const Clock::duration wait = delay(c);
    if (c.faults.loss > 0 && std::uniform_real_distribution<>(0, 1)(random_) < c.faults.loss) {
        // Lost on the way: the resend finds it as the client's missing acknowledgement would.
        ++c.dropped;
        c.lostOut.push_back({flow, fragment, std::move(payload), now});
        return;
    }
    if (wait == Clock::duration::zero()) {
        sendOn(chosen, flow, fragment, std::move(payload));
        return;
    }
    const uint64_t generation = c.generation;
    scheduler_.at(now + wait, [=, this, bytes = std::move(payload)]() mutable {
        std::lock_guard later(mutex_);
        Channel& target = channels_[chosen];
        if (target.generation == generation && target.attached)
            sendOn(chosen, flow, fragment, std::move(bytes));
        else
            transmit(flow, fragment, std::move(bytes), chosen);
    });
}

void Session::sendOn(int index, uint16_t flow, uint32_t fragment, Bytes payload) {
    Channel& c = channels_[index];
    const std::optional<uint16_t> sequence =
        c.link.data ? c.link.data(flow, fragment, payload) : std::nullopt;
    if (!sequence) {
        // Not out yet (no data path, a full queue): the resend tries again.
        c.lostOut.push_back({flow, fragment, std::move(payload), Clock::now()});
        return;
    }
    if (c.inFlight.empty())
        c.lastAck = Clock::now();
    c.inFlight[*sequence] = {flow, fragment, std::move(payload), Clock::now()};
}

Session::Clock::duration Session::resendAfter(const Channel& c) const {
    return kMinResend + 2 * std::chrono::milliseconds(c.faults.delayMs + c.faults.jitterMs);
}

void Session::tick() {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<int, Sent>> lost;
    for (auto& [index, c] : channels_) {
        const Clock::duration limit = resendAfter(c);
        for (auto at = c.inFlight.begin(); at != c.inFlight.end();) {
            if (now - at->second.at < limit) {
                ++at;
                continue;
            }
            lost.emplace_back(index, std::move(at->second));
            at = c.inFlight.erase(at);
            ++c.resent;
        }
        for (auto at = c.lostOut.begin(); at != c.lostOut.end();) {
            if (now - at->at < limit) {
                ++at;
                continue;
            }
            lost.emplace_back(index, std::move(*at));
            at = c.lostOut.erase(at);
            ++c.resent;
        }
    }
    for (auto& [index, sent] : lost)
        transmit(sent.flow, sent.fragment, std::move(sent.payload), index);
}

json Session::report() {
    std::lock_guard lock(mutex_);
    json flows = json::array();
    for (const auto& [index, r] : reassemblies_)
        flows.push_back({{"flow", index},
                         {"records", r->records()},
                         {"early", r->earlyFragments()},
                         {"broken", r->broken()}});
    json links = json::array();
    for (const auto& [index, c] : channels_)
        links.push_back({{"channel", index},
                         {"attached", c.attached},
                         {"inFlight", c.inFlight.size()},
                         {"resent", c.resent},
                         {"dropped", c.dropped}});
    return {{"session", id_},        {"flows", flows},
            {"links", links},        {"tunWrites", tunWrites_.load()},
            {"tunReads", tunReads_}, {"invalidFlow", invalidFlow_}};
}

}  // namespace bondserver
