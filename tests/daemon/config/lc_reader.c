/* Reads one section through the flat C interface and prints it as "key=value" lines; keys named
 * as further arguments are looked up with lc_get_directive and printed as "directive key=value". */
#include <stdio.h>
#include <stdlib.h>

#include "config/libkonf.h"

static int print_key(char* section, char* key, char* value, void* user) {
    (void)section;
    (void)user;
    printf("%s=%s\n", key, value);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILE SECTION [KEY...]\n", argv[0]);
        return 2;
    }
    void* handle = lc_open_config(argv[1]);
    if (handle == NULL) {
        printf("not open\n");
        lc_close_config();
        return 1;
    }
    const int result = lc_parse_section(handle, argv[2], print_key, NULL);
    printf("result %d\n", result);
    for (int i = 3; i < argc; ++i) {
        char* value = lc_get_directive(handle, argv[2], argv[i], NULL);
        printf("directive %s=%s\n", argv[i], value);
        free(value);
    }
    lc_close_config();
    return 0;
}
