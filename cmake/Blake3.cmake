# The BLAKE3 reference C implementation, built from the sources that Debian's librust-blake3-dev
# installs. Defines the static library target blake3 (include <blake3.h>).

file(GLOB BLAKE3_CANDIDATES LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_CANDIDATES COMPARE NATURAL ORDER DESCENDING)
find_path(BLAKE3_SOURCE_DIR blake3.c blake3.h PATHS ${BLAKE3_CANDIDATES} NO_DEFAULT_PATH
          DOC "Directory with the BLAKE3 reference C sources")
if(NOT BLAKE3_SOURCE_DIR)
    message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c "
                        "(install librust-blake3-dev)")
endif()

add_library(blake3 STATIC
    ${BLAKE3_SOURCE_DIR}/blake3.c
    ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
    ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
target_compile_options(blake3 PRIVATE -w)

# x86-64: the hand-written assembly of every instruction set the toolchain can assemble; the
# library picks the best one at run time. Elsewhere the x86 units are switched off and aarch64
# gets its NEON unit.
include(CheckCCompilerFlag)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    enable_language(ASM)
    foreach(unit sse2 sse41 avx2 avx512)
        string(TOUPPER ${unit} UNIT)
        set(flag -m${unit})
        if(unit STREQUAL "sse41")
            set(flag -msse4.1)
        elseif(unit STREQUAL "avx512")
            set(flag -mavx512f)
        endif()
        check_c_compiler_flag(${flag} BLAKE3_HAVE_${UNIT})
        if(BLAKE3_HAVE_${UNIT})
            target_sources(blake3 PRIVATE ${BLAKE3_SOURCE_DIR}/blake3_${unit}_x86-64_unix.S)
        else()
            target_compile_definitions(blake3 PRIVATE BLAKE3_NO_${UNIT})
        endif()
    endforeach()
else()
    target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2
                                              BLAKE3_NO_AVX512)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        target_sources(blake3 PRIVATE ${BLAKE3_SOURCE_DIR}/blake3_neon.c)
    endif()
endif()
