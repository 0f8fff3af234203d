// The library is built with hidden default visibility; only what daemons call is marked.
#pragma once

#define KMR_EXPORT __attribute__((visibility("default")))
