# Compiler settings of the project's own code and helpers for tests, fuzz targets and benchmarks.

if(TARVIK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer build: all compiled code carries the coverage instrumentation, so that the fuzzer
# sees the edges of the libraries a target calls, not only those of the target's own file.
option(TARVIK_LIBFUZZER "Build fuzz targets as libFuzzer binaries (clang only)" OFF)
if(TARVIK_LIBFUZZER)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TARVIK_LIBFUZZER needs clang for C and C++ (CC=clang CXX=clang++), "
                            "not ${CMAKE_C_COMPILER_ID}/${CMAKE_CXX_COMPILER_ID}")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
    add_link_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings as errors for code of this project; third-party sources built in-tree opt out.
add_library(tarvik_warnings INTERFACE)
target_compile_options(tarvik_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers
    # GCC 12 at -O2 reports bounds errors inside the JSON library's inlined std::map code that
    # cannot happen (a known false positive of that release).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds>)

# tarvik_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...])
# One test binary; each GoogleTest case becomes its own CTest test. Default label: unit.
function(tarvik_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                          tarvik_warnings)
    # Parameterised cases are named by their suite's name generator; the printed parameter
    # (raw bytes for a struct) stays out of the test name.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # Discovery flattens list-valued properties, so the labels are set by a script that runs
    # after it, on the list of tests it found.
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()

# tarvik_add_fuzz(NAME SOURCES ... LIBS ... CORPUS dir [RUNS n])
# A LLVMFuzzerTestOneInput target. Under GCC it links the project's own driver, which replays the
# seed corpus and a bounded number of mutations; under clang with TARVIK_LIBFUZZER it is a
# libFuzzer binary for longer runs.
function(tarvik_add_fuzz name)
    cmake_parse_arguments(ARG "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_RUNS)
        set(ARG_RUNS 20000)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} tarvik_warnings)
    if(TARVIK_LIBFUZZER)
        # Links libFuzzer's main; the code is instrumented like the rest of this build.
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
        target_link_libraries(${name} PRIVATE tarvik_fuzz_driver)
        add_test(NAME ${name} COMMAND ${name} ${ARG_CORPUS} ${ARG_RUNS})
        set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 600)
    endif()
endfunction()

# tarvik_add_bench(NAME SOURCES ... LIBS ...)
function(tarvik_add_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark tarvik_warnings)
endfunction()

# tarvik_layer(TARGET FOLDER SOURCES ...)
# A static library for one folder of src/core. Its users see only that folder's headers: the
# include root is a directory in the build tree holding one link to the folder, so an include of
# a folder the library does not link fails to compile.
function(tarvik_layer target folder)
    set(root ${PROJECT_BINARY_DIR}/layers/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/core/${folder} ${root}/${folder} SYMBOLIC)
    add_library(${target} STATIC ${ARGN})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PRIVATE tarvik_warnings)
endfunction()
