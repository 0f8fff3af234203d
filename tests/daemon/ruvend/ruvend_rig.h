// A board for the battery daemon: the GPIO simulator, a syslog capture at /dev/log (both in a
// private mount namespace of the test process), a root directory with the sysfs, device, hook
// and configuration files the daemon uses, and the real ruvend program started as a child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gpiosim.h"

namespace ruvend_rig {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= until)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void put(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline std::string joined(const Lines& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += "[" + l + "]";
    return all;
}

// A datagram socket bound where syslog() sends, read by a thread of its own so that a daemon
// that logs a lot never blocks on a full socket.
class SyslogCapture {
  public:
    explicit SyslogCapture(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        unlink(path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path + ": " + strerror(errno));
        chmod(path.c_str(), 0666);
        reader_ = std::thread([this] { read_all(); });
    }
    ~SyslogCapture() {
        stop_ = true;
        reader_.join();
        close(fd_);
        unlink(path_.c_str());
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // The messages so far, without priority, time, ident and the trailing line end. Everything
    // sent before the call is included.
    Lines lines() {
        std::lock_guard lock(mutex_);
        drain();
        return lines_;
    }
    bool has(const std::string& text) {
        for (const std::string& l : lines())
            if (l == text)
                return true;
        return false;
    }
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        return wait_until([&] { return has(text); }, timeout_ms);
    }
    // Forgets everything sent before the call.
    void clear() {
        std::lock_guard lock(mutex_);
        drain();
        lines_.clear();
    }

  private:
    void read_all() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            std::lock_guard lock(mutex_);
            drain();
        }
    }
    void drain() {
        char buf[2048];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            std::string message(buf, static_cast<size_t>(n));
            const size_t text = message.find("]: ");
            message = text == std::string::npos ? message : message.substr(text + 3);
            while (!message.empty() && message.back() == '\n')
                message.pop_back();
            lines_.push_back(message);
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Lines lines_;
    std::thread reader_;
};

struct AdminReply {
    bool connected = false;
    std::string text;
};

// One command on the admin socket; the reply is what comes until the daemon closes.
inline AdminReply admin_ask(const std::string& path, const std::string& line,
                            int timeout_ms = 5000) {
    AdminReply reply;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return reply;
    }
    reply.connected = true;
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[1024];
        ssize_t n;
        while (poll(&p, 1, timeout_ms) == 1 && (n = read(fd, buf, sizeof buf)) > 0)
            reply.text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// The daemon's file writes in order, one entry per file name for writes that follow each other.
class FileWrites {
  public:
    FileWrites() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FileWrites() { close(fd_); }
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    void watch(const std::string& dir) { inotify_add_watch(fd_, dir.c_str(), IN_MODIFY); }
    Lines take() {
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string name = event->len > 0 ? event->name : "";
                if (seen_.empty() || seen_.back() != name)
                    seen_.push_back(name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        Lines taken;
        taken.swap(seen_);
        return taken;
    }
    // Waits until count writes are there (more may follow) and takes them.
    Lines take(size_t count, int timeout_ms = 5000) {
        Lines all;
        wait_until(
            [&] {
                for (std::string& name : take())
                    if (all.empty() || all.back() != name)
                        all.push_back(name);
                return all.size() >= count;
            },
            timeout_ms);
        return all;
    }

  private:
    int fd_;
    Lines seen_;
};

class Rig {
  public:
    static constexpr char kPots[] = "/sys/bus/iio/devices/iio:device0";
    static constexpr char kCharger[] = "/sys/class/power_supply/bq24155-0";
    static constexpr char kCpufreq[] = "/sys/devices/system/cpu/cpufreq/policy0";
    static constexpr char kHooks[] = "/etc/scripts.d";
    // Hooks log "start EVENT" and "end EVENT" with a pause between them of the seconds in
    // ROOT/hook-delay (0 when the file is empty).
    static constexpr char kHookScript[] =
        "#!/bin/sh\n"
        "echo \"start $*\" >> ROOT/hooks.log\n"
        "sleep \"$(cat ROOT/hook-delay)\"\n"
        "echo \"end $*\" >> ROOT/hooks.log\n";

