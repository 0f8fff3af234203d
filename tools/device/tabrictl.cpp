// tabrictl: a console on a daemon's admin socket.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "admin_console.h"

namespace {

constexpr char kDefaultSocket[] = "/var/run/admin.sock";
constexpr size_t kReceiveBytes = 200;
constexpr size_t kInputReadBytes = 200;  // 199 characters and the NUL
constexpr size_t kMaxCommandChars = 199;

const console_settings kSettings = {
    "tabrictl", kReceiveBytes, kInputReadBytes, {"help", "dump", "stop"}};

void usage(const char* program) {
    // Shows only the last part of the path the program was started with.
    const char* slash = strrchr(program, '/');
    printf("Usage: %s [-hs] [-c CMD] [SOCKET]\n", slash == nullptr ? program : slash + 1);
    printf(
        "\t-c CMD\tSend CMD to socket\n"
        "\t-h\tShow this help\n"
        "\t-s\tSingle command, socket is closed immediately after output\n"
        "\n"
        "\tSOCKET\tConnect to SOCKET (default: %s)\n",
        kDefaultSocket);
}

}  // namespace

int main(int argc, char** argv) {
    // Null means that no -c was given, which differs from an empty command.
    const char* command = nullptr;
    bool single = false, quiet = false;
    // Keeps getopt from printing its own messages, since unknown options are passed over below.
    opterr = 0;
    for (int option; (option = getopt(argc, argv, "c:hpqs")) != -1;) {
        switch (option) {
            case 'c':
                command = optarg;
                break;
            case 'h':
                usage(argv[0]);
                return 0;
            case 'q':
                quiet = true;
                break;
            case 's':
                single = true;
                break;
            default:  // -p and unknown options
                break;
        }
    }
    // After the loop optind points at the first argument that is not an option; further ones are
    // ignored.
    const std::string path = optind < argc ? argv[optind] : kDefaultSocket;
    std::string text;
    if (command != nullptr) {
        // With -s, "dump" is sent as "q dump". The prefix counts towards the limit, which leaves
        // 197 characters for the command itself.
        text = (single ? "q " : "") + std::string(command);
        // A cut command would be another command.
        if (text.size() > kMaxCommandChars) {
            fprintf(stderr, "Command of %zu characters is longer than %zu\n", text.size(),
                    kMaxCommandChars);
            return 1;
        }
    }
    // Goes to standard error to keep this notice out of redirected standard output.
    if (!quiet)
        fprintf(stderr, "Connecting to %s\n", path.c_str());
    admin_console console(kSettings);
    if (!console.connect(path))
        return 1;
    // A prompt makes sense only with a terminal and no command. Piped input goes to batch instead,
    // where the null pointer tells it that there is no command text.
    if (command == nullptr && isatty(STDIN_FILENO))
        return console.interactive();
    return console.batch(command == nullptr ? nullptr : &text);
}
