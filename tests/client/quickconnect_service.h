// The scripted quick-connect service (tests/peers/quickconnectpeer) as a subprocess serving a
// directory of the test's own: its certificate, its reply scripts and the requests it recorded.
#pragma once

#include <openssl/pem.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/utilities.h"
#include "temp_directory.h"
#include "test_pki.h"
#include "wait_until.h"

inline std::string pem_of(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

inline std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

class QuickConnectService {
  public:
    // Plain HTTP without an identity.
    explicit QuickConnectService(const TestIdentity* identity) {
        if (identity != nullptr) {
            write_file(dir_.file("cert.pem"), pem_of(identity->certificate.get()));
            write_file(dir_.file("key.pem"), pem_of(identity->key.get()));
        }
        pid_ = fork();
        if (pid_ == 0) {
            // A test binary that dies must not leave the service holding the test's output.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(QUICKCONNECTPEER_PATH, QUICKCONNECTPEER_PATH, dir_.path().c_str(), nullptr);
            _exit(127);
        }
        wait_until([&] { return file_exists(dir_.file("port")); });
        port_ = std::stoi("0" + read_file(dir_.file("port")));
    }
    ~QuickConnectService() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    QuickConnectService(const QuickConnectService&) = delete;
    QuickConnectService& operator=(const QuickConnectService&) = delete;

    int port() const { return port_; }
    // The script for every connection without one of its own, or for connection `n` (from 1).
    void setReply(const nlohmann::json& script, int n = 0) {
        write_file(n == 0 ? dir_.file("reply") : dir_.file("reply." + std::to_string(n)),
                   script.dump());
    }
    // One record per connection served so far.
    std::vector<nlohmann::json> requests() const {
        std::istringstream in(read_file(dir_.file("requests")));
        std::vector<nlohmann::json> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(nlohmann::json::parse(line));
        return all;
    }

  private:
    TempDirectory dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};
