/*
 * Cuts a received byte stream into NMEA sentences and publishes positions and alarms as key=value
 * text. One class plays two roles: the listener accepts peers and owns a gprmc object for each,
 * and that object buffers and parses its own peer's bytes. handle_input cuts out lines, take_line
 * checks and dispatches them, and position_ with flags_ gathers fields until both an RMC and a GGA
 * have been taken. Alarms skip that state and go out at once. Observers must be added to the
 * listener before a peer is accepted to hear from it.
 */
#include "tesmor/gprmc.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "framework/kmr_tools.h"
#include "tesmor/message.h"
#include "tesmor/tesmor_config.h"

namespace {

constexpr size_t kPatternChars = 6;
constexpr size_t kRmcFieldsAbove = 8;
constexpr size_t kGgaFieldsAbove = 9;

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const int lower = std::tolower(static_cast<unsigned char>(c));
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

// Does no range check of its own; take_rmc and take_gga test the field count first.
std::string field_or_zero(const std::vector<std::string>& fields, size_t index) {
    return fields[index].empty() ? std::string("0") : fields[index];
}

}  // namespace

bool sentence_matches(const std::string& text, const std::string& pattern) {
    if (text.size() < kPatternChars || pattern.size() < kPatternChars)
        return false;
    for (size_t i = 0; i < kPatternChars; ++i) {
        if (text[i] == '?' || pattern[i] == '?')
            continue;
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(pattern[i])))
            return false;
    }
    return true;
}

// Expects '$' at index 0, which handle_input ensures, and starts the XOR after it. A line without
// '*' passes. For "*4F" the digits give 4 * 16 + 15 = 79.
bool checksum_valid(const std::string& line) {
    const size_t star = line.find('*');
    if (star == std::string::npos)
        return true;
    if (star + 2 >= line.size())
        return false;
    const int high = hex_value(line[star + 1]);
    const int low = hex_value(line[star + 2]);
    if (high < 0 || low < 0)
        return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(line[i]);
    return sum == static_cast<unsigned>(high * 16 + low);
}

gprmc::gprmc(int fd) : sockets(fd) {
    watch();
}

void gprmc::add_observer(observer* o) {
    if (o != nullptr)
        observers_.push_back(o);
}

// Runs only from accept_client, so a closed connection keeps its object until a further peer
// arrives.
void gprmc::reap_closed() {
    std::erase_if(connections_, [](const std::unique_ptr<gprmc>& c) { return !c->is_open(); });
}

void gprmc::accept_client() {
    const int fd = accept4(this->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd <= 0)
        return;
    // Done before the count, so that closed peers do not use up the limit.
    reap_closed();
    if (connections_.size() >= kMaxConnections) {
        log_.log(LOG_WARNING, "TESMOR feed: %zu connections open, refusing another",
                 connections_.size());
        ::close(fd);
        return;
    }
    auto connection = std::make_unique<gprmc>(fd);
    // The list is copied at accept; an observer added to the listener later does not reach
    // connections already open.
    for (observer* o : observers_)
        connection->subject::add(o);
    connections_.push_back(std::move(connection));
}

void gprmc::feed(const char* data, size_t size) {
    input_.append(data, size);
    handle_input();
}

void gprmc::handle_input() {
    size_t search = 0;
    for (;;) {
        const size_t dollar = input_.find('$', search);
        if (dollar == std::string::npos) {
            // No sentence start anywhere: nothing of it can ever be used.
            input_.clear();
            break;
        }
        // A '$' as the last byte is kept, because the next byte decides whether a sentence starts
        // here.
        if (dollar + 1 >= input_.size()) {
            input_.erase(0, dollar);
            break;
        }
        if (input_[dollar + 1] != 'G') {
            search = dollar + 1;
            continue;
        }
        input_.erase(0, dollar);
        search = 0;
        const size_t cr = input_.find('\r');
        if (cr == std::string::npos && input_.size() <= kMaxSentenceBytes)
            break;
        // Reached with no CR in more than kMaxSentenceBytes, or with a CR too far away. The
        // warning is given once per connection.
        if (cr == std::string::npos || cr + 1 > kMaxSentenceBytes) {
            if (!warned_overlong_)
                syslog(LOG_WARNING, "TESMOR feed: dropping a line of over %zu bytes",
                       kMaxSentenceBytes);
            warned_overlong_ = true;
            // Skip this start; a later one in the buffer may begin a good sentence.
            search = 1;
            continue;
        }
        const std::string line = input_.substr(0, cr + 1);
        input_.erase(0, cr + 1);
        take_line(line);
    }
    // Tested after the loop, so RMC and GGA may come in either order and in different calls, while
    // several pairs in one call give one position with the latest values. Clearing both members
    // keeps old fields out of the next position.
    if (flags_ == (kHaveRmc | kHaveGga)) {
        publish_position();
        position_.clear();
        flags_ = 0;
    }
}

