// A control handler: the target of control requests registered under one name with the main
// thread. Requests come from the local control link and the command file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class AbstractConfigHandler {
  public:
    // The access mask has the layout of the settings tables' access levels.
    explicit AbstractConfigHandler(uint32_t access) : access_(access) {}
    AbstractConfigHandler(const AbstractConfigHandler&) = delete;
    AbstractConfigHandler& operator=(const AbstractConfigHandler&) = delete;
    virtual ~AbstractConfigHandler() = default;

    // The reply text, sent unchanged: by convention a JSON object with "result" "ok" or
    // "error". A bad request is reported by the reply or by throwing.
    virtual std::string handleCommand(const nlohmann::json& request, uint32_t level) = 0;

    uint32_t access() const { return access_; }

  private:
    uint32_t access_;
};

// Target name (exact, case-sensitive) to handler; owns the handlers.
using ConfigHandlerRegistry = std::map<std::string, std::unique_ptr<AbstractConfigHandler>>;
