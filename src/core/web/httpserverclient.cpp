/*
 * Turns the bytes of one connection into requests and answers. onData() appends to input_, and
 * parseInput() cuts it up by inputState_: a head is checked and served, a body handed over, and
 * after an upgrade the frames are read. Answers go whole into the socket's write buffer, files
 * piece by piece; onWriteDrained() then picks up what had to wait, be it the file, a close or the
 * next request. The flags parsing_, sendingFile_, closing_ and inputHeld_ keep these paths from
 * running inside one another or past the end of the connection.
 */
#include "web/httpserverclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include "base/log.h"
#include "base/utilities.h"
#include "web/httpstatus.h"
#include "web/staticfile.h"

namespace {

constexpr const char* kServerName = "tarvikd";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr int kPeerErrorVerbosity = 1;
constexpr const char* kIndexFile = "index.html";
constexpr const char* kFallbackVersion = "HTTP/1.1";

enum class ContentLength { kNone, kValid, kRefused };

// As a string-to-int conversion reads it: blanks, a sign, digits, anything after ignored. No
// digits count as none; a negative value or one over the limit is refused.
ContentLength read_content_length(const std::string& text, int& length) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    int64_t value = 0;
    size_t digits = 0;
    // The value sticks at one above the limit, so a long row of digits cannot overflow and is
    // still refused: 999999999999 ends as 131073.
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits)
        value = std::min<int64_t>(value * 10 + (text[at] - '0'),
                                  HTTPServerClient::kMaxContentLength + 1);
    if (digits == 0)
        return ContentLength::kNone;
    // "-0" passes as 0, while "-5" is refused.
    if (negative && value != 0)
        return ContentLength::kRefused;
    if (value > HTTPServerClient::kMaxContentLength)
        return ContentLength::kRefused;
    length = static_cast<int>(value);
    return ContentLength::kValid;
}

// The cast matters where char is signed: the bytes of UTF-8 names from 0x80 up would be negative
// there and count as control bytes.
bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// CONNECT passes here although serveRequest() does not serve it: it gets an ordinary 405 there
// instead of the 400 that ends the connection.
bool accepted_method(const std::string& method) {
    return method == "CONNECT" || method == "GET" || method == "POST" || method == "HEAD" ||
           method == "OPTIONS";
}

// Reads exactly `length` bytes at `offset`; false when the file has fewer or fails.
bool read_exactly(int descriptor, char* to, int64_t length, int64_t offset) {
    while (length > 0) {
        // pread() may deliver less than asked, hence the loop. It takes the offset as an argument,
        // so the descriptor's own position plays no part.
        const ssize_t got = pread(descriptor, to, static_cast<size_t>(length), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        to += got;
        offset += got;
        length -= got;
    }
    return true;
}

}  // namespace

HTTPServerClient::HTTPServerClient(EPollThread* thread, int descriptor, std::string webRoot)
    : EpollSSLSocket(thread, nullptr, descriptor, true),
      webRoot_(std::move(webRoot)),
      lastActivity_(monotonic_us()) {}

// Covers a connection deleted without onClosed(). When both run, the second closeFile() finds -1
// and does nothing.
HTTPServerClient::~HTTPServerClient() {
    closeFile();
}

void HTTPServerClient::onClosed() {
    closeFile();
    // close() can be called from deep inside parsing or sending, and those callers still test
    // descriptor_ afterwards, so the object has to outlive the call.
    deleteLater();
}

void HTTPServerClient::onWritable() {
    // Progress in sending counts as activity too, so a long download during which the peer sends
    // nothing does not look idle.
    lastActivity_ = monotonic_us();
    EpollSSLSocket::onWritable();
}

void HTTPServerClient::onWebSocketMessage(const std::string& message) {
    LOG(logging::kInfo, "WebSocket message: {}", message);
}

void HTTPServerClient::onData(const char* data, int length) {
    lastActivity_ = monotonic_us();
    // The data may be larger than the free room, so it is taken in pieces and parsed after each
    // one to make space. Once the connection is closed or closing, the rest is dropped.
    while (length > 0 && descriptor_ != -1 && !closing_) {
        const int taken = std::min(length, kInputBytes - inputLength_);
        if (taken == 0) {
            // Only a peer that sends on while its answers wait can get here.
            LOG(kPeerErrorVerbosity, "HTTP input of socket {} over {} bytes, closing", descriptor_,
                kInputBytes);
            close();
            return;
        }
        memcpy(input_ + inputLength_, data, static_cast<size_t>(taken));
        inputLength_ += taken;
        data += taken;
        length -= taken;
        parseInput();
    }
}

