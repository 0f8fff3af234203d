// A private network namespace with the scripted control-link peer (tests/peers/controlpeer) on
// 127.0.0.1:5113 inside it, and tvkutil runs in the same namespace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "meroclient_process.h"
#include "subprocess.h"

class ControlPeerTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ns_.ready()); }

    // Replaces a running peer; MODE as the peer takes it.
    void startPeer(const std::string& mode = "reply") {
        peer_.reset();
        unlink(ready_.c_str());
        peer_ = std::make_unique<Subprocess>(
            std::vector<std::string>{CONTROLPEER_PATH, ready_, record_, reply_, mode},
            dir_.file("peer.out"), ns_.pid());
        ASSERT_TRUE(wait_until([&] { return file_exists(ready_); }));
    }
    // The bytes of the next replies, line feed included where one is wanted.
    void setReply(const std::string& bytes) { ASSERT_TRUE(write_file(reply_, bytes)); }
    ToolRun run(const std::vector<std::string>& arguments) {
        return run_tvkutil(dir_.file("tool.out"), arguments, ns_.pid());
    }
    // The request lines the peer got, and forgets them.
    std::vector<std::string> takeRequests() {
        std::istringstream in(read_file(record_));
        unlink(record_.c_str());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDirectory dir_;
    PrivateNamespace ns_{dir_};
    std::string ready_ = dir_.file("peer.ready");
    std::string record_ = dir_.file("requests");
    std::string reply_ = dir_.file("reply");
    std::unique_ptr<Subprocess> peer_;
};
