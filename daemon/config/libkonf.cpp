/*
 * Lets C code use the C++ reader through one file-wide reader and one file-wide callback pointer.
 * Opening deletes the previous reader, so handles returned earlier dangle, and a parse reaches the
 * C function through an adapter that converts each string.
 */
#include "config/libkonf.h"

#include <cstdlib>
#include <cstring>

#include "config/libconfig.h"

namespace {

libconfig* cfg = nullptr;
lc_callback callb = nullptr;

// The copies give the C callback writable strings; they are freed here, so it must not free them.
int callback(const std::string& section, const std::string& key, const std::string& value,
             void* user) {
    char* s = strdup(section.c_str());
    char* k = strdup(key.c_str());
    char* v = strdup(value.c_str());
    const int result = callb(s, k, v, user);
    free(s);
    free(k);
    free(v);
    return result;
}

}  // namespace

void* lc_open_config(const char* path) {
    delete cfg;
    // A null path becomes an empty one, which the reader leaves unopened.
    cfg = new libconfig(path != nullptr ? path : "");
    return cfg->isopen() ? cfg : nullptr;
}

void lc_close_config(void) {
    delete cfg;
    cfg = nullptr;
}

int lc_parse_section(void*, const char* section, lc_callback cb, void* user) {
    if (cfg == nullptr || section == nullptr || cb == nullptr)
        return -1;
    callb = cb;
    return cfg->parse_section(section, callback, user);
}

char* lc_get_directive(void*, const char* section, const char* key, void*) {
    if (cfg == nullptr || section == nullptr || key == nullptr)
        return strdup("");
    return strdup(cfg->get_attribute(section, key, nullptr).c_str());
}
