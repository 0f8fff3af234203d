/*
 * Acts as the server end of UDP channels, on a thread of its own inside a given network namespace.
 * A channel is added with its terms, and a datagram equal to its handshake token then links it to
 * the sender's address; until then nothing can be sent on it. Each burst is read into shared
 * slots, sorted by token or source address under the mutex, checked and decrypted without it, and
 * then recorded, echoed or handed to a callback. Outgoing packets are framed under the same mutex,
 * which keeps the send counters in order.
 */
#include "udppeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "channel/bondingchanneludpsocket.h"
#include "channel/packethash.h"
#include "channel/poly1305.h"

namespace udppeer {

namespace {

constexpr size_t kHashBytes = 8;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = 8;
constexpr int kPollMs = 10;
// Room for one int control message, the form in which UDP_GRO reports its segment size.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int));
// Token datagrams kept for the snapshot; a client repeating its token keeps being answered.
constexpr size_t kMaxTokenRecords = 1024;

// Both writers store the low n bytes of v: for 0x1234 and n = 2 this one gives 34 12, put_be 12
// 34.
void put_le(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void put_be(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[n - 1 - i] = uint8_t(v >> (8 * i));
}

uint64_t get_be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

const uint8_t* text(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Session word from the session text keyed by the 4-byte index, counter 0, channel word from
// the channel session text keyed by the session word, twice.
std::array<uint8_t, 32> key_block(PacketHashFunction hash, uint32_t index,
                                  const std::string& session, const std::string& channelSession) {
    // Bytes 0 to 7 take the session word, 16 to 31 the channel word twice. Bytes 8 to 15 stay zero
    // here; check() and frame() put the packet counter there in a copy of the block.
    std::array<uint8_t, 32> b{};
    uint8_t indexBytes[4];
    put_le(indexBytes, index, 4);
    put_le(b.data(), hash(text(session), session.size(), indexBytes, 4), 8);
    // Keyed by the eight bytes just stored, so the session word has to be in place first.
    const uint64_t word = hash(text(channelSession), channelSession.size(), b.data(), 8);
    put_le(b.data() + 16, word, 8);
    put_le(b.data() + 24, word, 8);
    return b;
}

std::array<uint8_t, 32> cipher_key(const std::string& session, const std::string& channelSession,
                                   const std::array<uint8_t, 32>& block) {
    // The key is the SHA-256 digest of both texts followed by the block's session word, so the
    // block must be built before the key. The 32-byte digest fills the key exactly.
    Bytes material(session.begin(), session.end());
    material.insert(material.end(), channelSession.begin(), channelSession.end());
    material.insert(material.end(), block.begin(), block.begin() + 8);
    std::array<uint8_t, 32> key{};
    unsigned length = 0;
    EVP_Digest(material.data(), material.size(), key.data(), &length, EVP_sha256(), nullptr);
    return key;
}

// Sets cipher and key but no vector, so that one context serves all packets of a direction and
// each packet only brings its vector. The caller owns the result, which is null on failure.
EVP_CIPHER_CTX* keyed_chacha20(const std::array<uint8_t, 32>& key) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context != nullptr &&
        EVP_EncryptInit_ex(context, EVP_chacha20(), nullptr, key.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

// In place; false when the library refused (no context, no vector).
bool chacha20(EVP_CIPHER_CTX* context, const uint8_t* vector, uint8_t* bytes, size_t length) {
    int written = 0;
    // The null arguments keep the context's cipher and key. The vector is the first 16 bytes of
    // the block, session word and counter. Encrypting also decrypts, as ChaCha20 only XORs a key
    // stream onto the bytes.
    return context != nullptr &&
           EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, vector) == 1 &&
           EVP_EncryptUpdate(context, bytes, &written, bytes, int(length)) == 1;
}

// The peer's own reading of a 16-bit number against the last accepted counter.
uint64_t rebuild(uint16_t sequence, uint64_t last) {
    // The signed 16-bit distance picks the nearest counter. With last = 65535, sequence 2 is 3
    // ahead and gives 65538; with last = 65538, sequence 65535 is 3 behind and gives 65535.
    int64_t d = int16_t(uint16_t(sequence - uint16_t(last)));
    // A step back below zero is impossible, so it is read as a step forward: last = 1 and sequence
    // 65535 give -2, then 65534, and the counter 65535.
    if (d < 0 && uint64_t(-d) > last)
        d += 65536;
    return last + uint64_t(d);
}

int bound_socket(const std::string& address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // The kernel doubles it: 8 MiB, as the tunnel benchmark gives its reference tunnel's server.
    const int size = 4 << 20;
    // The forced form may exceed the system's limit but needs CAP_NET_ADMIN. The result is not
    // checked: when refused, the socket keeps the size it had.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // Bursts a sender segments late arrive whole, where the kernel has the offload.
    const int on = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

UdpTestPeer::UdpTestPeer(const std::string& namespacePath,
                         const std::vector<std::string>& addresses, uint16_t port)
    : thread_([this, namespacePath, addresses, port] { run(namespacePath, addresses, port); }) {
    // Returns when the sockets are bound, when the thread has given up, or after five seconds, and
    // does not tell which. The thread holds copies of the arguments because it outlives this call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready_ && !done_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UdpTestPeer::~UdpTestPeer() {
    stop_ = true;
    // run() uses the sockets without a lock, so they are closed only after the thread has ended.
    thread_.join();
    for (int fd : sockets_)
        close(fd);
    if (foreignSocket_ >= 0)
        close(foreignSocket_);
}

void UdpTestPeer::run(const std::string& namespacePath, const std::vector<std::string>& addresses,
                      uint16_t port) {
    // setns() moves only the calling thread, so the sockets opened below belong to the namespace
    // while the rest of the process stays where it was.
    const int ns = open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        done_ = true;
        return;
    }
    close(ns);
    for (const std::string& address : addresses)
        sockets_.push_back(bound_socket(address, port));
    // One port above the first address, so what it sends comes from a source other than the
    // channel's own. It is not polled. At least one address is required.
    foreignSocket_ = bound_socket(addresses.front(), uint16_t(port + 1));
    for (int fd : sockets_)
        if (fd < 0) {
            done_ = true;
            return;
        }
    ready_ = true;

    std::vector<pollfd> polls;
    for (int fd : sockets_)
        polls.push_back({fd, POLLIN, 0});
    // Sized once, before the first burst: the I/O vectors, unchecked entries and deliveries all
    // point into this storage.
    slots_.resize(kBatch * kSlotBytes);
    while (!stop_) {
        // The timeout lets the loop see stop_ within about 10 ms when no traffic arrives.
        if (poll(polls.data(), polls.size(), kPollMs) <= 0)
            continue;
        for (const pollfd& p : polls)
            if (p.revents & POLLIN)
                receiveBurst(p.fd);
    }
    done_ = true;
}

void UdpTestPeer::receiveBurst(int socket) {
    std::array<iovec, kBatch> vectors;
    std::array<sockaddr_in, kBatch> sources;
    std::array<mmsghdr, kBatch> headers;
    alignas(cmsghdr) std::array<std::array<uint8_t, kControlBytes>, kBatch> controls;
    // Set up anew for each call, because the kernel overwrites the name and control lengths with
    // what it received.
    for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {slots_.data() + i * kSlotBytes, kSlotBytes};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = &sources[i];
        headers[i].msg_hdr.msg_namelen = sizeof sources[i];
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_control = controls[i].data();
        headers[i].msg_hdr.msg_controllen = kControlBytes;
    }
    // Takes what is queued, up to kBatch messages, and does not wait for a full batch.
    const int got = recvmmsg(socket, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0)
        return;
    Delivery delivery;
    std::function<void()> done;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < size_t(got); ++i) {
            uint8_t* bytes = slots_.data() + i * kSlotBytes;
            const size_t length = headers[i].msg_len;
            const size_t segment = gro_segment_size(headers[i].msg_hdr, length);
            // A coalesced message is cut back into its datagrams: 3000 bytes with a segment size
            // of 1400 give 1400, 1400 and 200. An empty datagram does not enter the loop.
            for (size_t at = 0; at < length; at += segment) {
                const size_t size = std::min(segment, length - at);
                if (sinkOnly_) {
                    ++sinkPackets_;
                    sinkBytes_ += size;
                } else {
                    sort(socket, sources[i], bytes + at, size);
                }
            }
        }
        // Copied under the lock, since the callbacks run after it is released and may be replaced
        // meanwhile.
        delivery = delivery_;
        done = afterBurst_;
    }
    // Checked without the lock, which senders on other threads take meanwhile: the receiving
    // half of a channel is this thread's alone.
    for (Unchecked& u : unchecked_)
        u.packet = check(*u.state, u.bytes, u.length);
    {
        std::lock_guard lock(mutex_);
        for (const Unchecked& u : unchecked_)
            record(u);
    }
    unchecked_.clear();
    // Runs without the lock, so a delivery may call the send methods, which take it.
    for (const Pending& p : pending_)
        delivery(p.channel, p.packet);
    pending_.clear();
    // Before the next burst reuses the buffers the deliveries point into.
    if (done)
        done();
}

int UdpTestPeer::addChannel(const ChannelTerms& terms) {
    std::lock_guard lock(mutex_);
    Channel c;
    c.terms = terms;
    const PacketHashFunction hash = select_packet_hash(terms.hashMode);
    // The client's texts key what is received and the server's what is sent, so the two directions
    // share neither block nor cipher key.
    c.receiveBlock = key_block(hash, terms.index, terms.clientSession, terms.clientChannelSession);
    c.sendBlock = key_block(hash, terms.index, terms.serverSession, terms.serverChannelSession);
    c.receiveKey = cipher_key(terms.clientSession, terms.clientChannelSession, c.receiveBlock);
    c.sendKey = cipher_key(terms.serverSession, terms.serverChannelSession, c.sendBlock);
    c.receiveCipher.reset(keyed_chacha20(c.receiveKey));
    c.sendCipher.reset(keyed_chacha20(c.sendKey));
    // Held by pointer because unchecked entries keep a Channel address while the lock is released,
    // and adding a channel may move the vector's storage.
    channels_.push_back(std::make_unique<Channel>(std::move(c)));
    return int(channels_.size() - 1);
}

void UdpTestPeer::answerTokens(bool on) {
    std::lock_guard lock(mutex_);
    // Affects only the reply: a matching token links the client either way.
    answerTokens_ = on;
}

void UdpTestPeer::echo(bool on) {
    std::lock_guard lock(mutex_);
    // Without effect while a delivery callback is set, as record() then returns before it echoes.
    echo_ = on;
}

void UdpTestPeer::sinkOnly(bool on) {
    // While on, datagrams are counted but not sorted, so tokens go unseen too. A channel that
    // needs a client has to be linked first.
    sinkOnly_ = on;
}

void UdpTestPeer::deliverTo(Delivery delivery) {
    std::lock_guard lock(mutex_);
    // Packets then go to the callback on the receive thread instead of the record; an empty
    // function brings the record back. The payload points into the receive slots and has to be
    // used or copied before the burst ends.
    delivery_ = std::move(delivery);
}

void UdpTestPeer::afterBurst(std::function<void()> done) {
    std::lock_guard lock(mutex_);
    // Called after each burst that brought at least one datagram, even if none was delivered.
    afterBurst_ = std::move(done);
}

// Runs with the mutex held. A datagram that is no token and comes from no linked address is
// dropped without being counted.
void UdpTestPeer::sort(int socket, const sockaddr_in& from, uint8_t* bytes, size_t length) {
    for (const std::unique_ptr<Channel>& c : channels_) {
        const std::string& token = c->terms.handshakeToken;
        if (length == token.size() && std::memcmp(bytes, token.data(), length) == 0) {
            if (tokenDatagrams_.size() < kMaxTokenRecords)
                tokenDatagrams_.push_back({from, Bytes(bytes, bytes + length)});
            // Each matching token sets this again, so a client that repeats its token from a new
            // address or to another socket moves the channel there.
            c->client = from;
            c->socket = socket;
            if (answerTokens_)
                sendto(socket, c->terms.replyToken.data(), c->terms.replyToken.size(), 0,
                       reinterpret_cast<const sockaddr*>(&from), sizeof from);
            return;
        }
    }
    // The newest channel first: a reconnected channel may come from an address an old one had.
    for (size_t i = channels_.size(); i-- > 0;) {
        Channel& c = *channels_[i];
        if (c.client && same_address(*c.client, from)) {
            // Only noted here; the costly check follows once the lock is released.
            unchecked_.push_back({int(i), &c, from, bytes, length, std::nullopt});
            return;
        }
    }
}

// Runs with the mutex held. A packet goes one way only: counted as rejected, queued for the
// callback, or stored and perhaps echoed.
void UdpTestPeer::record(const Unchecked& u) {
    Channel& c = *u.state;
    if (!u.packet) {
        ++c.rejected;
        return;
    }
    if (delivery_) {
        pending_.push_back({u.channel, *u.packet});
        return;
    }
    const Delivered& packet = *u.packet;
    // The payload is copied, as its slot is overwritten by a later burst.
    c.received.push_back({packet.sequence, packet.flow, packet.fragment, packet.counter,
                          Bytes(packet.payload, packet.payload + packet.length)});
    if (echo_) {
        thread_local Bytes reply;
        frame(c, packet.flow, packet.fragment, c.received.back().payload, reply);
        sendto(c.socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&u.from),
               sizeof u.from);
    }
}

