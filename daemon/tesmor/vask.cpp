/*
 * Turns alarms from the feed into frames and matches the receiver's replies against them. notify()
 * sorts what arrives: an alarm becomes the pending one, a position refreshes the coordinates, and
 * raw bytes go to take_bytes(). The timer drives sending through tick(), which also discards an
 * alarm past its age limit. Replies run from take_bytes() through read_reply() and parse_group()
 * to test_reply(), which clears the pending alarm on a match. Both paths meet in pending_, while
 * accepted_ and last_send_ hold the times that pace them.
 */
#include "tesmor/vask.h"

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "framework/kmr_daemon.h"
#include "framework/kmr_tools.h"
#include "tesmor/coords.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"

namespace {

constexpr size_t kCritDigits = 3;
constexpr int kNetWithCritChars = 7;

time_t now_seconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

// Feed text with the frame's control bytes turned into blanks.
std::string frame_safe(std::string text) {
    std::replace(text.begin(), text.end(), vask::kItemSeparator, ' ');
    std::replace(text.begin(), text.end(), vask::kFrameEnd, ' ');
    return text;
}

std::string degrees_text(double degrees) {
    std::ostringstream out;
    out << degrees;
    return out.str();
}

}  // namespace

vask::vask(tcp_connection* connection) : connection_(connection) {
    // Checked before the timer exists: the destructor does not run after a throwing constructor,
    // so a timer created earlier would keep a pointer to a dead object.
    if (connection_ == nullptr)
        throw std::runtime_error("Vask: No tcp sender object");
    timer_ = kmr()->timer.create_timer(1, 1, KMRT<vask, &vask::tick>, nullptr, this);
    connection_->add(this);
    syslog(LOG_INFO, "VASK: tcp id = '%s'", connection_->describe().c_str());
}

vask::~vask() {
    // The timer and the connection both hold a pointer to this object, so both must let go of it
    // here.
    kmr()->timer.delete_timer(static_cast<unsigned>(timer_));
    connection_->remove(this);
}

// Pads on the left and keeps the last three characters: "5" becomes "0005" and then "005". An
// empty crit takes the configured one, and if that is empty too the result is "000".
std::string vask::criticality(const std::string& crit) {
    const std::string c = "000" + (crit.empty() ? tesmor_config::instance()->crit : crit);
    return c.substr(c.size() - kCritDigits);
}

// The prefix counts the body including its closing kFrameEnd but not the prefix itself, so a body
// of 180 bytes starts with "00b4". NORTH and EAST are empty until a first position has arrived.
std::string vask::alarm_frame(const std::string& type, const std::string& inf,
                              const std::string& crit) const {
    const tesmor_config& config = *tesmor_config::instance();
    const std::string s(1, kItemSeparator);
    const std::string body =
        "HEAD(NET=" + config.alarmnet + frame_safe(criticality(crit)) + s +
        "ALM(TIME=" + std::to_string(now_seconds()) + s + "CTYP=0" + s + "NORTH=" + north_ + s +
        "EAST=" + east_ + s + "ATYP=" + frame_safe(type) + s + "ASEL=2" + s +
        "AINF=" + frame_safe(inf) + s + "SDEF=" + config.sdef + s + "))" + kFrameEnd;
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", body.size());
    return length + body;
}

void vask::notify(const message* msg) {
    if (dynamic_cast<const alarmmsg*>(msg) != nullptr) {
        timeval now;
        gettimeofday(&now, nullptr);
        // Measured from the last accepted alarm, so ignored ones do not extend the gap. With
        // separate_alarm at 30 and an alarm accepted at second 100, one at 120 is ignored and one
        // at 130 is taken.
        if (now.tv_sec - accepted_.tv_sec < tesmor_config::instance()->separate_alarm) {
            log_.log(LOG_INFO, "Ignoring alarm, too close to last");
            return;
        }
        // The alarm is needed long after this call, so a copy is kept. It replaces an older alarm
        // that is still unconfirmed.
        pending_ = msg->clone();
        accepted_ = now;
        // A zero send time lets the next tick send at once instead of waiting out alarm_resend
        // from the previous alarm.
        last_send_ = {};
    } else if (dynamic_cast<const nmea*>(msg) != nullptr) {
        take_position(*msg);
    } else if (dynamic_cast<const tesmormsg*>(msg) != nullptr) {
        take_bytes(msg->text());
    }
}

