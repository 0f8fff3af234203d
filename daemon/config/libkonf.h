/* Flat C interface of the configuration reader; it works on one global reader instance. */
#pragma once

#include "config/konf_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per key line with heap copies that are valid during the call only. */
typedef int (*lc_callback)(char* section, char* key, char* value, void* user);

/* Replaces the global reader by one for path; returns it, or NULL when the file did not open. */
KONF_EXPORT void* lc_open_config(const char* path);
KONF_EXPORT void lc_close_config(void);
/* The handle is not used; -1 without an open reader. */
KONF_EXPORT int lc_parse_section(void* handle, const char* section, lc_callback callback,
                                 void* user);
/* A heap copy of the key's value, "" when absent; the caller frees it. */
KONF_EXPORT char* lc_get_directive(void* handle, const char* section, const char* key, void* user);

#ifdef __cplusplus
}
#endif
