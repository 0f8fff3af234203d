// A test name for each path of the UDP data socket.
#pragma once

#include "channel/bondingchanneludpsocket.h"

inline const char* path_name(BondingChannelUDPSocket::Path path) {
    switch (path) {
        case BondingChannelUDPSocket::Path::Offload:
            return "offload";
        case BondingChannelUDPSocket::Path::Batch:
            return "mmsg";
        case BondingChannelUDPSocket::Path::Single:
            return "single";
    }
    return "?";
}