void vask::take_position(const message& position) {
    north_ = degrees_text(nmea_degrees(position.lookup("latitude"), position.lookup("hemi_ns")));
    east_ = degrees_text(nmea_degrees(position.lookup("longitude"), position.lookup("hemi_ew")));
}

void vask::tick(void*) {
    if (!pending_)
        return;
    const tesmor_config& config = *tesmor_config::instance();
    const time_t now = now_seconds();
    // This test comes before the age test, so after a send the age is looked at only when the next
    // send is due. With alarm_resend 10 and alarm_timeout 35, an alarm accepted at second 0 and
    // first sent at 1 is repeated at 11, 21 and 31 and removed at 41.
    if (now - last_send_.tv_sec < config.alarm_resend)
        return;
    if (now - accepted_.tv_sec > config.alarm_timeout) {
        syslog(LOG_INFO, "Pending alarm too old, remove");
        pending_.reset();
        return;
    }
    if (pending_->lookup("msg") != "alarm")
        return;
    // Built anew for each send, so a repeat carries the current time and the latest position.
    const std::string frame =
        alarm_frame(pending_->lookup("type"), pending_->lookup("inf"), pending_->lookup("crit"));
    syslog(LOG_INFO, "VASK: Sending alarm");
    connection_->send(frame);
    // Set without looking at how the send went, so the next attempt waits the full alarm_resend in
    // either case.
    gettimeofday(&last_send_, nullptr);
}

