// Observer of a gateway source that keeps what each message carried.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "observer.h"

struct RecordingObserver : vxg::observer {
    struct Seen {
        std::string text;
        vxg::attribute value;
    };
    void update(vxg::message* msg) override { seen.push_back({msg->text, msg->value()}); }
    std::vector<Seen> seen;
};
