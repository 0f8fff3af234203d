// Reads one HTTP response of the quick-connect service as its bytes arrive in blocks of any size:
// the head, then a chunked body or one of Content-Length bytes. Work per block is bounded by the
// block (nothing is decoded twice) and the whole response by kMaxBytes.
#pragma once

#include <cstddef>
#include <string>

class QuickConnectResponse {
  public:
    // Head, chunk framing and body together; replies are small JSON objects.
    static constexpr size_t kMaxBytes = 131072;

    enum class Progress { Incomplete, Complete, Failed };

    void clear() { *this = QuickConnectResponse{}; }
    // Takes the next block. Once complete or failed, further blocks change nothing.
    Progress feed(const char* data, size_t length);

    Progress progress() const { return progress_; }
    // The second word of the status line, once the head is read.
    const std::string& status() const { return status_; }
    const std::string& body() const { return body_; }
    // What made the response unreadable.
    const std::string& error() const { return error_; }

  private:
    Progress readHead();
    Progress readBody();
    Progress readChunks();
    Progress fail(std::string error);

    Progress progress_ = Progress::Incomplete;
    std::string received_;
    // Where the search for the end of the head or of a size line goes on.
    size_t scanned_ = 0;
    bool headRead_ = false;
    bool chunked_ = false;
    bool lengthKnown_ = false;
    size_t contentLength_ = 0;
    // Start of the body, of the next chunk's size line, or of the data of a chunk whose size
    // line was read.
    size_t bodyAt_ = 0;
    bool chunkSizeRead_ = false;
    size_t chunkSize_ = 0;
    std::string status_;
    std::string body_;
    std::string error_;
};