void HTTPServerClient::onPass() {
    if (descriptor_ == -1 || !inputHeld_)
        return;
    // When the burst is still not through, processWebSocketFrames() holds the input again and asks
    // for another pass; reading then stays paused.
    resumeInput();
    if (!inputHeld_)
        pauseReading(false);
}

void HTTPServerClient::resumeInput() {
    // Cleared first, because parseInput() returns at once while the input is held.
    inputHeld_ = false;
    if (inputLength_ > 0)
        parseInput();
}

void HTTPServerClient::parseInput() {
    if (parsing_ || inputHeld_)
        return;  // a file finished inside request handling: the running pass goes on
    parsing_ = true;
    // A request that hands the connection to another thread ends the pass on this one.
    EPollThread* const owner = thread();
    try {
        // One call works through all complete requests that arrived together. The conditions are
        // tested again after each step, since a step may close the connection, hold the input or
        // move it to another thread.
        for (bool progress = true;
             progress && descriptor_ != -1 && !closing_ && !inputHeld_ && thread() == owner;) {
            switch (inputState_) {
                case kReadingHead:
                    progress = parseHead();
                    break;
                case kReadingBody:
                    progress = parseBody();
                    break;
                case kReadingWebSocket:
                    processWebSocketFrames();
                    progress = false;
                    break;
                default:
                    LOG(logging::kError, "bad state in websocket http client");
                    progress = false;
            }
        }
    } catch (const std::exception& e) {
        LOG(logging::kError, "Error handling http request: {}", e.what());
    }
    // Reached after an exception as well; a flag left set would keep parseInput() from reading
    // anything more on this connection.
    parsing_ = false;
}

bool HTTPServerClient::parseHead() {
    // The next request waits until the last answer has left the write buffer: a peer that
    // pipelines faster than it reads is slowed down instead of overflowing it.
    if (fileDescriptor_ != -1 || writeSpace() < kBufferBytes)
        return false;
    if (inputLength_ == kInputBytes) {
        response_.version = kFallbackVersion;
        rejectAndClose(400, "no end of the request head in a full input buffer");
        return false;
    }
    const std::string_view held(input_, static_cast<size_t>(inputLength_));
    const size_t end = held.find(kHeadEnd, static_cast<size_t>(headScanFrom_));
    if (end == std::string_view::npos) {
        // The end mark may be split between two deliveries, so the last three bytes are searched
        // again: with 100 bytes held, the next search starts at 97.
        headScanFrom_ = std::max(0, inputLength_ - static_cast<int>(kHeadEnd.size() - 1));
        return false;
    }
    headScanFrom_ = 0;
    return acceptHead(static_cast<int>(end + kHeadEnd.size()));
}

bool HTTPServerClient::acceptHead(int headLength) {
    // Refusals of a head that names no usable version still need a status line.
    response_.version = kFallbackVersion;
    // addResponseHeader() just appends, so without this the headers of the previous answer would
    // go out again.
    response_.headers.clear();
    if (!request_.parseRequest(input_, input_ + headLength)) {
        rejectAndClose(400, "malformed request head");
        return false;
    }
    if (!accepted_method(request_.method) ||
        (request_.version != "HTTP/1.0" && request_.version != "HTTP/1.1")) {
        rejectAndClose(400, fmt::format("method \"{}\" or version \"{}\" not served",
                                        request_.method, request_.version));
        return false;
    }
    response_.version = request_.version;
    int length = 0;
    const ContentLength announced = read_content_length(getHeader("Content-Length"), length);
    // Checked before serving: a request whose body cannot be read must not be answered twice.
    if (announced == ContentLength::kRefused) {
        rejectAndClose(400, fmt::format("Content-Length \"{}\" negative or over {}",
                                        getHeader("Content-Length"), kMaxContentLength));
        return false;
    }
    // Done before serving, so that serving is the last thing this pass does with the request.
    // An upgrade replaces the body state with its own.
    consumeInput(headLength);
    // This holds for any method, so that body bytes are not taken for the next request head. A
    // length of 0 also passes through parseBody() and gives onRequestBody() an empty string;
    // without the header it is not called.
    if (announced == ContentLength::kValid) {
        contentLength_ = length;
        inputState_ = kReadingBody;
    }
    try {
        serveRequest();
    } catch (const std::exception& e) {
        LOG(logging::kError, "Error serving {} {}: {}", request_.method, request_.path, e.what());
        rejectAndClose(500, "request handling failed");
        return false;
    }
    return true;
}

