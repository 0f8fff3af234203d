// The utility's only event loop, run on the process's first thread: one connection, one request,
// one reply line, then the loop ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clisocket.h"
#include "eventloop/epollthread.h"
#include "toolarguments.h"

class MainToolThread : public EPollMainThread {
  public:
    static constexpr int kWaitTimeoutMs = 50;
    static constexpr const char* kHost = "127.0.0.1";
    static constexpr const char* kPort = "5113";
    // The bonding client answers at once; a reply this late means it hangs.
    static constexpr int64_t kReplyTimeoutSeconds = 10;
    // Far above any status reply; a peer that sends more without a line feed is broken.
    static constexpr size_t kMaxReplyBytes = size_t{1} << 20;

    static constexpr int kExitDone = 0;
    static constexpr int kExitConnectFailed = 2;
    static constexpr int kExitToolError = 3;

    explicit MainToolThread(ToolArguments arguments);
    ~MainToolThread() override;

    void onStart() override;
    void onIteration() override;

    // Events of the CLISocket.
    void sendRequest();
    void reportConnectFailed();
    // Appends a received piece; true when the reply is complete (a line feed came) or too long.
    bool collectReply(const char* data, int length);
    void printReply();

    int exitStatus() const;

  private:
    enum class Phase { Connecting, Sending, Waiting, Done };

    // Ends the run with a message and exit status 3; the reply, if any, is not printed.
    void fail(const char* message);

    ToolArguments arguments_;
    std::unique_ptr<CLISocket> cliSocket_;
    std::string reply_;
    Phase phase_ = Phase::Connecting;
    int64_t replyDeadlineUs_ = 0;
    bool toolError_ = false;
};
