// The flat interface of the position filter library, for hosts that load it with dlopen. The
// host calls it from one thread at a time; all texts it returns stay owned by the library.
#pragma once

#include <cstdint>

#include "trackfilter/hbq_flist.h"
#include "trackfilter/trackfilter_export.h"

extern "C" {

HBQ_EXPORT int hbq_config(const char* line);
// 1: the message passes, 0: it is dropped. A null chain passes everything.
HBQ_EXPORT int hbq_filter(const char* data, int length, const char* chain);
HBQ_EXPORT void hbq_modify(const char* chain, const char* pattern, int time, int distance);
HBQ_EXPORT void hbq_dump(void);
HBQ_EXPORT void hbq_debug(int level);
HBQ_EXPORT char* hbq_getrules(const char* chain, int profile);
HBQ_EXPORT void hbq_profile(const char* chain, int profile);
HBQ_EXPORT int hbq_getprofile(const char* chain);
HBQ_EXPORT char* hbq_getprofiles(void);
// A null selector resets every profile of the chain.
HBQ_EXPORT void hbq_reset(const char* chain, const char* selector);
HBQ_EXPORT void hbq_odoset(uint32_t distance, uint32_t total);
HBQ_EXPORT void hbq_clear(void);

}  // extern "C"

constexpr int kTextBufferBytes = 1024;

extern HBQ_EXPORT hbq_flist list;
// The last text of hbq_getrules or hbq_getprofiles.
extern HBQ_EXPORT char buffer[kTextBufferBytes];
// Raised by one for every rule built.
extern HBQ_EXPORT int cid;