bool HTTPServerClient::parseBody() {
    // The body is awaited whole in input_. That works because kMaxContentLength is no larger than
    // kInputBytes.
    if (inputLength_ < contentLength_)
        return false;
    // Copied, because consumeInput() moves later bytes over it. Buffer and state are brought up to
    // date before the handler runs, so that an exception from it leaves the connection ready for
    // the next head.
    const std::string body(input_, static_cast<size_t>(contentLength_));
    consumeInput(contentLength_);
    inputState_ = kReadingHead;
    onRequestBody(body);
    return true;
}

// count must not exceed inputLength_. Source and target may overlap, which memmove allows and
// memcpy does not.
void HTTPServerClient::consumeInput(int count) {
    inputLength_ -= count;
    memmove(input_, input_ + count, static_cast<size_t>(inputLength_));
}

void HTTPServerClient::rejectAndClose(int code, const std::string& why) {
    LOG(kPeerErrorVerbosity, "HTTP request on socket {} refused with {}: {}", descriptor_, code,
        why);
    // Drops what a handler may have added before it failed. With keepAlive off, the answer carries
    // no keep-alive header and sendResponse() starts the close as well.
    response_.headers.clear();
    request_.keepAlive = false;
    sendErrorPage(code);
    closeWhenDrained();
}

void HTTPServerClient::closeWhenDrained() {
    // Set before anything else, as it stops onData() and parseInput() from taking more requests.
    closing_ = true;
    closeFile();
    // With nothing left to write there is no drain to wait for, so the connection is closed right
    // here.
    if (descriptor_ != -1 && writeSpace() == kBufferBytes && !writePending())
        close();
}

std::string HTTPServerClient::getHeader(std::string_view name, int index) const {
    // index counts down on matching names alone, so index 1 gives the second header of that name
    // wherever it stands.
    for (const auto& [key, value] : request_.headers)
        if (key == name && index-- == 0)
            return value;
    return "";
}

// Responses.

void HTTPServerClient::addResponseHeader(std::string name, std::string value) {
    response_.headers.emplace_back(std::move(name), std::move(value));
}

void HTTPServerClient::addDefaultHeaders(const std::string& contentType, int64_t contentLength) {
    addResponseHeader("Server", kServerName);
    if (!contentType.empty())
        addResponseHeader("Content-Type", contentType);
    if (request_.keepAlive)
        addResponseHeader("Connection", "keep-alive");
    if (contentLength >= 0)
        addResponseHeader("Content-Length", std::to_string(contentLength));
}

