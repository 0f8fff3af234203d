// Prints every decoded attribute on standard output.
#pragma once

#include "observer.h"

namespace vxg {

class logger : public observer {
  public:
    void update(message* msg) override;
};

}  // namespace vxg
