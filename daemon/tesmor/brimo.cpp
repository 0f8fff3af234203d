/*
 * Reports positions to a server over a TCP connection and answers the requests it sends back.
 * start() sends the init frame, the server's IA0 leads to login(), and its LA0 sets LOGGED_IN and
 * sends the queued reports. notify() either stores the newest position or passes received text to
 * take_bytes(), which cuts it into frames for read_reply(). tick() runs once a second and, by
 * state_, resends init or login, sends a report or keeps the connection alive. A closed connection
 * sets state_ back, so the sequence starts again from the init frame.
 */
#include "tesmor/brimo.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "framework/kmr_daemon.h"
#include "framework/kmr_tools.h"
#include "tesmor/coords.h"
#include "tesmor/crc16.h"
#include "tesmor/sha256.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"

const std::string brimo::frame_prefix = "\xA3\xA3\x2E";

namespace {

constexpr size_t kPrefixBytes = 3;
constexpr size_t kHeadBytes = kPrefixBytes + 2;  // prefix and a two-letter code
constexpr size_t kLengthDigits = 8;
constexpr size_t kCrcDigits = 4;
// Air frame header after the prefix and "2": sequence (2 hex digits), total length, offset and
// part length (4 hex digits each).
constexpr size_t kTotalAt = 6;
// The prefix (3), "2" (1) and the sequence (2) put the total at 6; each four-digit field then
// moves on by 4, and the payload begins at 18.
constexpr size_t kOffsetAt = 10;
constexpr size_t kPartAt = 14;
constexpr size_t kFieldDigits = 4;
constexpr size_t kAirHeaderBytes = 18;
constexpr size_t kSaltBytes = 32;
constexpr double kMetresPerNauticalMile = 1852;

// Pads with zeros to at least the given width, so 26 with 4 digits gives "001A"; a larger value
// widens the field instead of being cut.
std::string hex_number(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// -1 when the text is empty, longer than 8 digits or holds a character that is not a hex digit.
long long parse_hex(const std::string& text) {
    // Checking every character first keeps out the sign, white space and "0x" that strtoll would
    // accept. Eight digits fit a long long as a positive number, so -1 cannot be a parsed value.
    if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        }))
        return -1;
    return std::strtoll(text.c_str(), nullptr, 16);
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

time_t now_seconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

}  // namespace

std::string hex_encode(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // A plain char may be negative from 0x80 on and would index before the table.
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// An odd length leaves bytes as it was; a bad digit leaves the part decoded so far in it, so the
// result counts only on true.
bool hex_decode(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const long long b = parse_hex(hex.substr(i, 2));
        if (b < 0)
            return false;
        bytes += static_cast<char>(b);
    }
    return true;
}

