#include "observer.h"

#include <algorithm>

namespace vxg {

void observer::attach(subject* s) {
    s->attach(this);
}

void observer::detach(subject* s) {
    s->detach(this);
}

void subject::detach(observer* o) {
    std::erase(observers_, o);
}

void subject::notify(message* msg) {
    // By index: an observer that attaches or detaches while it runs leaves no dangling iterator.
    for (size_t i = 0; i < observers_.size(); ++i) {
        if (observers_[i] != nullptr)
            observers_[i]->update(msg);
    }
}

}  // namespace vxg
