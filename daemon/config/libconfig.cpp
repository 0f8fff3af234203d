#include "config/libconfig.h"

#include <sys/stat.h>
#include <syslog.h>

#include <csignal>
#include <cstdio>
#include <vector>

#include "config/tokenize.h"

namespace {

constexpr char kDefaultPath[] = "/etc/fendrel.conf";
constexpr char kVariablesSection[] = "variables";
constexpr char kRunPrefix[] = "run:";
constexpr size_t kRunPrefixLength = sizeof kRunPrefix - 1;
// fgets with this limit keeps at most 253 characters of the command's first line.
constexpr int kCommandBuffer = 255;
constexpr int kCommandLimit = 254;

// Cuts a key line at "=": the first token is the key, the others joined again form the value.
bool split_key_line(const std::string& line, std::string& key, std::string& value) {
    std::vector<std::string> tokens;
    tokenize(line, tokens, "=");
    if (tokens.empty())
        return false;
    key = tokens[0];
    value.clear();
    for (size_t i = 1; i < tokens.size(); ++i)
        value += (i > 1 ? "=" : "") + tokens[i];
    libconfig::skipwhite(key);
    libconfig::skipwhite(value);
    return true;
}

}  // namespace

libconfig::libconfig(const std::string& path) : path_(path) {
    open();
}

libconfig::libconfig() : libconfig(kDefaultPath) {}

libconfig::~libconfig() = default;

void libconfig::open() {
    if (path_.empty())
        return;
    stream_ = std::make_unique<std::ifstream>(path_);
    // A directory opens like an empty file: the daemon would run on built-in defaults unawares.
    struct stat st;
    if (stream_->is_open() && stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        stream_->close();
    read_vars();
}

bool libconfig::isopen() const {
    return stream_ && stream_->is_open();
}

int libconfig::parse_section(const std::string& section, callback_fn callback, void* user) {
    if (!isopen())
        return 0;
    // The lines are taken first so that a callback may walk this file again without losing our
    // place in the shared stream.
    stream_->clear();
    stream_->seekg(0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(*stream_, line);)
        lines.push_back(std::move(line));

    bool in_section = false;
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            in_section = line.compare(1, line.size() - 2, section) == 0;
            continue;
        }
        std::string key, value;
        if (!in_section || !split_key_line(line, key, value))
            continue;
        if (section == kVariablesSection)
            insert_cmds(value);
        if (!insert_keys(value))
            syslog(LOG_ERR,
                   "Variables in key '%s' of [%s] left unresolved: over %d expansions or %zu "
                   "bytes",
                   key.c_str(), section.c_str(), kMaxExpansions, kMaxValueBytes);
        const int result = callback(section, key, value, user);
        if (result < 0)
            return result;
        if (result > 1)
            printf("Unknown config option: %s\n", key.c_str());
    }
    return 0;
}

std::string libconfig::get_attribute(const std::string& section, const std::string& key, void*) {
    found_value_.clear();
    if (!section.empty() && !key.empty()) {
        wanted_key_ = key;
        auto match = [](const std::string&, const std::string& key, const std::string& value,
                        void* self) {
            auto* config = static_cast<libconfig*>(self);
            if (key == config->wanted_key_)
                config->found_value_ = value;
            return 0;
        };
        parse_section(section, match, this);
    }
    return found_value_;
}

void libconfig::read_vars() {
    auto store = [](const std::string&, const std::string& key, const std::string& value,
                    void* self) {
        if (!value.empty())
            static_cast<libconfig*>(self)->add_key(key, value);
        return 1;
    };
    parse_section(kVariablesSection, store, this);
}

void libconfig::add_key(const std::string& name, const std::string& value) {
    variables_[name] = value;
}

void libconfig::insert_cmds(std::string& value) {
    if (start_.empty() || end_.empty())
        return;
    size_t pos = 0;
    for (;;) {
        const size_t open = value.find(start_, pos);
        if (open == std::string::npos)
            return;
        pos = open + start_.size();
        if (value.compare(pos, kRunPrefixLength, kRunPrefix) != 0)
            continue;
        const size_t close = value.find(end_, pos + kRunPrefixLength);
        if (close == std::string::npos)
            return;
        const std::string name =
            value.substr(pos + kRunPrefixLength, close - pos - kRunPrefixLength);
        const std::string command = variables_[name];
        const std::string output = command.empty() ? "" : call_cmd(command);
        value.replace(open, close + end_.size() - open, output);
        // Go on after the output: what a command prints is never taken for another group.
        pos = open + output.size();
    }
}

bool libconfig::insert_keys(std::string& value) {
    if (start_.empty() || end_.empty())
        return true;
    for (int expansions = 0;; ++expansions) {
        const size_t close = value.find(end_);
        if (close == std::string::npos || close < start_.size())
            return true;
        const size_t open = value.rfind(start_, close - start_.size());
        if (open == std::string::npos)
            return true;
        const size_t name_at = open + start_.size();
        const auto variable = variables_.find(value.substr(name_at, close - name_at));
        if (variable == variables_.end())
            return true;
        const size_t group = close + end_.size() - open;
        if (expansions == kMaxExpansions ||
            value.size() - group + variable->second.size() > kMaxValueBytes)
            return false;
        value.replace(open, group, variable->second);
    }
}

std::string libconfig::call_cmd(const std::string& command) {
    // The daemons ignore SIGPIPE and the child would inherit that: a command that goes on printing
    // after the one line we read would never end, and pclose would wait for it for ever.
    struct sigaction usual {};
    struct sigaction saved {};
    usual.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &usual, &saved);
    FILE* pipe = popen(command.c_str(), "re");
    sigaction(SIGPIPE, &saved, nullptr);
    if (pipe == nullptr)
        return "";
    char line[kCommandBuffer];
    std::string output;
    if (fgets(line, kCommandLimit, pipe) != nullptr)
        output = line;
    pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

void libconfig::skipwhite(std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return;
    text.erase(text.find_last_not_of(' ') + 1);
    text.erase(0, first);
}

void libconfig::setstart(const std::string& marker) {
    start_ = marker;
}

void libconfig::setend(const std::string& marker) {
    end_ = marker;
}

std::string libconfig::getstart() const {
    return start_;
}

std::string libconfig::getend() const {
    return end_;
}