void vask::take_bytes(const std::string& bytes) {
    // A TCP stream may deliver a reply in pieces or several at once, so bytes collect here until a
    // whole reply is present. "0005AB" waits, because 4 + 5 bytes are needed and only 6 are there.
    received_ += bytes;
    while (received_.size() >= kLengthDigits) {
        const std::string prefix = received_.substr(0, kLengthDigits);
        if (!std::all_of(prefix.begin(), prefix.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
            // Without a valid prefix there is no telling where the next reply begins, so the whole
            // buffer goes.
            log_.log(LOG_WARNING, "VASK: reply without a length prefix, %zu bytes dropped",
                     received_.size());
            received_.clear();
            return;
        }
        // Four hex digits give at most 65535, which bounds how much a single reply can make the
        // buffer wait for.
        const size_t length = std::strtoul(prefix.c_str(), nullptr, 16);
        if (received_.size() < kLengthDigits + length)
            return;
        const std::string reply = received_.substr(0, kLengthDigits + length);
        // Each pass removes at least the prefix, so the loop also advances on a declared length of
        // 0.
        received_.erase(0, kLengthDigits + length);
        read_reply(reply);
    }
}

void vask::read_reply(const std::string& reply) {
    if (reply.size() <= 3)
        return;
    const std::string prefix = reply.substr(0, kLengthDigits);
    const long declared = std::strtol(prefix.c_str(), nullptr, 16);
    const std::string rest = reply.substr(std::min(reply.size(), kLengthDigits));
    // Always equal for replies cut out by take_bytes(); the test matters for direct callers of
    // this public method.
    if (declared != static_cast<long>(rest.size())) {
        log_.log(LOG_WARNING, "VASK: len mismatch: %s (%ld) <-> %zu", prefix.c_str(), declared,
                 rest.size());
        return;
    }
    std::map<std::string, std::string> map;
    parse_group(rest, "", map);
    test_reply(map, reply);
}

// Reads items "key=value" and groups "NAME(...)", calling itself for the inside of a group with
// the name added to the path. "HEAD(NET=ABCD234" plus a separator and ")" yields ":HEAD:NET" with
// the value "ABCD234". When a path occurs twice, the later value stays.
bool vask::parse_group(const std::string& text, const std::string& path,
                       std::map<std::string, std::string>& map, int depth) {
    std::string_view rest(text);
    for (;;) {
        // Separators may stand between items and groups.
        const size_t start = rest.find_first_not_of("\x12\x14");
        if (start == std::string_view::npos)
            return true;
        rest.remove_prefix(start);
        const size_t mark = rest.find_first_of("=(");
        if (mark == std::string_view::npos)
            return false;
        // Whichever of the two marks comes first decides between item and group. An item needs its
        // closing separator even when it is the last in its group.
        if (rest[mark] == '=') {
            const size_t end = rest.find(kItemSeparator);
            if (end == std::string_view::npos)
                return false;
            std::vector<std::string> parts;
            kmr_tools::tokenize(std::string(rest.substr(0, end)), parts, "=");
            if (!parts.empty())
                map[path + ":" + parts[0]] = parts.size() > 1 ? parts[1] : "";
            rest.remove_prefix(end + 1);
            continue;
        }
        // Counts brackets to find the one that closes this group, not the first one inside it:
        // "A(B(...))" counts 1, 2, 1, 0.
        int open = 0;
        size_t close = std::string_view::npos;
        for (size_t i = mark; i < rest.size(); ++i) {
            if (rest[i] == '(')
                ++open;
            else if (rest[i] == ')' && open > 0 && --open == 0) {
                close = i;
                break;
            }
        }
        // The outermost group is met at depth 0, so sixteen nested groups are read and a
        // seventeenth is refused, which bounds the recursion.
        if (close == std::string_view::npos || depth >= kMaxDepth)
            return false;
        const std::string name(rest.substr(0, mark));
        if (!parse_group(std::string(rest.substr(mark + 1, close - mark - 1)), path + ":" + name,
                         map, depth + 1))
            return false;
        rest.remove_prefix(close + 1);
    }
}

void vask::test_reply(const std::map<std::string, std::string>& map, const std::string& reply) {
    const auto found = [&](const char* key) { return map.find(key); };
    const auto net_entry = found(":HEAD:NET");
    // A refusal or an unreadable reply leaves the alarm pending, so tick() goes on repeating it.
    if (net_entry == map.end()) {
        const auto nak = found(":RER:ETXT");
        if (nak != map.end())
            log_.log(LOG_INFO, "VASK: Alarm NAK '%s'", nak->second.c_str());
        else
            log_.log(LOG_INFO, "VASK: Failed to parse Alarm reply: '%s'", reply.c_str());
        return;
    }
    std::string net = net_entry->second;
    std::string crit;
    // A long NET carries the criticality in its last three characters: "ABCD234" splits into
    // "ABCD" and "234". A shorter one is taken whole, with the criticality from its own entry if
    // there is one.
    if (net.size() >= static_cast<size_t>(kNetWithCritChars)) {
        crit = net.substr(net.size() - kCritDigits);
        net.erase(net.size() - kCritDigits);
    } else if (const auto c = found(":HEAD:CRIT"); c != map.end()) {
        crit = c->second;
    }
    const std::string& alarmnet = tesmor_config::instance()->alarmnet;
    if (net != alarmnet) {
        log_.log(LOG_WARNING, "VASK: Alarm reply with wrong NET: '%s', expected '%s'", net.c_str(),
                 alarmnet.c_str());
        return;
    }
    // A late or repeated confirmation finds nothing pending and ends here.
    if (!pending_)
        return;
    // The digits the frame carried, not the feed's text: "1234" went out as "234".
    const std::string sent = criticality(pending_->lookup("crit"));
    // Compared as numbers, so "5" confirms "005".
    if (leading_int(crit) != leading_int(sent)) {
        log_.log(LOG_WARNING, "VASK: Alarm reply with wrong CRIT: '%s', expected '%s'",
                 crit.c_str(), sent.c_str());
        return;
    }
    // Matching net and criticality settle the alarm. The feedback value only selects the log line
    // and does not bring the alarm back.
    pending_.reset();
    const auto feedback = found(":HEAD:IFB:FB");
    if (feedback == map.end())
        log_.log(LOG_WARNING, "VASK: Alarm reply missing Feedback");
    else if (feedback->second != "0")
        log_.log(LOG_WARNING, "VASK: Alarm reply NOK: '%s'", feedback->second.c_str());
    else
        log_.log(LOG_INFO, "VASK: Alarm acked");
}
