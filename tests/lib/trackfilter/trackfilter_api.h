// The flat interface of libtrackfilter as a host that loads it with dlopen sees it.
#pragma once

#include <cstdint>

#include "library_handle.h"

// The pointers lead into the loaded library, so the LibraryHandle must outlive this object. A
// symbol that is not found fails the test and leaves its pointer null.
struct TrackfilterApi {
    explicit TrackfilterApi(const LibraryHandle& lib)
        : config(lib.get<int (*)(const char*)>("hbq_config")),
          filter(lib.get<int (*)(const char*, int, const char*)>("hbq_filter")),
          modify(lib.get<void (*)(const char*, const char*, int, int)>("hbq_modify")),
          getrules(lib.get<char* (*)(const char*, int)>("hbq_getrules")),
          profile(lib.get<void (*)(const char*, int)>("hbq_profile")),
          getprofile(lib.get<int (*)(const char*)>("hbq_getprofile")),
          getprofiles(lib.get<char* (*)()>("hbq_getprofiles")),
          reset(lib.get<void (*)(const char*, const char*)>("hbq_reset")),
          odoset(lib.get<void (*)(uint32_t, uint32_t)>("hbq_odoset")),
          clear(lib.get<void (*)()>("hbq_clear")),
          dump(lib.get<void (*)()>("hbq_dump")),
          buffer(lib.get<char*>("buffer")) {}

    int (*config)(const char*);
    // Takes the message, its length and the chain name; 1 lets the message pass and 0 holds it
    // back.
    int (*filter)(const char*, int, const char*);
    void (*modify)(const char*, const char*, int, int);
    char* (*getrules)(const char*, int);
    void (*profile)(const char*, int);
    int (*getprofile)(const char*);
    char* (*getprofiles)();
    void (*reset)(const char*, const char*);
    void (*odoset)(uint32_t, uint32_t);
    void (*clear)();
    void (*dump)();
    // The array in which getrules and getprofiles return their text. Copy a result into a string
    // if it is needed after another call that fills the array.
    char* buffer;
};
