// Turns the reply line of the bonding client into the utility's output: indented JSON with
// "--json", else an error line, the status table, a parameter list or the "result" text.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "toolarguments.h"

// False when the reply is an error reply or could not be read; then what was written so far stays
// and "Error parsing response: " with the reason follows on a line of its own.
bool print_reply(const std::string& replyLine, const ToolArguments& arguments, std::ostream& out);

// One line per leaf settings record of a values tree; nested "object" and "array" records are
// listed under their dotted or indexed names.
void printProperties(std::ostream& out, const std::string& prefix, const nlohmann::json& values,
                     bool showDescriptions);
