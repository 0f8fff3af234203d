// Copies every raw frame or record to a TCP or UDP receiver. The socket never blocks the
// gateway: TCP data waits in a bounded queue while the peer is slow, and a lost peer is
// reconnected after a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "faultepisode.h"
#include "observer.h"
#include "socket.h"

#ifndef VEXGATE_COPIER_ADDRESS
#define VEXGATE_COPIER_ADDRESS "127.0.0.1"
#endif

namespace vxg {

class copier : public observer, public socket {
  public:
    static constexpr const char* kDefaultRemoteAddress = VEXGATE_COPIER_ADDRESS;
    static constexpr int32_t kDefaultRemotePort = 13179;
    // Bytes a TCP receiver may fall behind before new frames are dropped.
    static constexpr size_t kMaxQueuedBytes = 64 * 1024;
    static constexpr int kReconnectDelaySeconds = 2;
    static constexpr int kTickSeconds = 1;

    copier();
    ~copier() override;

    // The address is always taken, the port only when above 0. Throws std::runtime_error for an
    // address that is not numeric IPv4.
    void set_remote(const std::string& address, int32_t port);
    void set_local(const std::string& address, int32_t port);
    // "tcp" or "udp"; any other text changes nothing.
    void set_protocol(const std::string& protocol);

    void update(message* msg) override;
    // Throws std::runtime_error when the socket cannot be set up.
    void open() override;
    void close() override;
    void on_data() override { input.clear(); }
    void tick(void*);
    // Waits up to the timeout for queued TCP data to leave, for a program about to end.
    void drain(std::chrono::milliseconds timeout);

    bool stream() const { return type_ == kStream; }
    const std::string& remote() const { return remote_text_; }

  protected:
    void on_lost() override;

  private:
    enum socket_type { kStream, kDatagram };

    void try_open();
    // True once a TCP connect has finished; a failed connect closes the socket.
    bool connected();
    void flush();
    void send_datagram(const std::string& text);
    void drop(const char* why);

    std::string remote_address_ = kDefaultRemoteAddress;
    int32_t remote_port_ = kDefaultRemotePort;
    std::string remote_text_;
    std::string local_address_;
    int32_t local_port_ = 0;
    socket_type type_ = kDatagram;
    bool connecting_ = false;
    std::string queue_;
    std::chrono::steady_clock::time_point next_attempt_{};
    int timer_ = -1;
    fault_episode open_failed_;
    fault_episode dropping_;
};

}  // namespace vxg