std::string HTTPServerClient::responseHead(const std::string& status) const {
    std::string head = response_.version + ' ' + status + "\r\n";
    for (const auto& [name, value] : response_.headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

void HTTPServerClient::sendResponse(const std::string& contentType, const std::string& body,
                                    const std::string& status, bool flush) {
    // The length is that of the body even for HEAD, which gets the same headers but no body.
    addDefaultHeaders(contentType, static_cast<int64_t>(body.size()));
    std::string text = responseHead(status);
    if (request_.method != "HEAD")
        text += body;
    if (writeWhole(text, flush) && !request_.keepAlive)
        closeWhenDrained();
}

// Headers added beforehand go out with the page, which is how the 301 gets its Location. The
// connection stays open when the request asked for keep-alive.
void HTTPServerClient::sendErrorPage(int code) {
    std::string phrase = std::to_string(code) + " Error";
    std::string description = "No info available";
    http_status_text(code, phrase, description);
    sendResponse("text/html", http_error_page(phrase, description),
                 std::to_string(code) + ' ' + phrase, true);
}

bool HTTPServerClient::writeWhole(std::string_view bytes, bool flush) {
    if (descriptor_ == -1)
        return false;
    char* space = reserveWriteSpace(static_cast<int>(bytes.size()));
    if (space == nullptr) {
        LOG(kPeerErrorVerbosity, "Write buffer of socket {} cannot take {} more bytes, closing",
            descriptor_, bytes.size());
        close();
        return false;
    }
    memcpy(space, bytes.data(), bytes.size());
    // Without flush the bytes stay in the buffer until a later onWritable(), so that more can be
    // added and sent along with them.
    if (flush)
        onWritable();
    return true;
}

void HTTPServerClient::serveRequest() {
    if (request_.version == "HTTP/1.1" && getHeader("Host").empty())
        return sendErrorPage(400);
    const std::string& method = request_.method;
    if (method != "GET" && method != "HEAD" && method != "POST" && method != "OPTIONS")
        return sendErrorPage(405);
    if (method == "POST" && getHeader("Content-Length").empty())
        return sendErrorPage(400);
    // The subclass comes after the general checks but before the path checks, so a handler that
    // uses the path has to check it itself.
    if (handleRequest())
        return;
    // Static files answer GET and HEAD; the other methods are of use to handleRequest() alone.
    if (method == "POST" || method == "OPTIONS")
        return sendErrorPage(405);
    const std::string& path = request_.path;
    if (path.empty() || path[0] != '/' || has_control_byte(path))
        return sendErrorPage(400);
    const std::optional<std::string> cleaned = remove_dot_segments(path);
    if (!cleaned)
        return sendErrorPage(400);
    std::string filePath = webRoot_ + *cleaned;
    // The search covers the joined path, so a web root that itself contains "/../" makes requests
    // for files end in 500.
    if (filePath.find("/../") != std::string::npos)
        return sendErrorPage(500);
    struct stat info;
    const bool found = stat(filePath.c_str(), &info) == 0;
    if (found && S_ISDIR(info.st_mode)) {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent directory. Location repeats the path of the request, not the one on disk.
        if (filePath.back() != '/') {
            addResponseHeader("Location", path + '/');
            return sendErrorPage(301);
        }
        filePath += kIndexFile;
    }
    // A missing path, or a directory without an index file, gets its 404 there.
    serveFile(filePath);
}

void HTTPServerClient::serveFile(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return sendErrorPage(404);
    closeFile();
    // Non-blocking: a special file swapped in after the check must not stall the thread.
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0)
        return sendErrorPage(403);
    // The path may name another file by now, so type and size are taken again from the opened one.
    // This size becomes the Content-Length and must fit what is sent.
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(file);
        return sendErrorPage(404);
    }
    addDefaultHeaders(content_type_for(path), info.st_size);
    // Not flushed, so that the head can leave together with the first piece of the file.
    if (!writeWhole(responseHead("200 OK"), false)) {
        ::close(file);
        return;
    }
    // No file data follows, so nothing later in this call would push out the head; onWritable()
    // does it here.
    if (request_.method == "HEAD" || info.st_size == 0) {
        ::close(file);
        onWritable();
        return;
    }
    fileDescriptor_ = file;
    fileSize_ = info.st_size;
    fileSent_ = 0;
    // Set before pumping: when onWritable() empties the buffer, onWriteDrained() may be called
    // from within, and it must not start a second pump.
    sendingFile_ = true;
    sendFileChunks();
}

void HTTPServerClient::sendFileChunks() {
    while (descriptor_ != -1 && fileDescriptor_ != -1 && fileSent_ < fileSize_) {
        // A piece is no larger than the free write space, so the reservation below asks for no
        // more than there is.
        const int64_t chunk = std::min<int64_t>(fileSize_ - fileSent_, writeSpace());
        if (chunk <= 0)
            break;  // resumed when the buffer has drained
        char* space = reserveWriteSpace(static_cast<int>(chunk));
        // Happens when the file became shorter while being sent. The Content-Length has already
        // been promised, so closing is the one way left to show the peer that the body is
        // incomplete.
        if (!read_exactly(fileDescriptor_, space, chunk, fileSent_)) {
            LOG(logging::kError, "Could not read {} bytes at {} of a file of {} bytes, closing",
                chunk, fileSent_, fileSize_);
            closeFile();
            close();
            break;
        }
        fileSent_ += chunk;
        onWritable();
    }
    // Releasing the file also lets parseHead() go on, which takes no request while one is open.
    if (descriptor_ == -1 || fileSent_ >= fileSize_)
        closeFile();
    sendingFile_ = false;
}

// An empty write buffer is the moment for whatever had to wait, in this order: the rest of the
// file, a pending close, the next request. WebSocket frames are left out because they do not wait
// for a drain.
void HTTPServerClient::onWriteDrained() {
    if (sendingFile_)
        return;
    if (fileDescriptor_ != -1) {
        sendingFile_ = true;
        sendFileChunks();
        return;  // drains again once the file's last piece is out
    }
    if (closing_)
        close();
    else if (inputLength_ > 0 && inputState_ != kReadingWebSocket)
        parseInput();  // requests that waited behind the last answer
}

// The file needs ::close; a plain close() would be the socket's own and end the connection.
void HTTPServerClient::closeFile() {
    if (fileDescriptor_ == -1)
        return;
    ::close(fileDescriptor_);
    // The system may give the same number to another file or socket, so a second close has to be
    // ruled out.
    fileDescriptor_ = -1;
}

// WebSocket.

