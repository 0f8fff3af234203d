// Offers simulated GPIO lines as files under /dev/gpio, served through FUSE by a forked child. The
// constructor moves the caller into a mount namespace of its own, mounts the file system and
// forks; after that the two sides exchange text lines over a socket pair, one reply per request.
// In the child a control thread and the FUSE loop share `driver` under its mutex: requests change
// levels and fetch events, while file operations log events and report levels and interrupts.
#define FUSE_USE_VERSION 35
#include "gpiosim.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// The driver's requests, spelled with the kernel's macros.
constexpr unsigned kConfigInput = _IO('G', 0);
constexpr unsigned kReadLevel = _IOR('G', 1, int);
constexpr unsigned kConfigOutput = _IO('G', 2);
constexpr unsigned kWriteLevel = _IOW('G', 3, int);
constexpr unsigned kArmInterrupt = _IOR('G', 4, int);

constexpr char kMountPoint[] = "/dev/gpio";

struct Line {
    int level = 0;
    bool armed = false;
    bool pending = false;
    // Owned by the line; sim_poll() destroys it when a newer handle takes its place.
    fuse_pollhandle* waiting = nullptr;
};

// State of the server process.
struct Driver {
    // Guards lines and events. find() expects it to be held, while fire() takes it itself and so
    // must be called without it.
    std::mutex mutex;
    std::map<std::string, Line> lines;
    std::vector<std::string> events;

    Line* find(const char* path) {
        // FUSE paths start with a slash, which the names in the map do not have.
        const auto it = lines.find(path + 1);
        return it == lines.end() ? nullptr : &it->second;
    }
    void fire(const std::string& name, int level) {
        std::lock_guard lock(mutex);
        const auto it = lines.find(name);
        if (it == lines.end())
            return;
        it->second.level = level;
        // An interrupt is noted only on an armed line, though the level changes either way. The
        // old level is not compared, so firing the same level twice counts as well.
        if (it->second.armed) {
            it->second.pending = true;
            if (it->second.waiting != nullptr)
                fuse_notify_poll(it->second.waiting);
        }
    }
};

Driver driver;

int sim_getattr(const char* path, struct stat* st, fuse_file_info*) {
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    std::lock_guard lock(driver.mutex);
    if (driver.find(path) == nullptr)
        return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
}

int sim_open(const char* path, fuse_file_info* fi) {
    std::lock_guard lock(driver.mutex);
    if (driver.find(path) == nullptr)
        return -ENOENT;
    fi->direct_io = 1;
    fi->nonseekable = 1;
    return 0;
}

// Restricted FUSE ioctls: the kernel copies _IOC_SIZE bytes in (_IOW) or out (_IOR) through data.
int sim_ioctl(const char* path, unsigned int cmd, void*, fuse_file_info*, unsigned int,
              void* data) {
    std::lock_guard lock(driver.mutex);
    Line* line = driver.find(path);
    if (line == nullptr)
        return -ENOENT;
    const std::string name = path + 1;
    if (cmd == kConfigInput) {
        driver.events.push_back(name + " in");
    } else if (cmd == kReadLevel) {
        *static_cast<int*>(data) = line->level;
        // Reading takes the interrupt back. Two fires before one read therefore merge, and only
        // the last level is seen.
        line->pending = false;
        driver.events.push_back(name + " read");
    } else if (cmd == kConfigOutput) {
        driver.events.push_back(name + " out");
    } else if (cmd == kWriteLevel) {
        // Written levels land in the same field that a read returns, but raise no interrupt.
        line->level = *static_cast<const int*>(data);
        driver.events.push_back(name + " write " + std::to_string(line->level));
    } else if (cmd == kArmInterrupt) {
        *static_cast<int*>(data) = 0;
        // Stays set for the life of the server, so one arming serves all later fires.
        line->armed = true;
        driver.events.push_back(name + " arm");
    } else {
        // An unknown request is logged with its number before it is refused, so a test can see it
        // among the events.
        char text[32];
        snprintf(text, sizeof text, " request %#x", cmd);
        driver.events.push_back(name + text);
        return -ENOTTY;
    }
    return 0;
}

int sim_poll(const char* path, fuse_file_info*, fuse_pollhandle* handle, unsigned* revents) {
    std::lock_guard lock(driver.mutex);
    Line* line = driver.find(path);
    if (line == nullptr)
        return -ENOENT;
    // The handle is stored and pending is read under one lock, so a fire from the control thread
    // cannot slip in between and go unnoticed.
    if (handle != nullptr) {
        if (line->waiting != nullptr)
            fuse_pollhandle_destroy(line->waiting);
        line->waiting = handle;
    }
    *revents = line->pending ? POLLIN : 0;
    return 0;
}

bool send_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Reads single bytes so that nothing behind the line feed is swallowed. End of stream or an error
// gives false, even after part of a line.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

