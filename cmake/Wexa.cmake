# Shared build helpers: every library, test, benchmark and fuzz target goes through these.
include_guard(GLOBAL)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld links the large sanitized programs in a fraction of ld's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld WEXA_HAVE_LLD)
if(WEXA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The libraries are only linked inside this tree: thin archives name their objects instead of copying
# hundreds of megabytes of sanitized code.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(wexa_warnings INTERFACE)
target_compile_options(wexa_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 false positives in libstdc++ under optimisation.
  target_compile_options(wexa_warnings INTERFACE -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds
    -Wno-restrict -Wno-stringop-overread)
  # A batch includes its sources, and GCC takes an included file's anonymous-namespace types (test fixtures)
  # for a header's.
  if(WEXA_UNITY)
    target_compile_options(wexa_warnings INTERFACE -Wno-subobject-linkage)
  endif()
endif()

add_library(wexa_sanitize INTERFACE)
if(WEXA_FUZZ)
  # Libraries get coverage instrumentation; only the fuzz executables link the libFuzzer main.
  # Line tables are all a fuzzer's report needs. -O1 (WEXA_FUZZ_OPT) is what libFuzzer is tuned for; a
  # smoke run of seconds per target is built at -O0, in 40 % less time.
  target_compile_options(wexa_sanitize INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined ${WEXA_FUZZ_OPT} -gline-tables-only)
  target_link_options(wexa_sanitize INTERFACE -fsanitize=address,undefined)
elseif(WEXA_SANITIZE)
  # -g1 keeps file and line in the sanitizers' reports at two thirds of full debug info's cost.
  # The test programs' own sources get the address checks only: at -O0 the undefined-behaviour checks
  # cost them a third of their compile time, and the code under test keeps both.
  target_compile_options(wexa_sanitize INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:WEXA_TEST_PROGRAM>>,-fsanitize=address,-fsanitize=address$<COMMA>undefined>
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  target_link_options(wexa_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# In the sanitized build only the number-crunching libraries keep full optimisation, so the tests stay fast;
# the rest is built at -Og, which under the sanitizers compiles in well under half the time of -O2.
set(WEXA_SANITIZE_OPTIMISED wexa_crypto wexa_mls wexa_drop)

if(WEXA_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Two sources of one target must not both define a name in file scope (static or anonymous namespace),
# since a batch compiles them as one.
function(wexa_unity target)
  if(WEXA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${WEXA_UNITY_BATCH})
  endif()
endfunction()

# wexa_library(<name> SOURCES ... [DEPS ...])
# Headers live beside the sources and are included from the repository root: "wexa-crypto/src/hpke.hpp".
function(wexa_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE wexa_warnings)
  target_link_libraries(${name} PUBLIC wexa_sanitize)
  wexa_unity(${name})
  if(WEXA_SANITIZE AND NOT WEXA_FUZZ AND NOT name IN_LIST WEXA_SANITIZE_OPTIMISED)
    target_compile_options(${name} PRIVATE -Og)
  endif()
endfunction()

# wexa_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One gtest program; every test case becomes its own ctest entry so failures are named.
function(wexa_test name)
  if(NOT WEXA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main wexa_warnings)
  target_compile_definitions(${name} PRIVATE WEXA_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # Every test case is its own process: as a position-independent executable a sanitized test program
  # spends seconds at each start applying millions of relocations, so test programs are linked at a fixed
  # address.
  target_link_options(${name} PRIVATE -no-pie)
  set_target_properties(${name} PROPERTIES WEXA_TEST_PROGRAM ON)
  wexa_unity(${name})
  if(WEXA_SANITIZE)
    # The code under test keeps its optimisation; the test programs themselves are not worth a third
    # of the sanitized build's time.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}")
endfunction()

# wexa_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built only in the clang fuzz tree.
# Its source lives in fuzz/, its seed corpus in fuzz/corpus/<name>/.
function(wexa_fuzz name)
  if(NOT WEXA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep IN LISTS A_DEPS)
    if(NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} wexa_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY WEXA_FUZZ_TARGETS ${name})
endfunction()

# wexa_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program, built only with -DWEXA_BENCH=ON.
function(wexa_bench name)
  if(NOT WEXA_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main wexa_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY WEXA_BENCH_TARGETS ${name})
endfunction()

# Writes the lists of fuzz and benchmark targets for the scripts; called last by the top-level file.
function(wexa_write_target_lists)
  foreach(kind FUZZ BENCH)
    get_property(targets GLOBAL PROPERTY WEXA_${kind}_TARGETS)
    string(TOLOWER ${kind} lower)
    file(WRITE ${PROJECT_BINARY_DIR}/${lower}-targets.txt "")
    foreach(t IN LISTS targets)
      file(APPEND ${PROJECT_BINARY_DIR}/${lower}-targets.txt "${t}\n")
    endforeach()
  endforeach()
endfunction()
