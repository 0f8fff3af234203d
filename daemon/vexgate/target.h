// Base of the outputs that append every raw unit to a file.
#pragma once

#include "observer.h"

namespace vxg {

class target : public observer {
  public:
    ~target() override;
    // Writes the message's text unchanged when it has one and the file is open.
    void update(message* msg) override;

    int fd = -1;
};

}  // namespace vxg
