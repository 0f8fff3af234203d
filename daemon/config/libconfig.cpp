#include "config/libconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "config/tokenize.h"

namespace {

constexpr char kDefaultPath[] = "/etc/fendrel.conf";
constexpr char kVariablesSection[] = "variables";
constexpr char kRunPrefix[] = "run:";
constexpr size_t kRunPrefixLength = sizeof kRunPrefix - 1;
// fgets with this limit keeps at most 253 characters of the command's first line.
constexpr int kCommandBuffer = 255;
constexpr int kCommandLimit = 254;
constexpr size_t kReadChunkBytes = 16 * 1024;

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

libconfig::~libconfig() {
    close_file();
}

void libconfig::close_file() {
    if (file_ >= 0)
        close(file_);
    file_ = -1;
}

void libconfig::open() {
    if (path_.empty())
        return;
    close_file();
    // Non-blocking, so that a FIFO without a writer is refused instead of holding the daemon.
    file_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file_ < 0)
        return;
    // A directory reads like an empty file, a FIFO or a device may never end.
    struct stat st;
    if (fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "Configuration '%s' is not a regular file", path_.c_str());
        close_file();
        return;
    }
    if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        syslog(LOG_ERR, "Configuration '%s' has %lld bytes, over the limit of %zu", path_.c_str(),
               static_cast<long long>(st.st_size), kMaxFileBytes);
        close_file();
        return;
    }
    read_vars();
}

bool libconfig::isopen() const {
    return file_ >= 0;
}

// The whole file from its start, cut at LF like getline; a read failure ends it like the end of
// the file. False when the file has grown beyond kMaxFileBytes since it was opened.
bool libconfig::read_lines(std::vector<std::string>& lines) {
    std::string text;
    char chunk[kReadChunkBytes];
    ssize_t got;
    while ((got = pread(file_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) {
        text.append(chunk, static_cast<size_t>(got));
        if (text.size() > kMaxFileBytes) {
            syslog(LOG_ERR, "Configuration '%s' has grown over the limit of %zu bytes",
                   path_.c_str(), kMaxFileBytes);
            return false;
        }
    }
    if (got < 0)
        syslog(LOG_ERR, "Cannot read configuration '%s': %m", path_.c_str());
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

int libconfig::parse_section(const std::string& section, callback_fn callback, void* user) {
    if (!isopen())
        return 0;
    // The lines are taken first so that a callback may walk this file again.
    std::vector<std::string> lines;
    if (!read_lines(lines))
        return -1;

    bool in_section = false;
    size_t expanded = 0;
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
        expanded += value.size();
        if (expanded > kMaxExpandedBytes) {
            syslog(LOG_ERR,
                   "Configuration '%s': walk of [%s] stopped at key '%s', its values exceed %zu "
                   "bytes after substitution",
                   path_.c_str(), section.c_str(), key.c_str(), kMaxExpandedBytes);
            return -1;
        }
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
    // Half a set of variables would leave groups unexpanded all over the file: refuse it.
    if (parse_section(kVariablesSection, store, this) < 0)
        close_file();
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
