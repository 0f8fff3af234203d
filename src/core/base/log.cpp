/*
 * Builds one text line per message and hands it to standard error, syslog, files and callbacks,
 * each with its own cut-off. All outputs sit in one record behind one mutex, which also serialises
 * the sinks, since they do no locking of their own. The highest cut-off is mirrored in an atomic,
 * so a message nobody wants is turned away without the lock. Whatever changes an output or its
 * cut-off must therefore refresh that mirror before releasing the mutex. An output that throws
 * while being written to is removed, except standard error, which stays.
 */
#include "base/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace logging {
namespace {

constexpr mode_t kLogFileMode = 0644;

// A file output whose descriptor is close-on-exec, which spdlog's own file sink does not promise.
// Like spdlog's sinks it throws spdlog_ex when writing fails.
class FileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    FileSink(const std::string& path, bool truncate) : path_(path) {
        // O_APPEND puts each write at the current end of the file, even when another process
        // appends to it too. Truncation happens only here, at opening.
        const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
        descriptor_ = ::open(path.c_str(), flags, kLogFileMode);
        // A throwing constructor means the destructor never runs, so no invalid descriptor reaches
        // close.
        if (descriptor_ < 0)
            throw spdlog::spdlog_ex("Failed opening file " + path + " for writing", errno);
    }
    ~FileSink() override { ::close(descriptor_); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // write may accept only part of the line, so the loop goes on from the bytes already
        // taken. A signal interruption is retried; a result of 0 counts as failure, which keeps
        // the loop from spinning.
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(descriptor_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw spdlog::spdlog_ex("Failed writing to file " + path_, errno);
            done += static_cast<size_t>(n);
        }
    }
    // Each line has already gone to the kernel through write, so no buffer is left to empty.
    void flush_() override {}

  private:
    std::string path_;
    int descriptor_;
};

struct SinkOutput {
    std::shared_ptr<spdlog::sinks::sink> sink;
    int verbosity;
};

struct CallbackOutput {
    Callback callback;
    int verbosity;
};

// The mutex guards every field except max_verbosity, which enabled() reads without it.
struct Outputs {
    std::mutex mutex;
    SinkOutput stderr_output;
    // Null while there is no syslog output.
    std::unique_ptr<SinkOutput> syslog_output;
    std::map<std::string, SinkOutput> files;
    std::map<std::string, CallbackOutput> callbacks;
    std::atomic<int> max_verbosity{kInfo};

    Outputs() {
        auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_st>(
            use_colour() ? spdlog::color_mode::always : spdlog::color_mode::never);
        // The line arrives complete, so the pattern adds only the markers between which the colour
        // applies.
        sink->set_pattern("%^%v%$");
        stderr_output = {sink, kInfo};
    }

    static bool use_colour() {
        const char* term = getenv("TERM");
        if (term == nullptr || !isatty(STDERR_FILENO))
            return false;
        return strcmp(term, "dumb") != 0 && term[0] != '\0';
    }

    // Caller holds the mutex.
    void update_max_verbosity() {
        // Recomputed from scratch, because a removal can lower the maximum: with standard error at
        // 0 and one file at 5 it is 5, and it falls back to 0 once the file goes.
        int v = stderr_output.verbosity;
        if (syslog_output)
            v = std::max(v, syslog_output->verbosity);
        for (const auto& [path, out] : files)
            v = std::max(v, out.verbosity);
        for (const auto& [name, out] : callbacks)
            v = std::max(v, out.verbosity);
        max_verbosity = v;
    }
};

// Built on first use, so logging already works during static initialisation, and the language
// makes concurrent first calls construct it once.
Outputs& outputs() {
    // Never destroyed: threads may still log while static destructors run.
    static Outputs* instance = new Outputs;
    return *instance;
}

thread_local std::string t_thread_name;

// The level picks only the colour or syslog priority; whether a message is delivered is decided by
// comparing verbosities. Details 1 to 9 all become debug.
spdlog::level::level_enum level_of(int verbosity) {
    if (verbosity <= kError)
        return spdlog::level::err;
    if (verbosity == kWarning)
        return spdlog::level::warn;
    if (verbosity == kInfo)
        return spdlog::level::info;
    return spdlog::level::debug;
}

std::string verbosity_text(int verbosity) {
    switch (verbosity) {
        case kError:
            return "ERR";
        case kWarning:
            return "WARN";
        case kInfo:
            return "INFO";
        default:
            return std::to_string(verbosity);
    }
}

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string make_preamble(int verbosity, const char* file, int line) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // The remainder gives the milliseconds within the second: 1234567 ms since the epoch leaves
    // 567.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()) % 1000;
    const time_t secs = system_clock::to_time_t(now);
    struct tm tm_now {};
    localtime_r(&secs, &tm_now);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
    const std::string& name = t_thread_name.empty() ? std::string("thread") : t_thread_name;
    // Width and precision together pad and cut the thread name to 16 characters and the file name
    // to 24, so the columns stay aligned.
    return fmt::format("{}.{:03d} [{:<16.16}] {:>24.24}:{:<5} {:>4}| ", stamp, ms.count(), name,
                       base_name(file), line, verbosity_text(verbosity));
}

void emit(const SinkOutput& out, spdlog::level::level_enum level, const std::string& line) {
    // log_msg only refers to the text, so the line must outlive the call; the sink is done with it
    // before this returns.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", level, line);
    out.sink->log(msg);
    out.sink->flush();
}

