/*
 * Runs an exchange through the socket's callbacks. start builds the whole request text and begins
 * the connect, onConnected sends that text, and onData feeds the reply to the response reader
 * until it is complete or unreadable, then closes the socket. The flag busy_ ties these steps
 * together: it is set when the connect begins and cleared before the owner is told of the end, so
 * a callback that arrives later finds it false and reports nothing more.
 */
#include "quickconnectrequest.h"

#include "base/httpmessage.h"
#include "base/log.h"
#include "settings/jsonutilities.h"

namespace {

using nlohmann::json;

constexpr char kRedacted[] = "***";

// The meta data may carry the service's own credentials.
std::string loggable_body(const json& body) {
    json shown = redact_secrets(body);
    if (shown.is_object() && shown.contains("meta"))
        shown["meta"] = kRedacted;
    return compact_json(shown);
}

std::string request_text(const QuickConnectUrl& url, const std::string& body) {
    HTTPMessage head;
    head.method = "POST";
    head.path = url.path;
    head.version = "HTTP/1.1";
    head.headers = {{"Connection", "close"},
                    {"Host", url.host},
                    {"Content-Length", std::to_string(body.size())},
                    {"Content-Type", "application/json;charset=UTF-8"}};
    return head.toRequestText() + body;
}

}  // namespace

QuickConnectRequest::QuickConnectRequest(EPollThread* thread, SSL_CTX* context, Owner* owner)
    : EpollSSLSocket(thread, context, -1, false), owner_(owner) {}

bool QuickConnectRequest::start(const std::string& url, const json& body) {
    if (busy_)
        return false;
    LOG(logging::kInfo, "Quick connect request {}", loggable_body(body));
    if (!url_.parse(url)) {
        LOG(logging::kError, "{} seems to be an invalid url", url);
        return false;
    }
    requestText_ = request_text(url_, compact_json(body));
    // The text goes out in one write, so it has to fit the buffer whole. Checking before the
    // connect leaves busy_ false, and the caller learns of it from the return value alone.
    if (requestText_.size() > static_cast<size_t>(kBufferBytes)) {
        LOG(logging::kError, "Quick connect request of {} bytes exceeds the {} byte write buffer",
            requestText_.size(), kBufferBytes);
        return false;
    }
    busy_ = connect(url_.host, url_.port);
    return busy_;
}

void QuickConnectRequest::onConnected() {
    if (!busy_) {
        close();  // an exchange the owner gave up while it connected
        return;
    }
    if (!url_.plain) {
        startSsl(false, url_.host);
        // Starting TLS can close the socket, which runs onClosed before this call returns; going
        // on would write to a closed descriptor.
        if (descriptor() == -1)
            return;  // closed, and reported from onClosed
    }
    // The object is reused, and a reader left complete or failed by the last exchange would ignore
    // every new byte.
    response_.clear();
    write(requestText_.data(), static_cast<int>(requestText_.size()), true);
}

void QuickConnectRequest::onData(const char* data, int length) {
    if (!busy_)
        return;
    switch (response_.feed(data, static_cast<size_t>(length))) {
        case QuickConnectResponse::Progress::Incomplete:
            return;
        case QuickConnectResponse::Progress::Complete:
            handleResponse();
            break;
        case QuickConnectResponse::Progress::Failed:
            LOG(logging::kError, "Unreadable quick connect response: {}", response_.error());
            reportFailure();
            break;
    }
    // Both ways to this point have cleared busy_, so the close is not reported as a second end.
    close();
}

void QuickConnectRequest::handleResponse() {
    if (response_.status() != "200") {
        reportFailure();
        return;
    }
    // Cleared ahead of the owner's callback, so that the close which follows in onData counts as
    // the end of a finished exchange, not as a failure.
    busy_ = false;
    try {
        const json reply = parse_json_bounded(response_.body());
        if (owner_ != nullptr)
            owner_->onReply(reply);
    } catch (const json::parse_error& error) {
        // The library's text quotes the reply, which may hold the password.
        LOG(logging::kInfo, "Error in response: not JSON (byte {} of {})", error.byte,
            response_.body().size());
    } catch (const std::exception& error) {
        LOG(logging::kInfo, "Error in response: {}", error.what());
    }
}

void QuickConnectRequest::reportFailure() {
    busy_ = false;
    if (owner_ != nullptr)
        owner_->onRequestFailed();
}

void QuickConnectRequest::onClosed() {
    if (busy_)
        reportFailure();
    releaseSsl();
}

void QuickConnectRequest::onConnectFailed() {
    if (busy_)
        reportFailure();
    releaseSsl();
}
