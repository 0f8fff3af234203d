// The library is built with hidden default visibility; only its interface is marked.
#pragma once

#define HBQ_EXPORT __attribute__((visibility("default")))
