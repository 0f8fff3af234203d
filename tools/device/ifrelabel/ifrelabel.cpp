// ifrelabel OLD NEW: renames a network interface.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kRenameFailed = 255;

// Interface names are cut to what the kernel holds (15 characters and the terminator).
void copy_name(char (&field)[IFNAMSIZ], const char* name) {
    strncpy(field, name, IFNAMSIZ - 1);
    field[IFNAMSIZ - 1] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        printf("Usage: %s old new\n", argv[0]);
        return 1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return kRenameFailed;
    }
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    copy_name(request.ifr_name, argv[1]);
    copy_name(request.ifr_newname, argv[2]);
    const int result = ioctl(fd, SIOCSIFNAME, &request);
    if (result < 0)
        perror("ioctl");
    close(fd);
    return result < 0 ? kRenameFailed : 0;
}
