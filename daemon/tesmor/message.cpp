/*
 * Parses message text into key and value pairs when the text is set and answers lookups from the
 * result.
 */
#include "tesmor/message.h"

#include <vector>

#include "framework/kmr_tools.h"

void message::set_text(const std::string& text) {
    text_ = text;
    parse();
    gettimeofday(&stamp_, nullptr);
}

std::string pair_message::lookup(const std::string& key) const {
    const auto it = pairs_.find(key);
    return it == pairs_.end() ? std::string() : it->second;
}

void pair_message::parse() {
    // Without this, a message reused for a second text would keep the first one's pairs, since
    // emplace() never overwrites.
    pairs_.clear();
    std::vector<std::string> items;
    kmr_tools::tokenize(text_, items, ",");
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        kmr_tools::tokenize(item, parts, "=");
        if (parts.size() < 2)
            continue;
        pairs_.emplace(parts[0], parts[1]);
    }
}