    explicit Rig(const Lines& lines = {"bbu_en_cpu", "nopower", "led_power_r"})
        : sim_(lines), log_("/dev/log") {
        char pattern[] = "/tmp/rv-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        chmod(root_.c_str(), 0755);
        namespace fs = std::filesystem;
        for (const char* dir : {kPots, kCharger, kCpufreq, kHooks, "/dev", "/etc", "/var/run"})
            fs::create_directories(root_ + dir);
        for (const char* f : {"out_resistance0_raw", "out_resistance1_raw"})
            put(path(kPots) + "/" + f, "");
        for (const char* f : {"mode", "battery_regulation_voltage", "charge_current",
                              "charge_termination_enable", "high_impedance_enable",
                              "stat_pin_enable", "termination_current", "weak_battery_voltage"})
            put(path(kCharger) + "/" + f, "");
        put(path(kCharger) + "/registers", "0x00 = 0x10\n0x01 = 0x00\n");
        put(path(kCpufreq) + "/scaling_governor", "");
        put(path("/dev/ttyS_PIC"), "");
        put(path("/hook-delay"), "0");
        std::string script = kHookScript;
        for (size_t at; (at = script.find("ROOT")) != std::string::npos;)
            script.replace(at, 4, root_);
        put(path(kHooks) + "/ruvend.sh", script);
        chmod((path(kHooks) + "/ruvend.sh").c_str(), 0755);
        config("bbu_start = yes\n");
        for (const char* dir : {kPots, kCharger, kCpufreq, "/dev"})
            writes_.watch(path(dir));
        sim_.take_events();
    }
    ~Rig() {
        for (const auto& [pid, status] : children_)
            if (status < 0)
                kill(pid, SIGKILL);
        for (const auto& [pid, status] : children_)
            if (status < 0)
                waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(root_);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    std::string path(const std::string& inside) const { return root_ + inside; }
    std::string socket_path() const { return path("/var/run/ruvend.sock"); }
    std::string pid_path() const { return path("/var/run/ruvend.pid"); }
    std::string pot(int channel) const {
        return slurp(path(kPots) + "/out_resistance" + std::to_string(channel) + "_raw");
    }
    std::string charger(const std::string& name) const {
        return slurp(path(kCharger) + "/" + name);
    }
    std::string governor() const { return slurp(path(kCpufreq) + "/scaling_governor"); }
    std::string poe_lines() const { return slurp(path("/dev/ttyS_PIC")); }
    std::string hooks() const { return slurp(path("/hooks.log")); }

    void config(const std::string& power, const std::string& switches = "") {
        put(path("/etc/fendrel.conf"), "[power]\n" + power + "[switch]\n" + switches);
    }

    // ruvend -f -r ROOT plus extra options (without -f when background); its standard output
    // and error go to files.
    pid_t start(const Lines& extra = {}, bool background = false) {
        Lines args = {RUVEND_PATH, "-r", root_};
        if (!background)
            args.push_back("-f");
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string out = path("/ruvend.out." + std::to_string(children_.size()));
        const std::string err = path("/ruvend.err." + std::to_string(children_.size()));
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(120);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            // A small quarantine, so that the resident size shows what the daemon keeps.
            const char* asan = getenv("ASAN_OPTIONS");
            const std::string options =
                std::string(asan ? asan : "") + (asan ? ":" : "") + "quarantine_size_mb=4";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(121);
        }
        outputs_[pid] = {out, err};
        children_[pid] = -1;
        return pid;
    }
    std::string out(pid_t pid) { return slurp(outputs_[pid].first); }
    std::string err(pid_t pid) { return slurp(outputs_[pid].second); }

    // The exit status, or -1 when the program did not end in time (it is then killed).
    int wait_exit(pid_t pid, int timeout_ms = 10000) {
        int status = 0;
        const bool ended =
            wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            children_[pid] = 0;
            return -1;
        }
        children_[pid] = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int stop(pid_t pid) {
        kill(pid, SIGTERM);
        return wait_exit(pid);
    }
    // A daemon that went to the background is a child again when the test is its subreaper.
    void adopt(pid_t pid) { children_[pid] = -1; }
    // Started and in its event loop: the admin socket answers.
    bool ready() {
        return wait_until([&] { return !admin("get_state").text.empty(); });
    }
    AdminReply admin(const std::string& line) { return admin_ask(socket_path(), line); }

    GpioSim& sim() { return sim_; }
    SyslogCapture& log() { return log_; }
    FileWrites& writes() { return writes_; }

  private:
    // The simulator leaves its tmpfs on /dev (in the test's own mount namespace); it goes last,
    // so that the next rig of the same process finds /dev/fuse again.
    struct DevTmpfs {
        ~DevTmpfs() { umount2("/dev", MNT_DETACH); }
    } dev_tmpfs_;
    GpioSim sim_;
    SyslogCapture log_;
    std::string root_;
    FileWrites writes_;
    std::map<pid_t, int> children_;  // -1 while running
    std::map<pid_t, std::pair<std::string, std::string>> outputs_;
};

}  // namespace ruvend_rig