// The datagram is a 16-byte tag or 8-byte hash, then sequence (2), flow (2), fragment (4) and
// payload. Decrypts in place and needs no lock, because only the receive thread touches the
// receive counter and cipher.
std::optional<Delivered> UdpTestPeer::check(Channel& c, uint8_t* bytes, size_t length) {
    const size_t prefix = c.terms.encrypted ? kTagBytes : kHashBytes;
    // A length equal to prefix and header passes: that is a packet with an empty payload.
    if (length < prefix + kHeaderBytes)
        return std::nullopt;
    const auto sequence = uint16_t(get_be(bytes + prefix, 2));
    const uint64_t counter = rebuild(sequence, c.receiveCounter);
    std::array<uint8_t, 32> block = c.receiveBlock;
    put_le(block.data() + 8, counter, 8);
    if (c.terms.encrypted) {
        // Decryption starts behind the sequence, which travels in clear because the counter in the
        // vector is derived from it.
        if (!chacha20(c.receiveCipher.get(), block.data(), bytes + prefix + 2, length - prefix - 2))
            return std::nullopt;
        uint8_t tag[kTagBytes];
        // The tag covers the plain bytes, so it can be computed only after decryption; the whole
        // 32-byte block is its one-time key.
        poly1305_auth(tag, bytes + prefix, length - prefix, block.data());
        if (!poly1305_verify(tag, bytes))
            return std::nullopt;
    } else {
        // The plain form keys the hash with the block's first 16 bytes, session word and counter.
        const uint64_t hash =
            select_packet_hash(c.terms.hashMode)(bytes + prefix, length - prefix, block.data(), 16);
        if (hash != get_be(bytes, 8))
            return std::nullopt;
    }
    // Moved only by a packet that passed, so a damaged one cannot mislead the next rebuild(). It
    // holds the last accepted counter, not the highest: a late packet sets it back.
    c.receiveCounter = counter;
    const uint8_t* h = bytes + prefix;
    return Delivered{sequence, uint16_t(get_be(h + 2, 2)), uint32_t(get_be(h + 4, 4)),
                     counter,  h + kHeaderBytes,           length - prefix - kHeaderBytes};
}

