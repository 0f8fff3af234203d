/*
 * Parses through the library's callback, which learns the depth while parsing is under way, so the
 * exception abandons a text that is too deep before its value is complete.
 */
#include "boundedjson.h"

JsonDepthError::JsonDepthError()
    : std::runtime_error("JSON text nested deeper than " + std::to_string(kMaxJsonDepth) +
                         " levels") {}

nlohmann::json parse_bounded_json(const std::string& text) {
    return nlohmann::json::parse(text,
                                 [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                     if (depth > kMaxJsonDepth)
                                         throw JsonDepthError();
                                     return true;
                                 });
}