bool HTTPServerClient::isWebSocketUpgrade() const {
    if (request_.method != "GET" || request_.version != "HTTP/1.1")
        return false;
    // Either header may occur several times, and one matching value of each is enough.
    bool connection = false, upgrade = false;
    for (const auto& [name, value] : request_.headers) {
        connection = connection || (name == "Connection" && http_value_contains(value, "upgrade"));
        upgrade = upgrade || (name == "Upgrade" && http_value_contains(value, "websocket"));
    }
    return connection && upgrade;
}

bool HTTPServerClient::upgradeToWebSocket(bool flush) {
    const std::string version = getHeader("Sec-WebSocket-Version");
    if (!isWebSocketUpgrade() || (version != "13" && version != "8" && version != "7")) {
        sendErrorPage(405);
        return false;
    }
    addResponseHeader("Upgrade", "WebSocket");
    addResponseHeader("Connection", "Upgrade");
    addResponseHeader("Sec-WebSocket-Accept", websocket_accept_key(getHeader("Sec-WebSocket-Key")));
    // The empty type and the -1 leave out Content-Type and Content-Length, since a 101 has no
    // body.
    addDefaultHeaders("", -1);
    if (!writeWhole(responseHead("101 Switching protocols"), flush))
        return false;
    // parseInput() is still running and sees the new state, so frames that arrived right behind
    // the head are read in the same pass. This also overrides kReadingBody.
    inputState_ = kReadingWebSocket;
    webSocket_.reset();
    return true;
}

bool HTTPServerClient::sendWebSocketText(const std::string& message, bool flush) {
    return sendWebSocketFrame(kWsText, message, flush);
}

bool HTTPServerClient::sendWebSocketFrame(uint8_t opcode, std::string_view payload, bool flush) {
    uint8_t header[kWebSocketServerHeaderBytes];
    const size_t headerLength = encode_websocket_header(opcode, payload.size(), header);
    const size_t total = headerLength + payload.size();
    if (descriptor_ == -1)
        return false;
    // Header and payload are measured together and reserved in one piece, so half a frame is never
    // queued. The comparison comes before the cast to int, which a huge payload would not fit.
    if (total > static_cast<size_t>(writeSpace())) {
        LOG(kPeerErrorVerbosity,
            "WebSocket frame of {} bytes does not fit the write buffer of "
            "socket {}, closing",
            total, descriptor_);
        close();
        return false;
    }
    char* space = reserveWriteSpace(static_cast<int>(total));
    memcpy(space, header, headerLength);
    memcpy(space + headerLength, payload.data(), payload.size());
    if (flush)
        onWritable();
    return true;
}

// Frames are read at a growing offset and removed together at the end, which costs one memmove per
// pass instead of one per frame.
void HTTPServerClient::processWebSocketFrames() {
    size_t offset = 0;
    int messages = 0;
    while (descriptor_ != -1) {
        // A burst of 40 messages takes three passes of 16, 16 and 8. Holding stops the parsing,
        // pausing keeps the buffer from filling up meanwhile, and the requested pass goes on in
        // onPass().
        if (messages == kWebSocketMessagesPerPass) {
            holdInput();
            pauseReading(true);
            requestPass();
            break;
        }
        WebSocketReceiver::Event event;
        const size_t taken = webSocket_.read(input_ + offset, inputLength_ - offset, event);
        offset += taken;
        switch (event) {
            case WebSocketReceiver::Event::kNone:
                break;
            case WebSocketReceiver::Event::kMessage:
                ++messages;
                // Caught for each message: an exception that reached parseInput() would skip
                // consumeInput() below, and the frames already handled would be read again.
                try {
                    onWebSocketMessage(webSocket_.content());
                } catch (const std::exception& e) {
                    LOG(logging::kError, "Error handling http request: {}", e.what());
                }
                break;
            case WebSocketReceiver::Event::kPing:
                sendWebSocketFrame(kWsPong, webSocket_.content(), true);
                break;
            case WebSocketReceiver::Event::kClose:
                sendWebSocketFrame(kWsClose, webSocket_.content(), true);
                // The connection closes once the answering close frame has gone out; frames behind
                // the peer's close are not read.
                closeWhenDrained();
                return;
            case WebSocketReceiver::Event::kViolation:
                LOG(kPeerErrorVerbosity, "WebSocket of socket {} closed: {}", descriptor_,
                    webSocket_.violation());
                close();
                return;
        }
        // Nothing taken means that the receiver can do no more with what is there; without this
        // the loop would spin on the same bytes.
        if (taken == 0)
            break;
    }
    // What remains, such as the start of a frame or the rest of a burst, moves to the front for
    // the next pass.
    if (descriptor_ != -1)
        consumeInput(static_cast<int>(offset));
}
