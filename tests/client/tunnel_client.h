// A meroclient in a network namespace of its own, run from a copy beside its own presets file,
// with a command file of the test's requests and a control-link connection to it.
#pragma once

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "meroclient_process.h"
#include "wait_until.h"

class TunnelClient {
  public:
    using Json = nlohmann::json;

    // Gives the command file's requests once the namespace exists, before the client starts.
    using Prepare = std::function<Json(const PrivateNamespace&)>;

    // The command file runs the requests after pointing the event scripts to an empty directory.
    TunnelClient(const Json& requests, const Json& presets = Json(),
                 const std::vector<std::string>& options = {"--nopid", "--nowatchdog"})
        : TunnelClient([&](const PrivateNamespace&) { return requests; }, presets, options) {}

    TunnelClient(const Prepare& prepare, const Json& presets = Json(),
                 const std::vector<std::string>& options = {"--nopid", "--nowatchdog"})
        : ns_(dir_) {
        if (!ns_.ready())
            return;
        const Json requests = prepare(ns_);
        std::filesystem::create_directory(dir_.file("scripts"));
        Json file = Json::array({{{"target", "system"},
                                  {"action", "set-script-path"},
                                  {"path", dir_.file("scripts")}}});
        for (const Json& request : requests)
            file.push_back(request);
        write_file(dir_.file("meroclient.json"), file.dump());
        if (!presets.is_null())
            write_file(dir_.file("presets.json"), presets.dump());
        // A hard link keeps /proc/self/exe in this directory; a copy when it cannot be made.
        const std::string executable = dir_.file("meroclient");
        std::error_code error;
        std::filesystem::create_hard_link(MEROCLIENT_PATH, executable, error);
        if (error)
            std::filesystem::copy_file(MEROCLIENT_PATH, executable);
        std::vector<std::string> arguments = options;
        arguments.push_back("meroclient.json");
        process_ =
            std::make_unique<MeroclientProcess>(dir_, arguments, &ns_, "client", "", executable);
        link_ = std::make_unique<ControlConnection>(ns_.connectInside(5113));
    }

    bool ready() const { return link_ && link_->connected(); }
    // One request to the "tunnel" target unless it names its own; the reply line.
    std::string ask(Json request) {
        if (!request.contains("target"))
            request["target"] = "tunnel";
        link_->send(request.dump() + "\n");
        return link_->readLine().value_or("<no reply>");
    }
    Json askJson(const Json& request) { return Json::parse(ask(request), nullptr, false); }
    // The last "status" reply: once `channels` channels are connected, or when the time is up.
    Json waitForConnected(int channels, std::chrono::seconds limit = std::chrono::seconds(20)) {
        Json status;
        wait_until(
            [&] {
                status = askJson({{"action", "status"}});
                return status["channelConnected"] == channels;
            },
            limit);
        return status;
    }
    // A shell command run inside the namespace; its exit code.
    int inside(const std::string& command) const {
        const std::string line =
            "nsenter -t " + std::to_string(ns_.pid()) + " -n -m sh -c '" + command + "'";
        return std::system(line.c_str());
    }
    // The status text with the build string, which changes with every build, made fixed.
    std::string status() {
        return std::regex_replace(ask({{"action", "status"}}), std::regex(R"("build":"[^"]*")"),
                                  R"("build":"B")");
    }

    const TempDirectory& dir() const { return dir_; }
    const PrivateNamespace& ns() const { return ns_; }
    MeroclientProcess& process() { return *process_; }

  private:
    TempDirectory dir_;
    PrivateNamespace ns_;
    std::unique_ptr<MeroclientProcess> process_;
    std::unique_ptr<ControlConnection> link_;
};