// Builds what check() takes apart, replacing the contents of d. The caller holds the mutex, since
// the send counter advances here.
void UdpTestPeer::frame(Channel& c, uint16_t flow, uint32_t fragment, const Bytes& payload,
                        Bytes& d) {
    const size_t prefix = c.terms.encrypted ? kTagBytes : kHashBytes;
    d.resize(prefix + kHeaderBytes + payload.size());
    const uint64_t counter = c.sendCounter++;
    // Only the low 16 bits travel, while the block gets the full counter: 65537 is sent as 1.
    put_be(d.data() + prefix, uint16_t(counter), 2);
    put_be(d.data() + prefix + 2, flow, 2);
    put_be(d.data() + prefix + 4, fragment, 4);
    std::copy(payload.begin(), payload.end(), d.begin() + long(prefix + kHeaderBytes));
    std::array<uint8_t, 32> block = c.sendBlock;
    put_le(block.data() + 8, counter, 8);
    if (c.terms.encrypted) {
        // Computed before the encryption below, which overwrites the plain bytes the tag covers.
        // Tag and sequence stay in clear.
        poly1305_auth(d.data(), d.data() + prefix, d.size() - prefix, block.data());
        chacha20(c.sendCipher.get(), block.data(), d.data() + prefix + 2, d.size() - prefix - 2);
    } else {
        put_be(d.data(),
               select_packet_hash(c.terms.hashMode)(d.data() + prefix, d.size() - prefix,
                                                    block.data(), 16),
               8);
    }
}