// The id goes into the report's header, and read_reply() compares it exactly, case included, with
// the id in an MA answer.
std::string message_id() {
    static boost::uuids::random_generator generator;
    std::string text = boost::uuids::to_string(generator());
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Gives 64 lower-case hex digits for 32 random bytes, or an empty string when both sources fail.
std::string random_hex32() {
    unsigned char bytes[kSaltBytes];
    bool filled = false;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        filled = kmr_fd::fd_read(fd, bytes, sizeof bytes) == static_cast<int>(sizeof bytes);
        close(fd);
    }
    // Without the device the system's random source still gives a salt.
    if (!filled)
        filled = getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
    if (!filled)
        return "";
    std::string out;
    for (const unsigned char b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// The connection is not owned and must outlive this object, since the destructor still uses it.
// The null check comes before any registration, so a throw leaves no callback behind.
brimo::brimo(tcp_connection* connection) : connection_(connection) {
    if (connection_ == nullptr)
        throw std::runtime_error("Brimo: No tcp sender object");
    timer_ = kmr()->timer.create_timer(1, 1, KMRT<brimo, &brimo::tick>, nullptr, this);
    connection_->add(this);
    connection_->set_state_callback(&brimo::on_connection_state, this);
    syslog(LOG_DEBUG, "BRIMO: tcp id = '%s'", connection_->describe().c_str());
}

brimo::~brimo() {
    kmr()->timer.delete_timer(static_cast<unsigned>(timer_));
    connection_->remove(this);
    connection_->set_state_callback(nullptr, nullptr);
}

// The next due tick() then sends init_frame_ again; before start() has run that frame is empty and
// nothing is sent.
void brimo::on_connection_state(int state, const char*, void* user) {
    if (state == tcp_connection::CLOSING || state == tcp_connection::CLOSED)
        static_cast<brimo*>(user)->state_ = INIT_SENT;
}

void brimo::start(const std::string& ident) {
    ident_ = ident;
    init_frame_ = frame_prefix + "IR0" + "IDENT=" + ident_ + "," + "ID=" + sha256_hex(ident_) + "@";
    state_ = INIT_SENT;
    init_resends_ = 0;
    connection_->send(init_frame_);
}

// Runs on the IA0 answer and again from tick() while no LA0 has come; both callers catch the
// exception. Each call draws a new salt, hashes password and salt together and appends the salt in
// clear, so that the receiver can repeat the hash.
void brimo::login() {
    if (ident_.empty())
        throw std::runtime_error("Login: Not initialized");
    const tesmor_config& config = *tesmor_config::instance();
    if (config.username.empty() || config.password.empty())
        log_.log(LOG_WARNING, "BRIMO: user name '%s' or password missing", config.username.c_str());
    const std::string salt = random_hex32();
    const std::string frame = frame_prefix + "LR0" + "IDENT=" + ident_ + "," +
                              "NAME=" + config.username + "," +
                              "PW=" + sha256_hex(config.password + salt) + salt + "@";
    state_ = LOGIN_SENT;
    init_resends_ = 0;
    connection_->send(frame);
}

void brimo::keep_alive() {
    connection_->send(frame_prefix + "AR0");
}

void brimo::notify(const message* msg) {
    if (dynamic_cast<const nmea*>(msg) != nullptr) {
        // Each new position replaces the one before, so tick() reports the newest and skips those
        // in between.
        last_position_ = msg->clone();
    } else if (dynamic_cast<const tesmormsg*>(msg) != nullptr) {
        take_bytes(msg->text());
    }
}

// TCP may deliver a frame in pieces or several at once, so the bytes collect in received_ and only
// complete frames are taken out. Each frame is removed before it is read and its exception is
// caught inside the loop, so a refused one does not hold up those behind it.
void brimo::take_bytes(const std::string& bytes) {
    received_ += bytes;
    if (received_.size() > kMaxReplyBytes) {
        log_.log(LOG_WARNING, "BRIMO: %zu bytes without a complete frame, dropped",
                 received_.size());
        received_.clear();
        return;
    }
    for (size_t length; !received_.empty() && (length = next_frame_length()) > 0;) {
        reply_ = received_.substr(0, length);
        received_.erase(0, length);
        try {
            read_reply();
        } catch (const std::runtime_error& e) {
            log_.log(LOG_ERR, "Sending messages failed: %s\n", e.what());
        }
    }
}

// Returns how many bytes at the front form one reply, or 0 to wait for more. A further prefix ends
// the current reply even when that looks incomplete. Without a prefix at the front, the text up to
// one is a reply; if the buffer is "IA0" plus the first two prefix bytes, 3 is returned and the
// two bytes stay for the next read.
size_t brimo::next_frame_length() const {
    const std::string& b = received_;
    const size_t next = b.find(frame_prefix, b.compare(0, kPrefixBytes, frame_prefix) == 0 ? 1 : 0);
    const size_t until_next = next == std::string::npos ? 0 : next;
    if (b.compare(0, kPrefixBytes, frame_prefix) != 0) {
        // Text without the prefix is one reply; a trailing piece of a prefix waits.
        if (until_next > 0)
            return until_next;
        for (size_t keep = kPrefixBytes - 1; keep > 0; --keep)
            if (b.size() >= keep && b.compare(b.size() - keep, keep, frame_prefix, 0, keep) == 0)
                return b.size() == keep ? 0 : b.size() - keep;
        return b.size();
    }
    if (until_next > 0)
        return until_next;
    if (b.size() < kHeadBytes)
        return 0;
    const std::string code = b.substr(kPrefixBytes, 2);
    if (code == "MS") {
        const size_t at = b.find('@');
        if (at == std::string::npos)
            return 0;
        const long long declared = parse_hex(b.substr(kHeadBytes, kLengthDigits));
        // A length beyond what could be buffered is refused by the reader, not waited for.
        if (declared < 0 || static_cast<size_t>(declared) > kMaxReplyBytes)
            return b.size();
        // The declared length counts the hex digits after '@' without their CRC: "00000010" asks
        // for 16 digits and 4 CRC digits, 20 bytes after the '@'.
        const size_t end = at + 1 + static_cast<size_t>(declared) + kCrcDigits;
        return b.size() >= end ? end : 0;
    }
    if (code == "MA" || code == "MN") {
        const size_t at = b.find('@');
        return at == std::string::npos ? 0 : at + 1;
    }
    // The three-letter answers: IA0, IN0, LA0, LN0, AA0, AN0, and anything unknown.
    return b.size() >= kHeadBytes + 1 ? b.size() : 0;
}

// Selects by the text before the first comma. Refusals throw, and take_bytes() logs them; after
// IN0 or LN0 state_ is unchanged, so tick() repeats the step that failed. IA0, LA0, MA and MS are
// also accepted without the prefix.
void brimo::read_reply() {
    std::vector<std::string> items;
    kmr_tools::tokenize(reply_, items, ",");
    const std::string reply = reply_;
    reply_.clear();
    if (items.empty())
        return;
    const std::string& first = items[0];
    const std::string& p = frame_prefix;
    if (first == p + "IA0" || first == "IA0") {
        log_.log(LOG_INFO, "TESMOR Init successful");
        login();
    } else if (first == p + "IN0") {
        throw std::runtime_error("Init failed");
    } else if (first == p + "LA0" || first == "LA0") {
        log_.log(LOG_INFO, "TESMOR Login successful");
        state_ = LOGGED_IN;
        send_pending();
    } else if (first == p + "LN0") {
        throw std::runtime_error("Login failed");
    } else if (first == p + "AA0") {
    } else if (first == p + "AN0") {
        throw std::runtime_error("Keep alive nacked");
    } else if (first.compare(0, kHeadBytes, p + "MA") == 0 || first.compare(0, 2, "MA") == 0) {
        // The id is the second comma-separated item, where message_frame() puts it in a report. An
        // unknown id removes nothing.
        if (items.size() >= 2 && tesmor_config::instance()->retransmit)
            std::erase_if(pending_, [&](const auto& entry) { return entry.first == items[1]; });
    } else if (first.compare(0, kHeadBytes, p + "MN") == 0) {
        throw std::runtime_error("POS message nacked");
    } else if (first.compare(0, kHeadBytes, p + "MS") == 0 || first.compare(0, 2, "MS") == 0) {
        // read_downlink() splits the whole text again at '@', so reply_ is filled just for that
        // call.
        reply_ = reply;
        read_downlink(items);
        reply_.clear();
    }
}

// Frames stay queued until an MA names their id, so after a new login the same frame, with the
// same id, can go out again.
void brimo::send_pending() {
    // Oldest first, every one: the server acknowledges each by its id.
    for (const auto& [id, frame] : pending_)
        connection_->send(frame);
}

// The part before '@' holds length, id and a last item; the part after it holds hex data and CRC.
// The answer repeats the first part behind MA or MN, which returns the id to the server. Without a
// comma or an '@' there is nothing to refer to and no answer is sent.
void brimo::read_downlink(const std::vector<std::string>& items) {
    std::vector<std::string> parts;
    kmr_tools::tokenize(reply_, parts, "@");
    if (items.size() < 2 || parts.size() < 2)
        return;
    const std::string& p = frame_prefix;
    std::string head = parts[0];
    if (head.compare(0, kHeadBytes, p + "MS") == 0)
        head.erase(0, kHeadBytes);
    else if (head.compare(0, 2, "MS") == 0)
        head.erase(0, 2);
    const int result = check_downlink(head.substr(0, kLengthDigits), parts[1]);
    if (result < 0) {
        connection_->send("");
        return;
    }
    connection_->send(p + (result == 0 ? "MA" : "MN") + head + "@");
}

// Here and in the functions it leads to, 0 means accepted, 1 refused and -1 a position request.
// The length and this CRC cover the hex text, not the decoded bytes: "A3A3" with its CRC needs the
// length "00000004". An unreadable length is -1 and never equals a size.
int brimo::check_downlink(const std::string& length_text, const std::string& data) {
    if (data.size() < kCrcDigits) {
        log_.log(LOG_WARNING, "MSG_REQ: data of %zu bytes, shorter than its CRC\n", data.size());
        return 1;
    }
    const std::string crc_text = data.substr(data.size() - kCrcDigits);
    const std::string hex = data.substr(0, data.size() - kCrcDigits);
    const long long declared = parse_hex(length_text);
    if (declared != static_cast<long long>(hex.size())) {
        log_.log(LOG_WARNING, "MSG_REQ: length mismatch: %lld != %zu\n", declared, hex.size());
        return 1;
    }
    const std::string computed = crc16::hex(hex);
    if (!equal_ignoring_case(crc_text, computed)) {
        log_.log(LOG_WARNING, "MSG_REQ: CRC mismatch: %s != %s\n", crc_text.c_str(),
                 computed.c_str());
        return 1;
    }
    std::string bytes;
    if (!hex_decode(hex, bytes)) {
        log_.log(LOG_WARNING, "MSG_REQ: data is not hex text\n");
        return 1;
    }
    return read_air_frame(bytes);
}

// Accepts only a message sent in one piece: total and part length equal, offset 0. A record of 26
// bytes has "001A", "0000", "001A" in the header and a payload of 30 bytes, the last 4 being a CRC
// over the record itself.
int brimo::read_air_frame(const std::string& bytes) {
    if (bytes.compare(0, kPrefixBytes + 1, frame_prefix + "2") != 0) {
        log_.log(LOG_WARNING, "Unknown message type received\n");
        return 1;
    }
    if (bytes.size() < kAirHeaderBytes) {
        log_.log(LOG_WARNING, "MSG_REQ: air frame of %zu bytes, shorter than its header\n",
                 bytes.size());
        return 1;
    }
    const long long total = parse_hex(bytes.substr(kTotalAt, kFieldDigits));
    const long long offset = parse_hex(bytes.substr(kOffsetAt, kFieldDigits));
    const long long part = parse_hex(bytes.substr(kPartAt, kFieldDigits));
    const std::string payload = bytes.substr(kAirHeaderBytes);
    if (total != part) {
        log_.log(LOG_WARNING,
                 "MSG_REQ: splitted messages not yet supported: len = %lld, total = %lld\n", total,
                 part);
        return 1;
    }
    if (offset != 0) {
        log_.log(LOG_WARNING, "MSG_REQ: offset > 0: %lld\n", offset);
        return 1;
    }
    // Two unreadable lengths are both -1 and pass the comparison above, so the sign is tested
    // before the cast.
    if (total < 0 || payload.size() != static_cast<size_t>(total) + kCrcDigits) {
        log_.log(LOG_WARNING,
                 "MSG_REQ: brimo air payload length mismatch: hdr says %lld, payload is %zu\n",
                 total + static_cast<long long>(kCrcDigits), payload.size());
        return 1;
    }
    const std::string record = payload.substr(0, static_cast<size_t>(total));
    const std::string crc_text = payload.substr(static_cast<size_t>(total));
    const std::string computed = crc16::hex(record);
    if (!equal_ignoring_case(crc_text, computed)) {
        log_.log(LOG_DEBUG, "MSG_REQ: payload CRC mismatch: %s != %s\n", crc_text.c_str(),
                 computed.c_str());
        return 1;
    }
    return read_request(record);
}

// The record stands between STX and ETX: four EOT-separated fields, then optionally '@' and a
// command. The size test keeps a single byte from serving as both ends. Of the four fields only
// the ident and the hex function code are used.
int brimo::read_request(const std::string& framed) {
    if (framed.size() < 2 || framed.front() != STX || framed.back() != ETX) {
        log_.log(LOG_WARNING, "MSG_REQ: payload framing missing\n");
        return 1;
    }
    const std::string record = framed.substr(1, framed.size() - 2);
    std::vector<std::string> parts;
    kmr_tools::tokenize(record, parts, "@");
    if (parts.size() >= 3) {
        log_.log(LOG_DEBUG, "MSG_REQ: too many msg parts: %zu\n", parts.size());
        return 1;
    }
    std::vector<std::string> fields;
    if (!parts.empty())
        kmr_tools::tokenize(parts[0], fields, std::string(1, EOT));
    if (fields.size() != 4) {
        log_.log(LOG_WARNING, "MSG_REQ: payload has %zu parts, expected 4\n", fields.size());
        return 1;
    }
    if (fields[0] != ident_) {
        log_.log(LOG_DEBUG, "MSG_REQ: IMEI mismatch, got %s, expected %s\n", fields[0].c_str(),
                 ident_.c_str());
        return 1;
    }
    const long long code = parse_hex(fields[1]);
    if (code == kPositionRequest) {
        // The flag lets the next tick() report without waiting for the interval; -1 makes
        // read_downlink() send neither MA nor MN.
        position_request_ = true;
        return -1;
    }
    if (code == kCommand)
        return parts.size() < 2 ? 1 : run_command(parts[1]);
    log_.log(LOG_WARNING, "MSG_REQ: FUNC code %s not supported yet\n", fields[1].c_str());
    return 1;
}

int brimo::run_command(const std::string& text) {
    std::vector<std::string> fields;
    kmr_tools::tokenize(text, fields, std::string(1, EOT));
    if (fields.size() < 2)
        return 1;
    if (leading_int(fields[0]) == kSetInterval) {
        log_.log(LOG_INFO, "Setting interval to %s\n", fields[1].c_str());
        // Takes effect at the next tick(), which reads the interval afresh. Negative values become
        // 0, which, like 1, makes every tick due.
        tesmor_config::instance()->interval = std::max(leading_int(fields[1]), 0);
        return 0;
    }
    log_.log(LOG_WARNING, "MSG_REQ: command '%s' not supported yet\n", fields[0].c_str());
    return 1;
}

// Builds a header of ident, code, "1" and time, then '@' and the position fields, each closed by
// EOT. The time is that of building the record, not of the fix, and stands in both parts. Any
// coordinate setting other than the two named falls to whole numbers from to_degrees().
std::string brimo::position_record(const message& position, bool periodic) const {
    const coord_wgs84 wgs{nmea_degrees(position.lookup("latitude"), position.lookup("hemi_ns")),
                          nmea_degrees(position.lookup("longitude"), position.lookup("hemi_ew")),
                          0};
    const std::string& form = tesmor_config::instance()->coordinates;
    int32_t first, second;
    if (form == "CH1903") {
        const coord_ch1903 ch = to_ch1903(wgs);
        first = ch.x;
        second = ch.y;
    } else if (form == "WGS84 microdegrees") {
        const coord_microdeg m = to_microdegrees(wgs);
        first = m.latitude;
        second = m.longitude;
    } else {
        const coord_wgs84 d = to_degrees(wgs);
        first = truncate_to_int32(d.latitude);
        second = truncate_to_int32(d.longitude);
    }
    // A speed of 10 knots becomes 18520 metres per hour; the fraction is cut off.
    const int32_t speed = truncate_to_int32(std::strtod(position.lookup("speed").c_str(), nullptr) *
                                            kMetresPerNauticalMile);
    const int32_t direction =
        truncate_to_int32(std::strtod(position.lookup("direction").c_str(), nullptr));
    const int nofix = leading_int(position.lookup("quality")) <= 0 ? 1 : 0;
    const double hdop = std::strtod(position.lookup("hdop").c_str(), nullptr);
    // An hdop of 0.9 gives 3, 2.5 gives 2 and 6 gives 0; status "V" overrides all of them with 1.
    int precision = hdop <= 1.0 ? 3 : hdop <= 4.0 ? 2 : 0;
    if (position.lookup("status") == "V")
        precision = 1;
    const std::string time = std::to_string(now_seconds());
    const std::string e(1, EOT);
    return std::string(1, STX) + ident_ + e + "8101" + e + "1" + e + time + "@" +
           std::to_string(first) + e + std::to_string(second) + e + std::to_string(speed) + e +
           std::to_string(direction) + e + std::to_string(nofix) + e + std::to_string(precision) +
           e + time + e + (periodic ? "1" : "0") + e + ETX;
}

// The length stands twice, as total and as part, around the offset "0000", because a report goes
// out in one piece. Four digits hold it only below 65536 bytes. The sequence wraps from 255 to 0
// and so keeps to two digits.
std::string brimo::air_frame(const std::string& record) {
    const std::string length = hex_number(static_cast<unsigned>(record.size()), 4);
    const std::string frame = frame_prefix + "2" + hex_number(static_cast<unsigned>(sequence_), 2) +
                              length + "0000" + length + record + crc16::hex(record);
    sequence_ = (sequence_ + 1) % 256;
    return frame;
}

// A 26-byte record makes an air frame of 18 + 26 + 4 = 48 bytes, thus 96 hex digits and the length
// "00000060". As in check_downlink(), length and CRC cover the hex text.
std::string brimo::message_frame(const std::string& air, const std::string& id) {
    const std::string hex = hex_encode(air);
    return frame_prefix + "MS" + hex_number(static_cast<unsigned>(hex.size()), 8) + "," + id +
           ",0@" + hex + crc16::hex(hex);
}

void brimo::tick(void*) {
    const tesmor_config& config = *tesmor_config::instance();
    // With an interval of 30 the 30th tick goes on; an open position request goes on at once.
    // Resends of init and login keep the same pace.
    if (++tick_count_ < config.interval && !position_request_)
        return;
    tick_count_ = 0;
    try {
        if (state_ == INIT_SENT) {
            // The limit applies to the log line only; the frame is resent for as long as no IA0
            // comes.
            if (++init_resends_ <= kLoggedInitResends)
                syslog(LOG_INFO, "Resending init string\n");
            if (!init_frame_.empty())
                connection_->send(init_frame_);
        } else if (state_ == LOGIN_SENT) {
            syslog(LOG_INFO, "Resending login\n");
            login();
        }
    } catch (const std::runtime_error& e) {
        syslog(LOG_ERR, "Sending messages failed: %s\n", e.what());
    }
    if (last_position_) {
        const std::string record = position_record(*last_position_, !position_request_);
        // Each position is reported once; if no new one arrives by the next due tick, a keep-alive
        // goes out instead.
        last_position_.reset();
        const std::string id = message_id();
        const std::string frame = message_frame(air_frame(record), id);
        if (config.retransmit) {
            // Queued whether logged in or not, so a report made while the connection is down is
            // sent by send_pending() after the next login.
            pending_.emplace_back(id, frame);
            if (pending_.size() > kMaxPending) {
                syslog(LOG_WARNING, "BRIMO: %zu reports unacknowledged, dropping the oldest",
                       pending_.size());
                pending_.pop_front();
            }
        }
        if (state_ == LOGGED_IN)
            connection_->send(frame);
        // Cleared only once a report was built. Without a position the flag stays set, so every
        // following tick looks again and no keep-alive is sent meanwhile.
        position_request_ = false;
    } else if (!position_request_ && state_ == LOGGED_IN) {
        keep_alive();
    }
}
