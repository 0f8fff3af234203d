// The TCP data transport against the plain-TCP data peer (tests/peers/tcpdatapeer), a program
// of its own started for each test; TCPDATAPEER_PATH names it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/utilities.h"
#include "child_wait.h"
#include "tcp_transport_fixture.h"
#include "temp_directory.h"
#include "wait_until.h"

// A test whose loop has not finished by then has failed.
inline constexpr auto kPeerTestTimeout = std::chrono::seconds(20);

// The peer program, killed when the object goes.
class PeerProcess {
  public:
    explicit PeerProcess(std::vector<std::string> words) {
        std::vector<char*> argv = exec_words(words);
        pid_ = fork();
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~PeerProcess() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

  private:
    pid_t pid_;
};

class TcpPeerTest : public TcpTransportTest {
  protected:
    void startPeer(const std::string& mode) {
        peer_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{TCPDATAPEER_PATH, portFile_, record_, mode});
        ASSERT_TRUE(wait_until([&] { return file_exists(portFile_); }));
        tunnel.serverPort = std::to_string(std::stoi(read_file(portFile_)));
    }
    // Connects a fresh transport and runs the loop, flushing every pass, until `done`.
    bool connectAndRunUntil(const std::function<bool()>& done) {
        newTransport().connect("", tunnel);
        const auto deadline = std::chrono::steady_clock::now() + kPeerTestTimeout;
        bool finished = false;
        loop.tick = [&] {
            tunnel.now = uint64_t(monotonic_us());
            if (channel->dataTransport)
                channel->dataTransport->flush();
            finished = done();
            return !finished && std::chrono::steady_clock::now() < deadline;
        };
        loop.run();
        return finished;
    }
    BondingChannelTCPDataTransport& transport() {
        return static_cast<BondingChannelTCPDataTransport&>(*channel->dataTransport);
    }
    std::string record() { return read_file(record_); }

    TempDirectory dir_;
    std::string portFile_ = dir_.file("port");
    std::string record_ = dir_.file("record");
    std::unique_ptr<PeerProcess> peer_;
};
