/*
 * Hands the arguments to tesmor_main() and returns its result as the exit status.
 */
#include "tesmor/tesmor_main.h"

int main(int argc, char** argv) {
    return tesmor_main(argc, argv);
}
