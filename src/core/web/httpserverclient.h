// One accepted HTTP/1.x connection of the web server. Received bytes collect in a fixed buffer
// and are cut into request heads and bodies; each request goes to handleRequest() of a subclass
// first, then to the static files under the web root. After a WebSocket upgrade the same buffer
// carries frames. Files are pumped from disk straight into the socket's write buffer as it
// drains; while one is being sent, further requests wait in the buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/httpmessage.h"
#include "sockets/epollsslsocket.h"
#include "web/websocketreceiver.h"

class HTTPServerClient : public EpollSSLSocket {
  public:
    static constexpr int kInputBytes = 131072;
    static constexpr int kMaxContentLength = 131072;
    // WebSocket messages handled per loop pass: each may build a whole settings answer, so a
    // burst is spread over passes, with reading paused until it is done.
    static constexpr int kWebSocketMessagesPerPass = 16;

    enum InputState { kReadingHead = 0, kReadingBody = 1, kReadingWebSocket = 2 };

    // A plain server-side connection of `thread` on an accepted descriptor.
    HTTPServerClient(EPollThread* thread, int descriptor, std::string webRoot);
    ~HTTPServerClient() override;

    // Releases the file being sent and schedules the connection's deletion.
    void onClosed() override;
    void onWritable() override;
    void onData(const char* data, int length) override;
    void onWriteDrained() override;

    // One complete WebSocket message; the default logs it.
    virtual void onWebSocketMessage(const std::string& message);
    // Offered every checked request before static files; true when it has been answered.
    virtual bool handleRequest() { return false; }
    // The complete body of the current request; the default drops it.
    virtual void onRequestBody(const std::string& body) { (void)body; }

    void addResponseHeader(std::string name, std::string value);
    // "Server", then "Content-Type" unless empty, "Connection: keep-alive" when the request
    // asked for it, "Content-Length" unless negative.
    void addDefaultHeaders(const std::string& contentType, int64_t contentLength);
    std::string responseHead(const std::string& status) const;
    // Head and body (none for HEAD) in one write; closes afterwards unless keep-alive was asked.
    void sendResponse(const std::string& contentType, const std::string& body,
                      const std::string& status, bool flush);
    void sendErrorPage(int code);

    bool isWebSocketUpgrade() const;
    // Answers the handshake and switches to frames; false after answering 405 instead.
    bool upgradeToWebSocket(bool flush);
    // One text frame; false (and the connection closed) when the write buffer cannot take it.
    bool sendWebSocketText(const std::string& message, bool flush);

    // The `index`-th request header named exactly `name`; empty when there is none.
    std::string getHeader(std::string_view name, int index = 0) const;
    const HTTPMessage& request() const { return request_; }
    int inputState() const { return inputState_; }
    int64_t lastActivity() const { return lastActivity_; }
    const std::string& webRoot() const { return webRoot_; }

  protected:
    // While held, received bytes wait in the buffer unread (a connection about to move to
    // another thread); resuming reads what waits.
    void holdInput() { inputHeld_ = true; }
    void resumeInput();
    // The rest of a WebSocket burst, a budget's worth per pass.
    void onPass() override;

  private:
    void parseInput();
    // Each handles what the buffer holds in its state; true when it took a request or a body.
    bool parseHead();
    bool parseBody();
    void processWebSocketFrames();
    bool acceptHead(int headLength);
    void serveRequest();
    void serveFile(const std::string& path);
    void sendFileChunks();
    void closeFile();
    void consumeInput(int count);
    // The whole text or nothing: a connection whose write buffer cannot take it is closed.
    bool writeWhole(std::string_view bytes, bool flush);
    bool sendWebSocketFrame(uint8_t opcode, std::string_view payload, bool flush);
    void rejectAndClose(int code, const std::string& why);
    // Closes once everything written has gone out; nothing more is read meanwhile.
    void closeWhenDrained();

    std::string webRoot_;
    int64_t lastActivity_ = 0;
    int fileDescriptor_ = -1;
    int64_t fileSize_ = 0;
    int64_t fileSent_ = 0;
    bool sendingFile_ = false;
    bool parsing_ = false;
    bool closing_ = false;
    bool inputHeld_ = false;
    int inputState_ = kReadingHead;
    int contentLength_ = 0;
    int headScanFrom_ = 0;  // where the search for the end of the head goes on
    HTTPMessage request_;
    HTTPHeaders response_;
    WebSocketReceiver webSocket_;
    int inputLength_ = 0;
    char input_[kInputBytes];
};