bool UdpTestPeer::sendData(int channel, uint16_t flow, uint32_t fragment, const Bytes& payload,
                           std::optional<size_t> flipByte, uint8_t flipMask, bool foreign) {
    std::lock_guard lock(mutex_);
    Channel& c = *channels_.at(size_t(channel));
    if (!c.client)
        return false;
    Bytes d;
    frame(c, flow, fragment, payload, d);
    // The offset counts from the start of the datagram, tag or hash included, and one past the end
    // throws. Changed after framing, so the tag or hash no longer fits the bytes.
    if (flipByte)
        d.at(*flipByte) ^= flipMask;
    const int fd = foreign ? foreignSocket_ : c.socket;
    return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&*c.client),
                  sizeof *c.client) == ssize_t(d.size());
}

std::optional<uint16_t> UdpTestPeer::sendFragment(int channel, uint16_t flow, uint32_t fragment,
                                                  const Bytes& payload) {
    // Framed under the lock, which orders the send counter; sent outside it, so that the receive
    // thread does not wait for the send.
    thread_local Bytes d;
    int socket = -1;
    sockaddr_in client{};
    uint16_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        Channel& c = *channels_.at(size_t(channel));
        if (!c.client)
            return std::nullopt;
        // Read before frame() advances the counter, so it is the number this packet carries. It is
        // returned even if the send fails.
        sequence = uint16_t(c.sendCounter);
        frame(c, flow, fragment, payload, d);
        socket = c.socket;
        client = *c.client;
    }
    sendto(socket, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client),
           sizeof client);
    return sequence;
}

