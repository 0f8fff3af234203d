// A headless Chromium driven through chromedriver's WebDriver protocol: JSON over HTTP on a
// loopback port, one connection per command. Enough for a test to load a page, run script in it
// and read back what the script found.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "control_connection.h"

constexpr const char* kChromiumPath = "/usr/bin/chromium";
constexpr const char* kChromeDriverPath = "/usr/bin/chromedriver";

// Owns one chromedriver process and one browser session in it. The constructor returns with both
// ready or throws; the destructor ends the session first, because that command still needs the
// running driver. Copying is deleted, since two owners would end the same session and process
// twice.
class WebDriverSession {
  public:
    // Generous: a loaded machine may take long to start a browser or run a command.
    static constexpr int kCommandPatienceMs = 120000;
    // Checked between two status probes, so a probe that is itself slow can overrun it.
    static constexpr auto kDriverStartLimit = std::chrono::seconds(60);

    WebDriverSession() {
        port_ = free_port();
        // Made before the fork: the child of a threaded process only calls exec.
        const std::string portOption = "--port=" + std::to_string(port_);
        driver_ = fork();
        if (driver_ == 0) {
            // Not on the test's output: a browser left behind would hold it open.
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            execl(kChromeDriverPath, kChromeDriverPath, portOption.c_str(), "--log-level=SEVERE",
                  static_cast<char*>(nullptr));
            // Reached when exec failed. _exit skips the exit handlers and the flush of stdio
            // buffers that the child has copied from the test process; the parent notices the
            // failure as a driver that never becomes ready.
            _exit(127);
        }
        // No destructor runs for an object whose constructor throws, so the driver has to be
        // stopped here or it would outlive the test.
        try {
            startSession();
        } catch (...) {
            stopDriver();
            throw;
        }
    }
    ~WebDriverSession() {
        if (!session_.empty()) {
            // An exception leaving a destructor would terminate the test program, so a failed
            // delete is dropped and the driver is stopped regardless.
            try {
                command("DELETE", "/session/" + session_, nullptr);
            } catch (const std::exception&) {
            }
        }
        stopDriver();
    }
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    void startSession() {
        const auto deadline = std::chrono::steady_clock::now() + kDriverStartLimit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("chromedriver did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Chromium will not start as root with its sandbox on, and /dev/shm is often too small in
        // containers; two of the switches deal with that.
        const nlohmann::json options = {
            {"binary", kChromiumPath},
            {"args",
             {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--no-first-run", "--disable-extensions"}}};
        const auto created =
            command("POST", "/session",
                    {{"capabilities", {{"alwaysMatch", {{"goog:chromeOptions", options}}}}}});
        // at() throws when the answer lacks the id, which the constructor turns into a stopped
        // driver.
        session_ = created.at("value").at("sessionId").get<std::string>();
    }

    void navigate(const std::string& url) {
        command("POST", "/session/" + session_ + "/url", {{"url", url}});
    }
    // The value the script returns.
    nlohmann::json execute(const std::string& script) {
        // WebDriver runs the text as a function body, so a script must say "return" to yield a
        // value; without it the result is null. The protocol wants "args" as an array even when
        // there are none.
        return command("POST", "/session/" + session_ + "/execute/sync",
                       {{"script", script}, {"args", nlohmann::json::array()}})
            .at("value");
    }
    // Polls the script until it returns true or the limit passes.
    bool eventually(const std::string& script,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Only the JSON boolean true ends the wait; 1, "true" or null keep it polling. The script
        // runs at least once, and an error it raises leaves as an exception instead of counting as
        // false.
        while (execute(script) != true) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

  private:
    void stopDriver() {
        kill(driver_, SIGTERM);
        // Reaps the child so that no zombie stays; this blocks until the driver has exited.
        waitpid(driver_, nullptr, 0);
    }

    // The zeroed port lets bind choose a free one, which getsockname reads back. The socket is
    // closed so that chromedriver can bind that number itself.
    static uint16_t free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        return ntohs(address.sin_port);
    }

    bool ready() {
        // Until the driver listens, connecting fails and command throws; that means "not yet"
        // here, so startSession can go on polling.
        try {
            return command("GET", "/status", nullptr).at("value").value("ready", false);
        } catch (const std::exception&) {
            return false;
        }
    }

    // One command; throws when the driver cannot be reached or answers an error.
    nlohmann::json command(const std::string& method, const std::string& path,
                           const nlohmann::json& body) {
        const int fd = ControlConnection::connect_to(port_);
        if (fd < 0)
            throw std::runtime_error("no connection to chromedriver");
        // A null body, as GET and DELETE pass, is sent as no body with length 0 rather than as the
        // text "null".
        const std::string text = body.is_null() ? "" : body.dump();
        const std::string request = method + " " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(text.size()) + "\r\n\r\n" + text;
        ControlConnection connection(fd);
        if (!connection.send(request))
            throw std::runtime_error("chromedriver took no command");
        // The driver may keep the connection open: the body ends by its length.
        std::string reply;
        size_t headEnd = std::string::npos, total = 0;
        char buffer[65536];
        // total stays 0 until the blank line after the head has arrived, so the first condition
        // keeps the loop going. With a head of 100 bytes and a length of 20, total becomes 100 + 4
        // + 20 = 124.
        while (headEnd == std::string::npos || reply.size() < total) {
            pollfd p{fd, POLLIN, 0};
            // The patience starts anew for each piece received; it does not limit the whole
            // answer.
            if (poll(&p, 1, kCommandPatienceMs) <= 0)
                throw std::runtime_error("chromedriver did not answer " + path);
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("chromedriver closed during " + path);
            reply.append(buffer, static_cast<size_t>(n));
            if (headEnd == std::string::npos &&
                (headEnd = reply.find("\r\n\r\n")) != std::string::npos)
                total = headEnd + 4 + content_length(reply.substr(0, headEnd));
        }
        // Cuts out exactly the announced body, so bytes received beyond it do not reach the
        // parser. Parsing comes before the status check because the error text quotes the answer.
        const auto answer = nlohmann::json::parse(reply.substr(headEnd + 4, total - headEnd - 4));
        if (reply.compare(0, 12, "HTTP/1.1 200") != 0)
            throw std::runtime_error("chromedriver refused " + path + ": " + answer.dump());
        return answer;
    }

    // Takes the head by value to lowercase its own copy, as header names may come in any case.
    static size_t content_length(std::string head) {
        for (char& c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = head.find("content-length:");
        if (at == std::string::npos)
            throw std::runtime_error("chromedriver's answer has no length");
        // 15 is the length of "content-length:"; stoul skips the blank after it and stops at the
        // line's end.
        return std::stoul(head.substr(at + 15));
    }

    uint16_t port_ = 0;
    pid_t driver_ = -1;
    // Empty until startSession succeeds; the destructor sends its delete only when it is set.
    std::string session_;
};
