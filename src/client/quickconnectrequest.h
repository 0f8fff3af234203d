// One HTTP POST to the quick-connect service per exchange, over TLS with the host name checked
// for an "https://" URL and plain TCP otherwise; the JSON body of a "200" response goes to the
// owner, every other end of a started exchange is reported as one failure. The socket is reused
// for the next exchange.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "quickconnectresponse.h"
#include "quickconnecturl.h"
#include "sockets/epollsslsocket.h"

class QuickConnectRequest : public EpollSSLSocket {
  public:
    class Owner {
      public:
        // The parsed body of a "200" response; an exception thrown here is logged.
        virtual void onReply(const nlohmann::json& reply) = 0;
        virtual void onRequestFailed() = 0;
        virtual ~Owner() = default;
    };

    // The context must verify peers for the host name check to apply.
    QuickConnectRequest(EPollThread* thread, SSL_CTX* context, Owner* owner);

    // False while an exchange runs, for a URL that cannot be requested, for a request that does
    // not fit the write buffer, and while a connect of an exchange given up on still runs. Every
    // exchange started ends with one reply or one failure report, unless the owner gives it up.
    bool start(const std::string& url, const nlohmann::json& body);
    bool busy() const { return busy_; }
    // The owner gave up on the exchange (after closing the socket); a connect still running is
    // closed as soon as it succeeds.
    void clearBusy() { busy_ = false; }
    // No further reports, for an owner that goes away.
    void forgetOwner() { owner_ = nullptr; }

    void onConnected() override;
    void onConnectFailed() override;
    void onData(const char* data, int length) override;
    void onClosed() override;

  private:
    void handleResponse();
    void reportFailure();

    Owner* owner_;
    QuickConnectUrl url_;
    std::string requestText_;
    QuickConnectResponse response_;
    bool busy_ = false;
};
