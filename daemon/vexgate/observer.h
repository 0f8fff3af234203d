// Sources are subjects that notify their observers of every message; outputs are observers.
#pragma once

#include <vector>

#include "message.h"

namespace vxg {

class subject;

class observer {
  public:
    virtual ~observer() = default;
    // The message is valid only during the call.
    virtual void update(message* msg) = 0;
    virtual void attach(subject* s);
    virtual void detach(subject* s);
};

class subject {
  public:
    // The same observer attached twice is notified twice.
    void attach(observer* o) { observers_.push_back(o); }
    // Removes every entry of the observer.
    void detach(observer* o);
    // Calls every observer in attach order.
    void notify(message* msg);

  private:
    std::vector<observer*> observers_;
};

}  // namespace vxg
