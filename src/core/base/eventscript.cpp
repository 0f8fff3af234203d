#include "base/eventscript.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/log.h"

std::string scriptDirectory;

namespace {

// Only regular files (after following links) that the process may execute are scripts: a
// directory or a link to one is never handed to the shell.
bool is_script(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void run_script(const std::string& path, const std::string& arguments) {
    execute_command(quote_shell_argument(path) + " " + arguments);
}

}  // namespace

void set_script_directory(const std::string& path) {
    scriptDirectory = path;
    if (scriptDirectory.empty() || scriptDirectory.back() != '/')
        scriptDirectory += '/';
}

std::string quote_shell_argument(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

bool run_event_script(const std::string& event, const std::string& arguments) {
    const std::string base = scriptDirectory + event;
    bool ran = false;
    if (is_script(base + ".sh")) {
        run_script(base + ".sh", arguments);
        ran = true;
    }
    if (run_script_directory(base + ".d/", arguments))
        ran = true;
    if (!ran)
        LOG(logging::kWarning, "{} event has no scripts", event);
    return true;
}

bool run_script_directory(const std::string& directory, const std::string& arguments) {
    std::vector<std::string> names;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
        if (!dir)
            return false;
        while (const dirent* entry = readdir(dir.get()))
            names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());  // bytewise: char traits compare as unsigned char
    int count = 0;
    for (const std::string& name : names) {
        const std::string path = directory + name;
        if (!is_script(path))
            continue;
        run_script(path, arguments);
        ++count;
    }
    return count > 0;
}

void execute_command(const std::string& command) {
    LOG(logging::kInfo, "Executing {}", command);
    const int result = std::system(command.c_str());
    const int error = errno;
    if (result != 0)
        LOG(logging::kInfo, "Execution return code is {} (errno #{})", result, error);
}