// Sends the bytes unframed and leaves the send counter alone, so later packets keep their
// numbering.
bool UdpTestPeer::sendRaw(int channel, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    Channel& c = *channels_.at(size_t(channel));
    if (!c.client)
        return false;
    return sendto(c.socket, bytes.data(), bytes.size(), 0,
                  reinterpret_cast<const sockaddr*>(&*c.client),
                  sizeof *c.client) == ssize_t(bytes.size());
}

std::vector<Received> UdpTestPeer::received(int channel) const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can read it while the receive thread goes on adding.
    return channels_.at(size_t(channel))->received;
}

std::vector<Datagram> UdpTestPeer::tokenDatagrams() const {
    std::lock_guard lock(mutex_);
    return tokenDatagrams_;
}

bool UdpTestPeer::linked(int channel) const {
    std::lock_guard lock(mutex_);
    return channels_.at(size_t(channel))->client.has_value();
}

sockaddr_in UdpTestPeer::clientAddress(int channel) const {
    std::lock_guard lock(mutex_);
    // All zero until a token has linked the channel.
    return channels_.at(size_t(channel))->client.value_or(sockaddr_in{});
}

size_t UdpTestPeer::rejected(int channel) const {
    std::lock_guard lock(mutex_);
    // Counts failed checks from the linked client's address, not datagrams from unknown sources.
    return channels_.at(size_t(channel))->rejected;
}

}  // namespace udppeer