void gprmc::take_line(const std::string& raw) {
    // Needs the raw line, since the cut below removes the '*' and its digits.
    if (!checksum_valid(raw))
        return;
    std::string line = raw;
    const size_t star = line.find('*');
    if (star != std::string::npos)
        line.erase(star);
    std::vector<std::string> fields;
    kmr_tools::tokenize(line, fields, ",");
    if (sentence_matches(line, "$G?RMC")) {
        if (take_rmc(fields))
            flags_ |= kHaveRmc;
    } else if (sentence_matches(line, "$G?GGA")) {
        if (take_gga(fields))
            flags_ |= kHaveGga;
    } else if (sentence_matches(line, "$G?TXT")) {
        take_alarm(fields);
    }
}

bool gprmc::take_rmc(const std::vector<std::string>& fields) {
    if (fields.size() <= kRmcFieldsAbove)
        return false;
    static const char* const kKeys[] = {"time",      "status",  "latitude", "hemi_ns",
                                        "longitude", "hemi_ew", "speed",    "direction"};
    // Field 0 is the sentence name, so key i takes field i + 1.
    for (size_t i = 0; i < std::size(kKeys); ++i)
        position_[kKeys[i]] = field_or_zero(fields, i + 1);
    return true;
}

bool gprmc::take_gga(const std::vector<std::string>& fields) {
    if (fields.size() <= kGgaFieldsAbove)
        return false;
    position_["quality"] = field_or_zero(fields, 6);
    position_["nsat"] = field_or_zero(fields, 7);
    position_["hdop"] = field_or_zero(fields, 8);
    position_["altitude"] = field_or_zero(fields, 9);
    return true;
}

// "$GPTXT,ALARM,3,1,A" becomes "msg=alarm,type=3,inf=1,crit=A". Missing type and inf are left out,
// whereas a missing crit is taken from the configuration.
void gprmc::take_alarm(const std::vector<std::string>& fields) {
    if (fields.size() < 2 || fields[1] != "ALARM")
        return;
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string("<none>"); };
    log_.log(LOG_INFO, "Received alarm: type = %s, inf = %s, crit = %s", field(2).c_str(),
             field(3).c_str(), field(4).c_str());
    std::string text = "msg=alarm,";
    // Appended piece by piece with a plain separator: GCC 12 at -O2 with a 32-bit size_t takes
    // assigning or concatenating short std::strings here for an overlapping copy (-Wrestrict).
    const char* separator = "";
    if (fields.size() > 2) {
        text += "type=";
        text += fields[2];
        separator = ",";
    }
    if (fields.size() > 3) {
        text += separator;
        text += "inf=";
        text += fields[3];
    }
    text += separator;
    text += "crit=";
    text += fields.size() >= 5 ? fields[4] : tesmor_config::instance()->crit;
    alarmmsg msg;
    msg.set_text(text);
    publish(&msg);
}

void gprmc::publish_position() {
    std::string text;
    // The map yields its keys in alphabetical order, not in sentence order.
    for (const auto& [key, value] : position_) {
        if (!text.empty())
            text += ',';
        text += key + "=" + value;
    }
    // The message lives on the stack, so an observer must copy what it needs after publish
    // returns.
    nmea msg;
    msg.set_text(text);
    publish(&msg);
}
