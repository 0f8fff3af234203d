/*
 * Turns the command line into a filled ToolArguments and an outcome that tells the caller what to
 * do next. Words are read from left to right. Switches may stand before or after a command with a
 * fixed number of arguments, while a command with free arguments takes the rest of the line and
 * ends the scan. A fault ends it with Incomplete; otherwise a help switch seen on the way wins
 * over a complete command.
 */
#include "toolarguments.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// The commands that take no argument.
std::optional<ToolCommand> plain_command(std::string_view word) {
    if (word == "status")
        return ToolCommand::Status;
    if (word == "get")
        return ToolCommand::Get;
    if (word == "shutdown")
        return ToolCommand::Shutdown;
    if (word == "reset")
        return ToolCommand::Reset;
    return std::nullopt;
}

// Base 10, leading blanks and a sign allowed, stops at the first non-digit; false without a
// digit or outside the signed 32-bit range.
bool parse_index(const char* text, int32_t& index) {
    // strtol reports overflow through errno but never clears it, so a leftover ERANGE would refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Where long has 64 bits, 3000000000 passes strtol without ERANGE, so the 32-bit limits are
    // tested too. On failure index keeps its old value.
    if (end == text || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return false;
    index = static_cast<int32_t>(value);
    return true;
}

// The arguments from `first` on as name/value pairs, each value a JSON string; false for an odd
// count. A repeated name keeps its last value.
bool take_pairs(int argc, const char* const* argv, int first, nlohmann::json& values) {
    // Set before the count is checked, so no pairs at all still gives an empty object: "set" alone
    // is a complete command.
    values = nlohmann::json::object();
    if ((argc - first) % 2 != 0)
        return false;
    for (int i = first; i < argc; i += 2)
        values[argv[i]] = argv[i + 1];
    return true;
}

std::string join_from(int argc, const char* const* argv, int first) {
    std::string text;
    for (int i = first; i < argc; ++i) {
        if (i > first)
            text += ' ';
        // The arguments {"a": and 1} become {"a": 1}, so unquoted JSON survives the shell's
        // splitting at blanks, though not its removal of quotes.
        text += argv[i];
    }
    return text;
}

}  // namespace

ArgumentsOutcome parse_tool_arguments(int argc, const char* const* argv, ToolArguments& arguments,
                                      std::ostream& out) {
    if (argc < 2)
        return ArgumentsOutcome::Incomplete;
    bool found = false;
    bool help = false;
    bool version = false;
    // set, set-interface and send-raw take every argument after them.
    const auto last = [&](bool complete) {
        if (!complete)
            return ArgumentsOutcome::Incomplete;
        // Only a --help in front of the command counts here; in "set --help x" it is the name of a
        // pair.
        return help ? ArgumentsOutcome::Help : ArgumentsOutcome::Complete;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--json") {
            arguments.jsonOutput = true;
        } else if (word == "--desc") {
            arguments.showDescriptions = true;
        } else if (word == "--version") {
            out << "Built on " << __DATE__ << '\n';
            version = true;
        } else if (word == "--help") {
            help = true;
        } else if (found) {
            // A second command ends here too: "status get" reports "get". An earlier --help does
            // not change the outcome.
            out << "Unexpected Parameter: " << word << '\n';
            return ArgumentsOutcome::Incomplete;
        } else if (const auto command = plain_command(word)) {
            arguments.command = *command;
            found = true;
        } else if (word == "get-interface") {
            // The increment makes the loop skip the index, which would otherwise be read as the
            // next word.
            if (i + 1 >= argc || !parse_index(argv[++i], arguments.channelIndex))
                return ArgumentsOutcome::Incomplete;
            arguments.command = ToolCommand::GetInterface;
            found = true;
        } else if (word == "set") {
            arguments.command = ToolCommand::Set;
            return last(take_pairs(argc, argv, i + 1, arguments.values));
        } else if (word == "set-interface") {
            arguments.command = ToolCommand::SetInterface;
            // The order of the tests matters: argv[i + 1] is read only when it exists, and the
            // pairs start behind it.
            return last(i + 1 < argc && parse_index(argv[i + 1], arguments.channelIndex) &&
                        take_pairs(argc, argv, i + 2, arguments.values));
        } else if (word == "send-raw") {
            arguments.command = ToolCommand::SendRaw;
            arguments.rawRequest = join_from(argc, argv, i + 1);
            return last(true);
        }
        // Any other word before the command is skipped.
    }
    if (help)
        return ArgumentsOutcome::Help;
    if (found)
        return ArgumentsOutcome::Complete;
    // With a command, as in "--version status", the build line is printed and the command still
    // runs.
    return version ? ArgumentsOutcome::VersionOnly : ArgumentsOutcome::Incomplete;
}

void printUsage(std::ostream& out) {
    out << "Usage:\n"
           "   tvkutil [--json] <command>\n"
           "            --json  switch to JSON output\n"
           "\n"
           "Available commands:\n"
           "  * tvkutil status\n"
           "  * tvkutil get\n"
           "  * tvkutil set <propertyName1> <propertyValue1> [propertyName2] [propertyValue2] "
           "...\n"
           "  * tvkutil get-interface <index>\n"
           "  * tvkutil set-interface <index> <propertyName1> <propertyValue1> [propertyName2] "
           "[propertyValue2] ...\n"
           "  * tvkutil shutdown\n"
           "  * tvkutil reset (tunnel reset & reconnect)\n"
           "  * tvkutil send-raw <json>\n"
           "\n";
}