// Caller holds the mutex. Straight to standard error, whatever its cut-off: the output that failed
// is dropped, and this is the one place its loss is told.
void report_dropped(Outputs& o, const std::string& output, const char* reason) {
    try {
        emit(o.stderr_output, spdlog::level::err,
             fmt::format("Log output {} failed and is dropped: {}", output, reason));
    } catch (const std::exception&) {
        // Standard error itself failed: nowhere is left to tell.
    }
}

// Caller holds the mutex. False when the delivery threw: the caller drops that output.
template <typename Deliver>
bool delivered(Outputs& o, const std::string& output, Deliver deliver) {
    try {
        deliver();
        return true;
    } catch (const std::exception& e) {
        report_dropped(o, output, e.what());
        return false;
    }
}

}  // namespace

bool enabled(int verbosity) {
    // A relaxed read may briefly see an older maximum. That costs at most a message around the
    // moment of change, since write() compares each output's own cut-off again under the lock.
    return verbosity <= outputs().max_verbosity.load(std::memory_order_relaxed);
}

void write(int verbosity, const char* file, int line, std::string text) {
    // The preamble is made before the lock is taken, so formatting in one thread does not hold up
    // the others.
    Message message{verbosity, make_preamble(verbosity, file, line), "", std::move(text)};
    const std::string full = message.preamble + message.prefix + message.message;
    const auto level = level_of(verbosity);
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    // Logging never throws: an output that fails (a full disk, a broken callback) is dropped.
    if (verbosity <= o.stderr_output.verbosity)
        delivered(o, "standard error", [&] { emit(o.stderr_output, level, full); });
    bool dropped = false;
    // The cut-off is tested first, so an output that does not want the message is neither called
    // nor dropped. Syslog gets the bare message without the preamble.
    if (o.syslog_output && verbosity <= o.syslog_output->verbosity &&
        !delivered(o, "syslog", [&] { emit(*o.syslog_output, level, message.message); })) {
        o.syslog_output.reset();
        dropped = true;
    }
    // Members by name, not structured bindings: C++20 lets a lambda capture a binding, but not
    // every compiler this code is built with does.
    dropped |= std::erase_if(o.files, [&](const auto& file) {
                   const auto& out = file.second;
                   return verbosity <= out.verbosity &&
                          !delivered(o, file.first, [&] { emit(out, level, full); });
               }) > 0;
    // Callbacks get the message in its separate parts rather than as the joined line.
    dropped |= std::erase_if(o.callbacks, [&](const auto& callback) {
                   const auto& out = callback.second;
                   return verbosity <= out.verbosity &&
                          !delivered(o, callback.first, [&] { out.callback(message); });
               }) > 0;
    if (dropped)
        o.update_max_verbosity();
}

void set_stderr_verbosity(int verbosity) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    o.stderr_output.verbosity = verbosity;
    o.update_max_verbosity();
}

void add_syslog(const std::string& ident, int verbosity) {
    // The last argument turns off spdlog's own formatting, so only the message text is passed on.
    auto sink = std::make_shared<spdlog::sinks::syslog_sink_st>(ident, LOG_PID, LOG_USER, false);
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    o.syslog_output = std::make_unique<SinkOutput>(SinkOutput{sink, verbosity});
    o.update_max_verbosity();
}

void remove_syslog() {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    o.syslog_output.reset();
    o.update_max_verbosity();
}

bool add_file(const std::string& path, bool truncate, int verbosity) {
    // The file sink would create missing directories; a log path names a file, not a tree.
    const size_t slash = path.rfind('/');
    // The slash is kept so that "/a.log" gives "/" and not an empty name; "a.log" gives ".".
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat st {};
    // The failures here are logged before the mutex is taken. write() locks the same non-recursive
    // mutex, so logging under it would deadlock.
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG(kError, "Could not open log file {}: no directory {}", path, directory);
        return false;
    }
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
        sink = std::make_shared<FileSink>(path, truncate);
    } catch (const spdlog::spdlog_ex& e) {
        LOG(kError, "Could not open log file {}: {}", path, e.what());
        return false;
    }
    // The text already carries its preamble; spdlog's default pattern would put a second time
    // stamp before it.
    sink->set_pattern("%v");
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    // Adding a path again replaces its entry, and the old sink closes its descriptor. Keys are
    // compared as text, so two spellings of one path are two outputs.
    o.files.insert_or_assign(path, SinkOutput{sink, verbosity});
    o.update_max_verbosity();
    return true;
}

bool remove_file(const std::string& path) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    // Erasing the entry releases the sink, which closes the file; under the mutex no line can be
    // half written.
    const bool removed = o.files.erase(path) > 0;
    o.update_max_verbosity();
    return removed;
}

void add_callback(const std::string& name, int verbosity, Callback callback) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    o.callbacks.insert_or_assign(name, CallbackOutput{std::move(callback), verbosity});
    o.update_max_verbosity();
}

// Callbacks run under the same mutex, so once this returns the removed one is no longer running.
// False also when it was dropped earlier for throwing.
bool remove_callback(const std::string& name) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    const bool removed = o.callbacks.erase(name) > 0;
    o.update_max_verbosity();
    return removed;
}

// Touches only the calling thread's copy, so it needs no lock. An empty name is shown as "thread".
void set_thread_name(const std::string& name) {
    t_thread_name = name;
}

const std::string& thread_name() {
    return t_thread_name;
}

}  // namespace logging
