#include "target.h"

#include <unistd.h>

namespace vxg {

target::~target() {
    if (fd > 0)
        ::close(fd);
}

void target::update(message* msg) {
    if (msg->text.empty() || fd <= 0)
        return;
    // A log line that does not fit the disk is lost; the gateway goes on.
    [[maybe_unused]] const ssize_t n = ::write(fd, msg->text.data(), msg->text.size());
}

}  // namespace vxg
