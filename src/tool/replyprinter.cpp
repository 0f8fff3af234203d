/*
 * Turns one reply line into text for the terminal. print_reply() parses it, looks for an error
 * result, and picks indented JSON, the service error or the printer for the command. Members are
 * fetched in two ways: the lenient helpers yield null for what is missing, while the strict ones
 * throw. Those exceptions end in print_reply(), which adds a failure message to whatever is
 * already written and returns false. Nested settings are flattened by printProperties() and
 * print_entry() calling each other.
 */
#include "replyprinter.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "boundedjson.h"
#include "terminaltext.h"

namespace {

using nlohmann::json;

constexpr int kIndentBlanks = 2;
constexpr size_t kNameWidth = 64;
constexpr size_t kValueWidth = 8;
constexpr size_t kTypeWidth = 8;
constexpr int64_t kMicrosecondsPerMillisecond = 1000;
constexpr const char* kRule = "----------------";
constexpr const char* kDeniedType = "denied";
// A parse error quotes the token it stopped at, which a broken peer can make megabytes long.
constexpr size_t kMaxReasonBytes = 256;
// The largest magnitudes a double can have and still convert to the integer types.
constexpr double kSignedLimit = 9223372036854775808.0;
// UINT64_MAX has no exact double and would round up to this value, so the range check uses a
// strict less-than.
constexpr double kUnsignedLimit = 18446744073709551616.0;

// A member of the reply that is missing or of the wrong kind.
class ReplyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The result refers into object or to one shared null, so object must outlive it. A value that is
// not an object also gives null, which lets lookups be chained without checks.
const json& member_or_null(const json& object, const char* name) {
    static const json null;
    if (!object.is_object())
        return null;
    const auto it = object.find(name);
    return it == object.end() ? null : *it;
}

// Every text of the reply is printed through terminal_safe(): the peer chose its bytes.
std::string as_json(const json& object, const char* name) {
    // dump() keeps the quotes around a string and shows a missing member as null.
    return terminal_safe(member_or_null(object, name).dump());
}

// Throws if the member is missing or not a string. The text is unfiltered: it suits comparisons,
// but must pass through terminal_safe() before it is printed.
std::string raw_text(const json& object, const char* name) {
    return object.at(name).get<std::string>();
}

std::string as_text(const json& object, const char* name) {
    return terminal_safe(raw_text(object, name));
}

const json& number_member(const json& object, const char* name) {
    const json& value = object.at(name);
    if (!value.is_number())
        throw ReplyError(std::string("\"") + name + "\" must be a number, but is " +
                         value.type_name());
    return value;
}

// A fraction is cut off; a number beyond the type is refused rather than wrapped.
int64_t as_signed(const json& object, const char* name) {
    const json& value = number_member(object, name);
    // The stored kind decides the test: an unsigned 9223372036854775808 is one above INT64_MAX and
    // is refused, a signed integer fits as it is, and a double must lie strictly between the
    // limits.
    const bool fits = value.is_number_unsigned()
                          ? value.get<uint64_t>() <= uint64_t{INT64_MAX}
                          : !value.is_number_float() || (value.get<double>() > -kSignedLimit &&
                                                         value.get<double>() < kSignedLimit);
    if (!fits)
        throw ReplyError(std::string("\"") + name + "\" is out of range: " + value.dump());
    return value.get<int64_t>();
}

uint64_t as_unsigned(const json& object, const char* name) {
    const json& value = number_member(object, name);
    // Because the fraction is cut off, -0.5 becomes 0 and passes, while -1.0 is refused. A signed
    // integer only has to be non-negative.
    const bool fits = value.is_number_float()
                          ? value.get<double>() > -1.0 && value.get<double>() < kUnsignedLimit
                          : value.is_number_unsigned() || value.get<int64_t>() >= 0;
    if (!fits)
        throw ReplyError(std::string("\"") + name + "\" is out of range: " + value.dump());
    return value.get<uint64_t>();
}

// Text at or beyond the width is returned whole, so a long name shifts the columns after it
// instead of being cut. The width counts bytes.
std::string padded(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string counter_group(const json& counters) {
    return "RX " + as_json(counters, "received") + " sent, " + as_json(counters, "receivedLost") +
           " lost; TX " + as_json(counters, "sent") + " sent, " + as_json(counters, "sentLost") +
           " lost, " + as_json(counters, "sentAcked") + " acked";
}

// Each label goes out before its value is read, so a failure shows where the reply went wrong.
void print_channel(std::ostream& out, size_t index, const json& channel) {
    out << "\nChannel #" << index << " (" << as_text(channel, "interface") << ")\n"
        << kRule << '\n';
    // Comparing with true makes a missing or non-boolean "enabled" read as "No" instead of
    // throwing.
    out << "Enabled         " << (member_or_null(channel, "enabled") == true ? "Yes" : "No")
        << '\n';
    out << "Status          " << as_json(channel, "status") << '\n';
    out << "Uptime          " << as_signed(channel, "uptime") << " sec\n";
    const json& stats = channel.at("stats");
    // Integer division drops the remainder: 1999 microseconds print as 1ms and 999 as 0ms.
    out << "Latency         " << as_signed(stats, "currentLatency") / kMicrosecondsPerMillisecond
        << "ms (current) / " << as_signed(stats, "idleLatency") / kMicrosecondsPerMillisecond
        << "ms (idle)\n";
    out << "In Transit      " << as_json(stats, "inTransit") << '\n';
    // The status reply carries the error text in the channel object, beside "status".
    out << "Last Error      " << as_json(channel, "lastError") << '\n';
    // Without "current" or "total" the line still appears, with null in each place, since
    // counter_group() accepts a null value.
    out << "Current (1sec)  " << counter_group(member_or_null(stats, "current")) << '\n';
    out << "Total           " << counter_group(member_or_null(stats, "total")) << '\n';
}

void print_status(std::ostream& out, const json& reply) {
    out << "Tunnel Info\n" << kRule << '\n';
    out << "Status          " << as_text(reply, "status") << '\n';
    out << "Endpoint        " << as_text(reply, "endpoint") << " (#"
        << as_signed(reply, "endpointIndex") << ")\n";
    out << "Network         " << as_text(reply, "clientIp") << " gw " << as_text(reply, "gatewayIp")
        << '\n';
    out << "Total Bytes     " << as_unsigned(reply, "totalIncoming") << " in, "
        << as_unsigned(reply, "totalOutgoing") << " out\n";
    out << "Channel Online  " << as_signed(reply, "channelConnected") << '\n';
    const json& channels = member_or_null(reply, "channels");
    // A missing list, null and an empty object all mean no channels; a non-empty object or a plain
    // value is an error.
    if (channels.is_null() || (channels.is_object() && channels.empty()))
        return;
    if (!channels.is_array())
        throw ReplyError(std::string("\"channels\" must be an array, but is ") +
                         channels.type_name());
    for (size_t k = 0; k < channels.size(); ++k)
        print_channel(out, k, channels[k]);
}

void print_entry(std::ostream& out, const std::string& name, const json& entry, bool member,
                 bool showDescriptions) {
    const std::string rawType = raw_text(entry, "type");
    if (rawType == "object" || rawType == "array") {
        // A container gets no line of its own: its name becomes the prefix of its children, and an
        // empty one prints nothing. The recursion is bounded by the depth limit of the parser.
        printProperties(out, name, entry.at("value"), showDescriptions);
        return;
    }
    const std::string type = terminal_safe(rawType);
    out << "  " << padded(terminal_safe(name), kNameWidth)
        << padded(as_json(entry, "value"), kValueWidth) << ' ' << type;
    // Only members of objects show a description, not array elements. std::min() keeps the
    // unsigned subtraction from wrapping when the type is longer than the column; a six-character
    // type gets two blanks.
    const json& description = member_or_null(entry, "description");
    if (member && showDescriptions && description.is_string())
        out << std::string(kTypeWidth - std::min(type.size(), kTypeWidth), ' ')
            << terminal_safe(description.get<std::string>());
    // A write-only setting is described without "readOnly": it is listed, not a failure.
    if (rawType != kDeniedType && entry.at("readOnly").get<bool>())
        out << " (read-only)";
    out << '\n';
}

void print_parse_failure(std::ostream& out, std::string reason) {
    // Cutting first spares terminal_safe() the full text; a 300-byte reason keeps 256 bytes and
    // gains three dots.
    if (reason.size() > kMaxReasonBytes)
        reason = reason.substr(0, kMaxReasonBytes) + "...";
    // The leading line break separates the message from a line that a printer left unfinished when
    // it threw.
    out << "\nError parsing response: " << terminal_safe(reason) << '\n';
}

void print_service_error(std::ostream& out, const json& reply) {
    if (member_or_null(reply, "type") == "no_interface") {
        out << "Channel does not exist";  // the utility's closing line feed ends the line
        return;
    }
    // contains() tells a missing "type", shown as "<unknown>", from one that is present but null,
    // shown as null.
    const json& type = member_or_null(reply, "type");
    out << "Service returned error: "
        << terminal_safe((reply.contains("type") ? type : json("<unknown>")).dump()) << '\n';
}

void print_success(std::ostream& out, const json& reply, const ToolArguments& arguments) {
    switch (arguments.command) {
        case ToolCommand::Status:
            print_status(out, reply);
            return;
        case ToolCommand::Get:
            out << "Tunnel Parameters:\n";
            // The empty prefix keeps top-level names free of a leading dot. Without "values" only
            // the heading appears.
            printProperties(out, "", member_or_null(reply, "values"), arguments.showDescriptions);
            return;
        case ToolCommand::GetInterface:
            out << "Channel #" << arguments.channelIndex << " Parameters:\n";
            printProperties(out, "", member_or_null(reply, "values"), arguments.showDescriptions);
            return;
        default:
            // The remaining commands need a text "result"; any other kind throws and is reported
            // as a parse failure.
            out << as_text(reply, "result") << '\n';
    }
}

}  // namespace

// Builds the path of each setting: an array "b" inside object "a" yields "a.b[0]", "a.b[1]" and so
// on. Values that are neither array nor object print nothing.
void printProperties(std::ostream& out, const std::string& prefix, const json& values,
                     bool showDescriptions) {
    if (values.is_array()) {
        for (size_t k = 0; k < values.size(); ++k)
            print_entry(out, prefix + "[" + std::to_string(k) + "]", values[k], false,
                        showDescriptions);
    } else if (values.is_object()) {
        for (const auto& [name, entry] : values.items())
            print_entry(out, prefix.empty() ? name : prefix + "." + name, entry, true,
                        showDescriptions);
    }
}

bool print_reply(const std::string& replyLine, const ToolArguments& arguments, std::ostream& out) {
    // Two handlers are needed because json::exception derives from std::exception, not from
    // std::runtime_error.
    try {
        const json reply = parse_bounded_json(replyLine);
        const bool failed = member_or_null(reply, "result") == "error";
        // JSON output shows error replies in full too; the return value still reports them as
        // failed.
        if (arguments.jsonOutput)
            out << terminal_safe(reply.dump(kIndentBlanks), TerminalStyle::Json) << '\n';
        else if (failed)
            print_service_error(out, reply);
        else
            print_success(out, reply, arguments);
        return !failed;
    } catch (const json::exception& e) {
        print_parse_failure(out, e.what());
    } catch (const std::runtime_error& e) {  // ReplyError, JsonDepthError
        print_parse_failure(out, e.what());
    }
    return false;
}
