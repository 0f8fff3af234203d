// A serial vehicle-interface device played on the master side of a pseudo terminal: the
// program under test opens the slave path as its serial port. A thread records every request
// the program sends and answers the ones the test has given a reply for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SerialSim {
  public:
    using clock = std::chrono::steady_clock;

    struct Request {
        clock::time_point at;
        std::string frame;  // STX ... ETX, or one text line of the FMS protocol
    };

    SerialSim();
    ~SerialSim();
    SerialSim(const SerialSim&) = delete;
    SerialSim& operator=(const SerialSim&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    // Waits until the program has put the port into raw mode, so that nothing written before
    // is echoed or edited by the terminal's line discipline.
    bool wait_raw(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Writes all bytes, waiting while the program does not read; false when it stays stuck for
    // the timeout or the port is gone.
    bool send(const std::string& bytes,
              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Answers a request with that text (the whole request as received) by the reply.
    void answer(const std::string& request, const std::string& reply);
    std::vector<Request> requests() const;
    // Ends the device: the program's port reports a hang-up.
    void vanish();

    // Frames of the vehicle-interface protocol, encoded independently of the program.
    static std::string frame(const std::vector<uint8_t>& bytes_without_check);
    static std::string bad_check_frame(const std::vector<uint8_t>& bytes_without_check);

  private:
    void serve();
    void take(const std::string& bytes);

    int master_ = -1;
    std::string slave_path_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string pending_;
    std::vector<Request> requests_;
    std::map<std::string, std::string> answers_;
    std::thread thread_;
};
