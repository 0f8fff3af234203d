// A plain-TCP data peer for the channel's TCP transport: listens on ADDRESS (127.0.0.1 unless
// given; a free port, written to PORT_FILE once it listens), takes one connection, reads the
// upgrade request and answers as MODE says, with a frame encoder and decoder of its own.
//
//   tcpdatapeer PORT_FILE RECORD_FILE MODE [ADDRESS]
//
// RECORD_FILE gets the request head, then one line "frame SEQ FLOW FRAGMENT LENGTH" per frame
// received. Modes:
//   echo       "201 Created" with a greeting frame in the same segment, then every frame back
//   ok         "200 OK" with a control byte in a header, then waits for the close
//   garbage    a reply head that does not parse
//   longhead   3000 bytes without an empty line
//   split      "201", then frames split across segments, then several in one segment
//   oversized  "201", then a head announcing 1991 bytes of payload, in 3-byte pieces
//   noread     "201", then never reads again
//   flood      "201", then frames as fast as the client takes them, until it closes
//   sink       "201", then frames counted, not recorded, until the client closes; then one
//              line "sink FRAMES BYTES" (BYTES: heads and payloads)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kFrameHead = 10;
constexpr size_t kMaxFrame = 2000;
constexpr size_t kMaxRequest = 8192;
constexpr int kPieceGapMs = 2;
constexpr int kNoReadBufferBytes = 4096;
constexpr size_t kFloodBurstBytes = 65536;

FILE* g_record = nullptr;

struct Frame {
    uint16_t sequence;
    uint16_t flow;
    uint32_t fragment;
    std::string payload;
};

std::string encode(const Frame& f) {
    std::string out(kFrameHead, '\0');
    const size_t n = f.payload.size();
    const uint8_t head[kFrameHead] = {uint8_t(f.sequence >> 8),  uint8_t(f.sequence),
                                      uint8_t(f.flow >> 8),      uint8_t(f.flow),
                                      uint8_t(f.fragment >> 24), uint8_t(f.fragment >> 16),
                                      uint8_t(f.fragment >> 8),  uint8_t(f.fragment),
                                      uint8_t(n >> 8),           uint8_t(n)};
    memcpy(out.data(), head, kFrameHead);
    return out + f.payload;
}

uint32_t be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Each piece its own segment: no coalescing, and a gap for the reader to take it alone.
bool send_pieces(int fd, const std::string& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!send_all(fd, bytes.substr(at, piece)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPieceGapMs));
    }
    return true;
}

bool read_request(int fd) {
    std::string head;
    char c;
    while (head.size() < kMaxRequest && recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
            fputs(head.c_str(), g_record);
            fflush(g_record);
            return true;
        }
    }
    return false;
}

// Frames until the client closes; each recorded and, when `echo`, sent back with our numbering.
void read_frames(int fd, bool echo) {
    std::vector<uint8_t> stream;
    uint8_t buffer[65536];
    uint16_t sequence = 100;
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        stream.insert(stream.end(), buffer, buffer + got);
        size_t at = 0;
        while (stream.size() - at >= kFrameHead) {
            const size_t frame = kFrameHead + be(&stream[at + 8], 2);
            if (frame > kMaxFrame) {
                fprintf(g_record, "bad frame %zu\n", frame);
                fflush(g_record);
                return;
            }
            if (stream.size() - at < frame)
                break;
            const uint8_t* p = &stream[at];
            Frame f{uint16_t(be(p, 2)), uint16_t(be(p + 2, 2)), be(p + 4, 4),
                    std::string(reinterpret_cast<const char*>(p + kFrameHead), frame - kFrameHead)};
            fprintf(g_record, "frame %u %u %u %zu\n", f.sequence, f.flow, f.fragment,
                    f.payload.size());
            fflush(g_record);
            if (echo) {
                f.sequence = sequence++;
                if (!send_all(fd, encode(f)))
                    return;
            }
            at += frame;
        }
        stream.erase(stream.begin(), stream.begin() + long(at));
    }
}

