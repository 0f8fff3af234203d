// A daemon on the framework's admin socket for the console tests: "get_state" reports a state,
// "dump" repeats its arguments. Prints "ready" once it listens. Usage: admin_daemon SOCKET
#include <unistd.h>

#include <cstdio>
#include <string>

#include "framework/kmr_admin.h"
#include "framework/kmr_daemon.h"

namespace {

void reply(void* p, const std::string& text) {
    auto* info = static_cast<admin_info*>(p);
    if (write(info->fd, text.data(), text.size()) < 0)
        perror("write");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s SOCKET\n", argv[0]);
        return 1;
    }
    kmr_admin admin;
    admin.register_cmd([](void* p) { reply(p, "state: charging\nsupply: 12.1 V\n"); }, "get_state",
                       "get_state", "Show the backup state");
    admin.register_cmd(
        [](void* p) {
            std::string text = "dump";
            for (const std::string& arg : static_cast<admin_info*>(p)->args)
                text += " [" + arg + "]";
            reply(p, text + "\n");
        },
        "dump", "dump ARGS", "Repeat the arguments");
    if (admin.setup(argv[1]) != 0)
        return 1;
    printf("ready\n");
    fflush(stdout);
    kmr()->eventloop(true);
    return 0;
}
