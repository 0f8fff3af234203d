/*
 * Cuts the client's byte stream into frames, answers them and builds the messages that go the
 * other way. on_bytes collects input in buffer_, asks frame_length where the first frame ends and
 * hands each complete frame to answer, which picks a branch by its code and sends reports through
 * decode_report. These three helpers touch shared state without locking, because on_bytes already
 * holds mutex_, which is not recursive. Messages have two layers, a record inside an air frame and
 * the air frame as hex text inside an outer frame, with a CRC for each.
 */
#include "brimo_peer.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

// The parser relies on exactly three bytes here: a frame's code is read at offset 3 and its header
// at offset 5.
const std::string BrimoPeer::kPrefix = "\xA3\xA3\x2E";

namespace {

constexpr char kStx = 0x02, kEtx = 0x03, kEot = 0x04;

// The width is a minimum, padded with zeros: hex_of(26, 4) gives "001A", while a value too large
// for the width comes out longer and is not cut. Digits are upper case, which matters where
// decode_report compares CRCs as text.
std::string hex_of(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one; decode_report
// depends on this when it counts fields.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Reports no errors: a pair that is not hex, such as "ZZ", becomes a zero byte, and an odd last
// digit is ignored.
std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// The value of "KEY=" up to the next ',' or '@'.
std::string field(const std::string& frame, const std::string& key) {
    // The '=' in the search keeps ID from matching at IDENT=.
    const size_t at = frame.find(key + "=");
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size() + 1;
    // If no terminator follows, the count is still larger than what is left and substr stops at
    // the end of the frame.
    return frame.substr(start, frame.find_first_of(",@", start) - start);
}

}  // namespace

// Works bit by bit from the lowest bit, starting at 0, with the reflected polynomial 0xA001. Empty
// input gives 0, the single byte 0x01 gives 0xC0C1, and the text "123456789" gives 0xBB3D.
uint16_t BrimoPeer::crc16_arc(const std::string& bytes) {
    uint16_t crc = 0;
    // The bytes must be unsigned: a negative char would be sign-extended and flip the high half of
    // crc as well.
    for (const unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string BrimoPeer::hex(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes)
        out += hex_of(c, 2);
    return out;
}

// Gives 64 lower-case digits, unlike hex. The login and registration checks compare them as text,
// so the case counts.
std::string BrimoPeer::sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string out;
    for (const unsigned char c : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

std::string BrimoPeer::downlink(const std::string& record, bool crc_error) {
    const std::string length = hex_of(static_cast<unsigned>(record.size()), 4);
    // The header is 3 + 1 + 2 + 4 + 4 + 4 = 18 bytes, the same offsets that decode_report reads. A
    // record of 26 bytes has the length "001A" twice and makes an air frame of 18 + 26 + 4 = 48
    // bytes, so 96 hex digits and an outer length of 00000060.
    const std::string air =
        kPrefix + "2" + "07" + length + "0000" + length + record + hex_of(crc16_arc(record), 4);
    const std::string text = hex(air);
    // The outer CRC covers the hex text, not the bytes behind it. Flipping its lowest bit always
    // makes it wrong, while the inner CRC stays correct.
    const uint16_t crc = static_cast<uint16_t>(crc16_arc(text) ^ (crc_error ? 1 : 0));
    return kPrefix + "MS" + hex_of(static_cast<unsigned>(text.size()), 8) + ",DOWNLINK-0001,0@" +
           text + hex_of(crc, 4);
}

std::string BrimoPeer::position_request(bool crc_error) const {
    const std::string e(1, kEot);
    return downlink(kStx + ident_ + e + "8001" + e + "1" + e + "1700000000" + kEtx, crc_error);
}

// The '@' puts the time and the code into one EOT field: command(5, 60) ends in 1700000000@5, EOT,
// 60, ETX.
std::string BrimoPeer::command(int code, int value) const {
    const std::string e(1, kEot);
    return downlink(kStx + ident_ + e + "8301" + e + "1" + e + "1700000000" + "@" +
                    std::to_string(code) + e + std::to_string(value) + kEtx);
}

size_t BrimoPeer::frame_length() const {
    const std::string& b = buffer_;
    if (b.size() < 5)
        return 0;
    const std::string code = b.substr(3, 2);
    if (code == "AR")
        return 6;
    const size_t at = b.find('@');
    if (at == std::string::npos)
        return 0;
    if (code != "MS")
        return at + 1;
    // The length counts the hex text only; 1 is for the '@' and 4 for the CRC digits. With '@' at
    // offset 20 and a length of 0x60, the frame ends at 20 + 1 + 96 + 4 = 121.
    const size_t end = at + 1 + std::strtoul(b.substr(5, 8).c_str(), nullptr, 16) + 4;
    return b.size() >= end ? end : 0;
}

std::string BrimoPeer::on_bytes(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    buffer_ += bytes;
    std::string out;
    // One chunk may complete several frames or none, so the loop runs until the rest is incomplete
    // or does not start with the prefix.
    while (buffer_.compare(0, 3, kPrefix) == 0) {
        const size_t length = frame_length();
        if (length == 0)
            break;
        const std::string frame = buffer_.substr(0, length);
        buffer_.erase(0, length);
        // Recorded before it is judged, so frames() also lists the frames that are refused.
        frames_.push_back(frame);
        out += answer(frame);
    }
    // A rest shorter than the prefix is compared with just as much of it, so a lone 0xA3 waits for
    // more bytes. Anything else is dropped whole and counted once, however long it is.
    if (!buffer_.empty() &&
        buffer_.compare(0, 3, kPrefix.substr(0, std::min<size_t>(3, buffer_.size()))) != 0) {
        ++bad_;
        buffer_.clear();
    }
    return out;
}

std::string BrimoPeer::answer(const std::string& frame) {
    const std::string code = frame.substr(3, 3);
    if (code == "IR0") {
        // Counts attempts, refused ones too, whereas logins_ counts only successes.
        ++registrations_;
        const bool ok = field(frame, "IDENT") == ident_ && field(frame, "ID") == sha256_hex(ident_);
        return kPrefix + (ok ? "IA0" : "IN0");
    }
    if (code == "LR0") {
        const std::string pw = field(frame, "PW");
        // PW is the 64-digit digest followed directly by the salt. The digest is taken over the
        // password and the salt as text, and a valid PW has 64 + 64 = 128 characters.
        const std::string salt = pw.size() > 64 ? pw.substr(64) : "";
        salts_.push_back(salt);
        const bool ok = field(frame, "IDENT") == ident_ && field(frame, "NAME") == user_ &&
                        salt.size() == 64 && pw.substr(0, 64) == sha256_hex(password_ + salt);
        if (ok)
            ++logins_;
        return kPrefix + (ok ? "LA0" : "LN0");
    }
    if (code == "AR0")
        return kPrefix + "AA0";
    if (code.starts_with("MA") || code.starts_with("MN")) {
        answers_.push_back(frame);
        return "";
    }
    if (code.starts_with("MS")) {
        BrimoReport report;
        if (!decode_report(frame, report)) {
            ++bad_;
            // Returns the refused frame's own header, the part between the code and '@'.
            return kPrefix + "MN" + frame.substr(5, frame.find('@') - 5) + "@";
        }
        reports_.push_back(report);
        // The report is already stored, so a test can withhold the acknowledgement and still see
        // what arrived.
        if (!acknowledge_)
            return "";
        return kPrefix + "MA" + hex_of(0, 8) + "," + report.id + ",0@";
    }
    ++bad_;
    return "";
}

// Checks from the outer layer inwards and writes to report only after the last check, so a refused
// frame leaves it unchanged.
bool BrimoPeer::decode_report(const std::string& frame, BrimoReport& report) {
    const size_t at = frame.find('@');
    const std::vector<std::string> head = split(frame.substr(5, at - 5), ',');
    if (head.size() != 3 || head[2] != "0")
        return false;
    const size_t declared = std::strtoul(head[0].c_str(), nullptr, 16);
    const std::string text = frame.substr(at + 1, declared);
    const std::string crc = frame.substr(at + 1 + declared);
    if (head[0].size() != 8 || text.size() != declared || crc != hex_of(crc16_arc(text), 4))
        return false;
    const std::string air = unhex(text);
    // The minimum of 18 bytes guarantees that the fixed header fields read below exist.
    if (air.size() != declared / 2 || air.compare(0, 4, kPrefix + "2") != 0 || air.size() < 18)
        return false;
    const size_t length = std::strtoul(air.substr(6, 4).c_str(), nullptr, 16);
    if (air.substr(10, 4) != "0000" || air.substr(14, 4) != air.substr(6, 4) ||
        air.size() != 18 + length + 4)
        return false;
    const std::string record = air.substr(18, length);
    if (air.substr(18 + length) != hex_of(crc16_arc(record), 4))
        return false;
    // The minimum of three also keeps size() - 3 below from wrapping around.
    if (record.size() < 3 || record.front() != kStx ||
        record.substr(record.size() - 2) != std::string(1, kEot) + kEtx)
        return false;
    // Leaves out STX at the front and EOT ETX at the back; otherwise the closing EOT would add an
    // empty twelfth field.
    std::vector<std::string> fields = split(record.substr(1, record.size() - 3), kEot);
    // "time@first" is one EOT field on the wire; split it into fields 3 and 4.
    if (fields.size() != 11)
        return false;
    const std::vector<std::string> time_and_first = split(fields[3], '@');
    if (time_and_first.size() != 2)
        return false;
    report.id = head[1];
    // Two hex digits, so 0 to 255: "1F" becomes 31.
    report.sequence = static_cast<int>(std::strtoul(air.substr(4, 2).c_str(), nullptr, 16));
    report.ident = fields[0];
    report.fields = {fields[1], fields[2], time_and_first[0], time_and_first[1]};
    // Four entries from above and seven from here make eleven, with the ident kept apart; readers
    // may use indices 0 to 10.
    report.fields.insert(report.fields.end(), fields.begin() + 4, fields.end());
    report.arrived = std::chrono::steady_clock::now();
    return true;
}

void BrimoPeer::set_acknowledge(bool on) {
    std::lock_guard lock(mutex_);
    acknowledge_ = on;
}

// Returns a copy made under the lock, so the caller can walk it while on_bytes adds more on
// another thread.
std::vector<BrimoReport> BrimoPeer::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<std::string> BrimoPeer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::string> BrimoPeer::answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
}

std::vector<std::string> BrimoPeer::salts() const {
    std::lock_guard lock(mutex_);
    return salts_;
}

int BrimoPeer::logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
}

int BrimoPeer::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

int BrimoPeer::bad_frames() const {
    std::lock_guard lock(mutex_);
    return bad_;
}
