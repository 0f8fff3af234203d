// JSON parsing with a bound on nesting: printing and serialising recurse once per level, so a
// deeply nested text from a peer or the command line must not reach them.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

constexpr int kMaxJsonDepth = 128;

class JsonDepthError : public std::runtime_error {
  public:
    JsonDepthError();
};

// One JSON text, white space around it allowed. Throws the library's parse_error, or
// JsonDepthError beyond kMaxJsonDepth levels.
nlohmann::json parse_bounded_json(const std::string& text);
