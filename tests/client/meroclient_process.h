// Runs the meroclient binary as a subprocess, optionally inside a private network and mount
// namespace with a tmpfs on /run, so that port 5113 and /var/run/meroclient.pid are its own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utilities.h"
#include "child_wait.h"
#include "control_connection.h"
#include "temp_directory.h"
#include "wait_until.h"

// A process that holds a fresh network namespace (loopback up) and mount namespace (/run on
// tmpfs); others join it with nsenter.
class PrivateNamespace {
  public:
    explicit PrivateNamespace(const TempDirectory& dir) {
        const std::string ready = dir.file("namespace-ready");
        const std::string script = "mount -t tmpfs tmpfs /run && ip link set lo up && touch '" +
                                   ready + "' && exec sleep 3600";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/unshare", "unshare", "-m", "-n", "/bin/sh", "-c", script.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ready_ = wait_until([&] { return file_exists(ready); });
    }
    ~PrivateNamespace() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    PrivateNamespace(const PrivateNamespace&) = delete;
    PrivateNamespace& operator=(const PrivateNamespace&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // A TCP connection to 127.0.0.1:port inside the namespace, retried until something listens
    // there; -1 when nothing does in time. The namespace is entered by a thread of its own.
    int connectInside(uint16_t port) const {
        int fd = -1;
        runInside(
            [&] { wait_until([&] { return (fd = ControlConnection::connect_to(port)) >= 0; }); });
        return fd;
    }
    // Runs `run` on the calling thread moved into the network namespace and back; what it forks
    // starts there and stays there (the thread lives on, so a child's parent-death signal keeps).
    template <typename Run>
    void runInside(Run run) const {
        const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
        const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (own >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
            run();
            setns(own, CLONE_NEWNET);
        }
        for (const int fd : {own, ns})
            if (fd >= 0)
                close(fd);
    }
    // A path as the namespace's processes see it.
    std::string inside(const std::string& path) const {
        return "/proc/" + std::to_string(pid_) + "/root" + path;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class MeroclientProcess {
  public:
    // Runs in `dir` with its output in files there; inside the namespace when one is given.
    // `executable` elsewhere than the build's, to give it files of its own beside it.
    MeroclientProcess(const TempDirectory& dir, const std::vector<std::string>& arguments,
                      const PrivateNamespace* ns = nullptr, const std::string& name = "client",
                      const std::string& extraAsanOptions = "",
                      const std::string& executable = MEROCLIENT_PATH)
        : stdout_(dir.file(name + ".stdout")), stderr_(dir.file(name + ".stderr")) {
        std::vector<std::string> command;
        if (ns != nullptr)
            command = {"/usr/bin/nsenter",   "-t", std::to_string(ns->pid()), "-m", "-n",
                       "--wd=" + dir.path(), "--"};
        command.push_back(executable);
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = exec_words(command);
        std::vector<std::string> environment = {"ASAN_OPTIONS=" + extraAsanOptions};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.starts_with("ASAN_OPTIONS="))
                environment[0] = text + ":" + extraAsanOptions;
            else
                environment.push_back(text);
        }
        std::vector<char*> envp = exec_words(environment);

        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.path().c_str()) != 0)
                _exit(126);
            redirect(STDOUT_FILENO, stdout_);
            redirect(STDERR_FILENO, stderr_);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~MeroclientProcess() { end_child(pid_, status_); }
    MeroclientProcess(const MeroclientProcess&) = delete;
    MeroclientProcess& operator=(const MeroclientProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const { kill(pid_, number); }
    std::string output() const { return read_file(stdout_); }
    std::string errors() const { return read_file(stderr_); }
    bool logged(const std::string& text) const { return errors().find(text) != std::string::npos; }
    bool waitForLog(const std::string& text) const {
        return wait_until([&] { return logged(text); });
    }

    // The wait status once the process has ended, none when it runs on past the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return wait_for_child(pid_, status_, timeout);
    }
    // The exit code, or -1 when it did not exit normally in time.
    int exitCode() {
        const auto status = wait();
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

  private:
    static void redirect(int target, const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, target);
        close(fd);
    }

    std::string stdout_;
    std::string stderr_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};
