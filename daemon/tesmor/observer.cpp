#include "tesmor/observer.h"

#include <algorithm>

void observer::attach(subject* s) {
    s->add(this);
}

void observer::detach(subject* s) {
    s->remove(this);
}

void subject::remove(observer* o) {
    std::erase(observers_, o);
}

void subject::publish(const message* msg) {
    // An observer may remove itself while being told; the copy keeps the walk valid.
    const std::vector<observer*> current = observers_;
    for (observer* o : current)
        if (o != nullptr && std::find(observers_.begin(), observers_.end(), o) != observers_.end())
            o->notify(msg);
}