// Only frame heads are looked at, so that the peer keeps up with a client sending flat out.
void sink_frames(int fd) {
    uint8_t buffer[65536];
    uint8_t head[kFrameHead];
    size_t headBytes = 0, skip = 0;
    unsigned long long frames = 0, bytes = 0;
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        bytes += size_t(got);
        for (size_t at = 0; at < size_t(got);) {
            if (skip > 0) {
                const size_t n = std::min(skip, size_t(got) - at);
                skip -= n;
                at += n;
                continue;
            }
            head[headBytes++] = buffer[at++];
            if (headBytes == kFrameHead) {
                skip = be(head + 8, 2);
                headBytes = 0;
                ++frames;
            }
        }
    }
    fprintf(g_record, "sink %llu %llu\n", frames, bytes);
    fflush(g_record);
}

void wait_for_close(int fd) {
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
}

const char kCreated[] = "HTTP/1.1 201 Created\r\n\r\n";

// The frames of "split": a ping and a small frame one byte per segment, then one of the
// largest size in odd pieces.
bool send_split_frames(int fd) {
    constexpr size_t kBigPiece = 97;
    return send_pieces(fd, encode({1, 0xFFFF, 0, ""}) + encode({2, 3, 7, "abc"}), 1) &&
           send_pieces(fd, encode({3, 4, 8, std::string(kMaxFrame - kFrameHead, 'x')}), kBigPiece);
}

void serve(int fd, const std::string& mode) {
    if (mode == "echo") {
        send_all(fd, kCreated + encode({1, 2, 3, "hello"}));
        read_frames(fd, true);
    } else if (mode == "ok") {
        send_all(fd, "HTTP/1.1 200 OK\r\nServer: x\x01y\r\n\r\n");
        wait_for_close(fd);
    } else if (mode == "garbage") {
        send_all(fd, "\x02\r\n\r\n");
        wait_for_close(fd);
    } else if (mode == "longhead") {
        send_all(fd, "HTTP/1.1 201 Created\r\nX: " + std::string(3000, 'a'));
        wait_for_close(fd);
    } else if (mode == "split") {
        send_all(fd, kCreated);
        send_split_frames(fd);
        std::string burst;
        for (uint16_t i = 0; i < 5; ++i)
            burst += encode({uint16_t(10 + i), 5, i, std::string(i * 100, 'y')});
        send_all(fd, burst);
        wait_for_close(fd);
    } else if (mode == "oversized") {
        send_all(fd, kCreated);
        std::string head = encode({1, 2, 3, ""});
        head[8] = char((kMaxFrame - kFrameHead + 1) >> 8);
        head[9] = char((kMaxFrame - kFrameHead + 1) & 0xff);
        send_pieces(fd, head, 3);
        wait_for_close(fd);
    } else if (mode == "flood") {
        send_all(fd, kCreated);
        std::string burst;
        for (uint32_t i = 0; burst.size() < kFloodBurstBytes; ++i)
            burst += encode({uint16_t(i), 1, i, std::string(1000, 'f')});
        while (send_all(fd, burst)) {
        }
    } else if (mode == "sink") {
        send_all(fd, kCreated);
        sink_frames(fd);
    } else if (mode == "noread") {
        send_all(fd, kCreated);
        pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: tcpdatapeer PORT_FILE RECORD_FILE MODE [ADDRESS]\n");
        return 2;
    }
    const std::string mode = argv[3];
    g_record = fopen(argv[2], "w");
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (argc == 5 && inet_pton(AF_INET, argv[4], &address.sin_addr) != 1) {
        fprintf(stderr, "tcpdatapeer: bad address %s\n", argv[4]);
        return 2;
    }
    if (g_record == nullptr || listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("tcpdatapeer: listen");
        return 1;
    }
    if (mode == "noread") {
        // Accepted sockets inherit it: the client's queue fills after a few frames.
        const int size = kNoReadBufferBytes;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const std::string ready = std::string(argv[1]) + ".tmp";
    FILE* out = fopen(ready.c_str(), "w");
    if (out == nullptr || fprintf(out, "%u\n", ntohs(address.sin_port)) < 0 || fclose(out) != 0 ||
        rename(ready.c_str(), argv[1]) != 0) {
        perror("tcpdatapeer: port file");
        return 1;
    }
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
        perror("tcpdatapeer: accept");
        return 1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (read_request(fd))
        serve(fd, mode);
    close(fd);
    return 0;
}
