// The one request line a command sends, as compact JSON with members in ascending name order.
#pragma once

#include <stdexcept>
#include <string>

#include "toolarguments.h"

// What to print when the request cannot be built; nothing is sent then.
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The request text without its line feed; throws RequestError.
std::string build_request_text(const ToolArguments& arguments);