// Requests: "ping", "fire NAME LEVEL", "pulse NAME INTERVAL_MS LEVEL...", "events".
void control(int fd) {
    std::string request;
    while (read_line(fd, request)) {
        std::istringstream in(request);
        std::string verb, name;
        in >> verb >> name;
        if (verb == "events") {
            std::lock_guard lock(driver.mutex);
            std::string all;
            // Joined with '|' to fit one reply line, which take_events() splits again. Clearing
            // the list hands each event over once.
            for (const std::string& e : driver.events)
                all += (all.empty() ? "" : "|") + e;
            driver.events.clear();
            send_line(fd, all);
        } else if (verb == "fire") {
            int level = 0;
            in >> level;
            driver.fire(name, level);
            send_line(fd, "ok");
        } else if (verb == "pulse") {
            int interval_ms = 0, level = 0;
            in >> interval_ms;
            // Answers before firing, so the caller goes on while the levels change. "pulse A 20 1
            // 0" sets 1 at once and 0 after 20 ms; the next request waits until the pulse is done.
            send_line(fd, "ok");
            for (bool first = true; in >> level; first = false) {
                if (!first)
                    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
                driver.fire(name, level);
            }
        } else {
            send_line(fd, "ok");
        }
    }
    // Reached when the test closes its end. _exit() ends the FUSE loop too and skips the exit
    // handlers inherited from the test process.
    _exit(0);
}

[[noreturn]] void serve(int fuse_fd, int control_fd, const std::vector<std::string>& lines) {
    // Creates the lines before a second thread exists, so no lock is needed yet.
    for (const std::string& name : lines)
        driver.lines[name];
    static fuse_operations ops{};
    ops.getattr = sim_getattr;
    ops.open = sim_open;
    ops.ioctl = sim_ioctl;
    ops.poll = sim_poll;
    char program[] = "gpiosim";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    // "/dev/fd/N" tells libfuse that N is a /dev/fuse descriptor mounted already.
    const std::string mounted = "/dev/fd/" + std::to_string(fuse_fd);
    if (fs == nullptr || fuse_mount(fs, mounted.c_str()) != 0)
        _exit(1);
    // Needs its own thread because fuse_loop() blocks while it serves the files.
    std::thread(control, control_fd).detach();
    fuse_loop(fs);
    _exit(0);
}

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("GPIO simulator: ") + what + ": " + strerror(errno));
}

}  // namespace

GpioSim::GpioSim(const std::vector<std::string>& lines) {
    // Has to be opened before the tmpfs covers /dev and hides this node.
    const int fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    check(fuse_fd >= 0, "open /dev/fuse");
    check(unshare(CLONE_NEWNS) == 0, "unshare mount namespace");
    // Without this the mounts below could spread to the namespace the process came from.
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    check(mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") == 0, "mount tmpfs on /dev");
    check(mkdir(kMountPoint, 0755) == 0, "mkdir /dev/gpio");
    const std::string options =
        "fd=" + std::to_string(fuse_fd) + ",rootmode=40000,user_id=0,group_id=0";
    check(mount("gpiosim", kMountPoint, "fuse.gpiosim", MS_NOSUID | MS_NODEV, options.c_str()) == 0,
          "mount /dev/gpio");

    int ends[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    const pid_t parent = getpid();
    // Empties the stdio buffers so that the child inherits no unwritten output.
    fflush(nullptr);
    server_ = fork();
    check(server_ >= 0, "fork");
    if (server_ == 0) {
        // Ends with the test process; its descriptors on the files are closed by then.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl() took effect, and then no signal would come.
        if (getppid() != parent)
            _exit(0);
        // If the child kept this end open, it would never see the stream end when the test closes
        // its own.
        close(ends[0]);
        serve(fuse_fd, ends[1], lines);
    }
    // Leaves the FUSE connection to the server alone, so that it ends with the server.
    close(fuse_fd);
    close(ends[1]);
    control_ = ends[0];
    // An answer proves that the server got past its mount step. File requests made before its loop
    // runs wait in the kernel.
    check(ask("ping") == "ok", "server does not answer");
}

GpioSim::~GpioSim() {
    // Closing comes first because it makes the server exit; waiting before that would never
    // return.
    close(control_);
    waitpid(server_, nullptr, 0);
    umount2(kMountPoint, MNT_DETACH);
}

std::string GpioSim::ask(const std::string& request) {
    std::string reply;
    if (!send_line(control_, request) || !read_line(control_, reply))
        throw std::runtime_error("GPIO simulator: no reply to '" + request + "'");
    return reply;
}

// Returns once the new level is in place, since the server answers after setting it.
void GpioSim::fire(const std::string& line, int level) {
    ask("fire " + line + " " + std::to_string(level));
}

void GpioSim::pulse(const std::string& line, const std::vector<int>& levels, int interval_ms) {
    std::string request = "pulse " + line + " " + std::to_string(interval_ms);
    for (int level : levels)
        request += " " + std::to_string(level);
    ask(request);
}

std::vector<std::string> GpioSim::take_events() {
    std::vector<std::string> events;
    std::istringstream all(ask("events"));
    // An empty reply yields no pieces, so no events give an empty vector.
    for (std::string e; std::getline(all, e, '|');)
        events.push_back(e);
    return events;
}
