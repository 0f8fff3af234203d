/*
 * Collects the blocks in received_ and moves through it with two offsets: bodyAt_, where the part
 * now being read starts, and scanned_, where the search for a line or head end resumes. feed calls
 * readHead until the head is whole; that picks the framing and falls straight through to readBody,
 * since body bytes may share the block. Chunked data is copied piece by piece into body_, a body
 * of known length in one go at the end.
 */
#include "quickconnectresponse.h"

#include <algorithm>
#include <string_view>

#include "base/httpmessage.h"
#include "base/utilities.h"

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kChunked[] = "chunked";
// Of a bad value quoted in an error text.
constexpr size_t kQuotedBytes = 32;

// A bad value from the peer as an error text may show it: its start, printable bytes only.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text.substr(0, kQuotedBytes))
        out += c >= ' ' && c <= '~' ? c : '?';
    return out + "'";
}

// The hexadecimal number at the start of a chunk's size line (an extension may follow); false
// when there is none or it exceeds `limit`.
bool chunk_size(std::string_view line, size_t limit, size_t& size) {
    size = 0;
    size_t digits = 0;
    for (; digits < line.size() && hex_value(line[digits]) >= 0; ++digits) {
        size = size * 16 + static_cast<size_t>(hex_value(line[digits]));
        // Tested after each digit, so size stays small and a long run of digits cannot overflow
        // it. With a limit of 131072, "20000" is just accepted and "20001" is refused.
        if (size > limit)
            return false;
    }
    // Reading stops at the first character that is not a hex digit: "1a;x" gives 26, while an
    // empty line or ";x" has no digits and fails.
    return digits > 0;
}

// Decimal digits only, at most `limit`.
bool content_length(std::string_view text, size_t limit, size_t& length) {
    length = 0;
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        length = length * 10 + static_cast<size_t>(c - '0');
        // The same early stop as for chunk sizes: the product is checked before the next digit can
        // multiply it again.
        if (length > limit)
            return false;
    }
    return true;
}

}  // namespace

QuickConnectResponse::Progress QuickConnectResponse::feed(const char* data, size_t length) {
    if (progress_ != Progress::Incomplete)
        return progress_;
    received_.append(data, length);
    progress_ = headRead_ ? readBody() : readHead();
    // Looked at only after parsing, so a block that completes the response is accepted whatever
    // the total; one that still leaves it incomplete at 131072 bytes fails.
    if (progress_ == Progress::Incomplete && received_.size() >= kMaxBytes)
        return fail("response exceeds " + std::to_string(kMaxBytes) + " bytes");
    return progress_;
}

QuickConnectResponse::Progress QuickConnectResponse::fail(std::string error) {
    error_ = std::move(error);
    return progress_ = Progress::Failed;
}

QuickConnectResponse::Progress QuickConnectResponse::readHead() {
    const size_t end = received_.find(kHeadEnd, scanned_);
    if (end == std::string::npos) {
        // The blank line may be split between blocks, so the last three bytes are searched again:
        // after 10 bytes without a match the next search starts at 7.
        scanned_ = received_.size() < kHeadEnd.size() ? 0 : received_.size() - kHeadEnd.size() + 1;
        return Progress::Incomplete;
    }
    bodyAt_ = end + kHeadEnd.size();
    HTTPHeaders head;
    std::string reason;
    // The head ends where it ends: more bytes cannot mend it.
    if (!parse_http_head(head, received_.data(), received_.data() + bodyAt_, status_, reason))
        return fail("could not parse header");
    headRead_ = true;
    scanned_ = bodyAt_;
    // Chunked framing takes precedence; Content-Length is then not even read.
    chunked_ = find_http_header(head.headers, "Transfer-Encoding") == kChunked;
    if (!chunked_) {
        const std::string length = find_http_header(head.headers, "Content-Length");
        // Without a length the response never completes; the connection's end fails it.
        lengthKnown_ = !length.empty();
        if (lengthKnown_ && !content_length(length, kMaxBytes, contentLength_))
            return fail("bad Content-Length " + quoted(length));
    }
    return readBody();
}

QuickConnectResponse::Progress QuickConnectResponse::readBody() {
    if (chunked_)
        return readChunks();
    if (!lengthKnown_ || received_.size() - bodyAt_ < contentLength_)
        return Progress::Incomplete;
    // Bytes behind the announced length are left out of the body.
    body_ = received_.substr(bodyAt_, contentLength_);
    return Progress::Complete;
}

QuickConnectResponse::Progress QuickConnectResponse::readChunks() {
    for (;;) {
        if (!chunkSizeRead_) {
            const size_t lineEnd = received_.find(kLineEnd, scanned_);
            if (lineEnd == std::string::npos) {
                // A CR may be the last byte so far, with its LF in the next block, so that byte is
                // searched again. The maximum keeps the search from starting before the size line
                // when nothing of it has arrived.
                scanned_ = std::max(bodyAt_, received_.size() - 1);
                return Progress::Incomplete;
            }
            const std::string_view line =
                std::string_view(received_).substr(bodyAt_, lineEnd - bodyAt_);
            if (!chunk_size(line, kMaxBytes, chunkSize_))
                return fail("bad chunk size line " + quoted(line));
            // The zero chunk ends the body; whatever follows it is not waited for.
            if (chunkSize_ == 0)
                return Progress::Complete;
            // Remembered across calls, because the data may need more blocks and bodyAt_ no longer
            // points at the size line.
            chunkSizeRead_ = true;
            bodyAt_ = lineEnd + kLineEnd.size();
        }
        if (received_.size() - bodyAt_ < chunkSize_ + kLineEnd.size())
            return Progress::Incomplete;
        if (std::string_view(received_).substr(bodyAt_ + chunkSize_, kLineEnd.size()) != kLineEnd)
            return fail("chunk of " + std::to_string(chunkSize_) + " bytes not ended by CR LF");
        body_.append(received_, bodyAt_, chunkSize_);
        // For "5", CR LF, "hello", CR LF starting at offset 0, bodyAt_ goes to 3 after the size
        // line and to 10 here, where the next size line begins.
        bodyAt_ += chunkSize_ + kLineEnd.size();
        scanned_ = bodyAt_;
        chunkSizeRead_ = false;
    }
}
