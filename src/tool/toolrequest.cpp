/*
 * Maps a parsed command to its JSON request and serialises it. A fixed command gets a target and
 * an action, plus an index or values where it has them, while a raw request is parsed and its own
 * tree is used instead. The failures handled on the way become a RequestError whose text is ready
 * to print.
 */
#include "toolrequest.h"

#include "boundedjson.h"

namespace {

using nlohmann::json;

json request_of(const char* target, const char* action) {
    return json{{"target", target}, {"action", action}};
}

json raw_request(const std::string& text) {
    try {
        return parse_bounded_json(text);
    } catch (const json::exception&) {
    } catch (const JsonDepthError&) {
    }
    // Both kinds of parse failure end in this one message, so bad syntax and too deep nesting look
    // the same to the user.
    throw RequestError("Could not parse raw JSON");
}

json request_for(const ToolArguments& arguments) {
    json request;
    switch (arguments.command) {
        case ToolCommand::Status:
            return request_of("tunnel", "status");
        case ToolCommand::Get:
            return request_of("tunnel", "get");
        case ToolCommand::Set:
            request = request_of("tunnel", "set");
            request["values"] = arguments.values;
            return request;
        case ToolCommand::GetInterface:
            request = request_of("tunnel", "get-interface");
            request["index"] = arguments.channelIndex;
            return request;
        case ToolCommand::SetInterface:
            request = request_of("tunnel", "set-interface");
            request["index"] = arguments.channelIndex;
            request["values"] = arguments.values;
            return request;
        case ToolCommand::Shutdown:
            return request_of("system", "shutdown");
        case ToolCommand::Reset:
            return request_of("tunnel", "reset");
        case ToolCommand::SendRaw:
            return raw_request(arguments.rawRequest);
    }
    // Reached only by a value outside the enumerators, since each of them returns from the switch.
    throw RequestError("Unknown command " + std::to_string(static_cast<int>(arguments.command)));
}

}  // namespace

std::string build_request_text(const ToolArguments& arguments) {
    const json request = request_for(arguments);
    try {
        // Raw text is reformatted by this round trip: {"b": 1, "a": 2} leaves as {"a":2,"b":1}.
        return request.dump();
    } catch (const json::type_error& e) {
        // An argument that is not valid UTF-8.
        throw RequestError(std::string("Could not encode request: ") + e.what());
    }
}
