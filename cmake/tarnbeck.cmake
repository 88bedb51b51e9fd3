# Project-wide compile settings and the helpers every folder uses to declare its targets.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(TARNBECK_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine machinery trips these without a real fault.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> -Wno-maybe-uninitialized)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_EXPERIMENTAL_STRING_VIEW)
# An optimised build with debug information keeps that information beside each object (.dwo)
# rather than in the objects, libraries and programs: the programs a user runs, installs or
# copies into an update slot stay small, and a debugger in the build folder still finds it.
# The programs themselves are then stripped (tarnbeck_split_program_debug), their remaining
# debug sections kept in "<program>.debug" beside them, which the program names.
option(TARNBECK_SPLIT_DEBUG "Optimised builds with debug info keep it beside the programs" ON)
if(TARNBECK_SPLIT_DEBUG)
  # Without -gno-pubnames the split form adds name indexes larger than all the rest.
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-gsplit-dwarf> $<$<CONFIG:RelWithDebInfo>:-gno-pubnames>)
endif()

# A program a user runs or installs: in an optimised build with debug info, its debug sections
# move to "<program>.debug" beside it and the program keeps only a link to that file. That file
# is compressed (zlib, which debuggers read as it is): GCC 12 writes the split form's name
# indexes whatever -gno-pubnames says, and they take most of its size (the agent's: 470 MB
# plain, 48 MB compressed). It is compressed before the link is added, as the link holds the
# file's checksum.
# Both files are written beside their final names and renamed over them: objcopy rewriting a
# file in place opens it for writing, which the system refuses ("Text file busy") while that
# program runs, as an agent of the same build folder may during a rebuild. A rename leaves the
# running copy its own file.
function(tarnbeck_split_program_debug target)
  if(NOT TARNBECK_SPLIT_DEBUG OR NOT CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(program $<TARGET_FILE_NAME:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib
            ${program} ${program}.debug.new
    COMMAND ${CMAKE_COMMAND} -E rename ${program}.debug.new ${program}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${program}.debug
            ${program} ${program}.new
    COMMAND ${CMAKE_COMMAND} -E rename ${program}.new ${program}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

if(TARNBECK_FUZZ)
  # Every library gets libFuzzer's coverage instrumentation; only fuzz programs link its main.
  # UBSan's "function" check is left out: clang 14 places the type data it needs in front of
  # each function, and for the split-off parts of a coroutine (Asio's awaitables, in every
  # library that runs a protocol) that data lands in another section, so the assembler stops with
  # "Cannot represent a difference across sections". The check only catches calls through a
  # function pointer of the wrong type; every other UBSan check stays on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang 14 finds no std::expected in libstdc++ 12; this header supplies the part we use.
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/testing/fuzz/std_expected_compat.h>")
endif()

if(TARNBECK_SANITIZE)
  # UBSan's null, alignment and pointer-overflow checks sit on nearly every member access and
  # pointer step; without optimisation they make the large coroutine files take half as long
  # again to compile and fill the programs with check records. AddressSanitizer still stops at
  # any access through a null or stray pointer, with its stack; x86 has no alignment faults.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null,pointer-overflow
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # UBSan keeps a record per check, with pointers in it, and GCC does not fold the records of
  # inline functions that many files instantiate. A position-independent executable carries one
  # relocation per pointer and, at every start, writes them all into private memory (about
  # 700 MiB for the agent with every check on, which ran the end-to-end tests' machine out of
  # memory). Linked at a fixed address, the records stay in the file, read only when a check
  # fails.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()

# lld links a sanitizer test program about five times faster than the default linker, and a
# build whose objects all come from the cache is mostly linking. An empty TARNBECK_LINKER, or a
# linker the compiler cannot use, keeps the compiler's default.
set(TARNBECK_LINKER lld CACHE STRING "Linker the compiler is told to use (-fuse-ld=); empty for its default")
if(TARNBECK_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${TARNBECK_LINKER} TARNBECK_LINKER_${TARNBECK_LINKER}_WORKS)
  if(TARNBECK_LINKER_${TARNBECK_LINKER}_WORKS)
    add_link_options(-fuse-ld=${TARNBECK_LINKER})
  else()
    message(STATUS "The compiler cannot link with ${TARNBECK_LINKER}: its default linker is used")
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC collects its heap at 128 MiB by default; the large coroutine files compile about a tenth
  # faster when it waits until 512 MiB.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=524288>)
endif()

option(TARNBECK_UNITY "Compile each target's sources in unity batches (see tarnbeck_unity)" ON)
set(TARNBECK_UNITY_BATCH_SIZE 8 CACHE STRING "Most sources in one unity batch")

# Precompiled headers: the standard library, Asio's coroutine pieces, fmt and nlohmann-json are
# included by most files, and parsing them is most of the time of a small file. Libraries and test
# programs each share one precompiled header, built once by a host target with the same flags
# (-fPIC for libraries, -fPIE and GoogleTest's definitions for tests). The headers are forced into
# every file of those targets, so a missing include of them goes unnoticed here; the fuzz build
# (clang, no precompiled headers) still finds it.
# A precompiled header names the build folder it was made in, so ccache finds none of the files
# that use it when a clone in another folder builds the same commit. Unity batches already parse
# the shared headers once per batch, so with them the build goes without precompiled headers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TARNBECK_FUZZ AND NOT TARNBECK_UNITY)
  set(pch_default ON)
else()
  set(pch_default OFF)
endif()
option(TARNBECK_PCH "Share precompiled headers between the libraries and between the tests"
       ${pch_default})
set(TARNBECK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <fmt/format.h> <nlohmann/json.hpp>)

# Set up once, by the first target that asks: the hosts need the dependency targets.
function(tarnbeck_pch_hosts)
  if(TARGET tarnbeck_pch_library)
    return()
  endif()
  add_library(tarnbeck_pch_library STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_host.cc)
  target_link_libraries(tarnbeck_pch_library PRIVATE tarnbeck_asio nlohmann_json::nlohmann_json
                        fmt::fmt spdlog::spdlog)
  target_precompile_headers(tarnbeck_pch_library PRIVATE ${TARNBECK_PCH_HEADERS})
  add_executable(tarnbeck_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch_host_main.cc)
  target_link_libraries(tarnbeck_pch_test PRIVATE tarnbeck_asio nlohmann_json::nlohmann_json
                        fmt::fmt spdlog::spdlog GTest::gtest GTest::gmock)
  target_precompile_headers(tarnbeck_pch_test PRIVATE ${TARNBECK_PCH_HEADERS}
                            <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# tarnbeck_use_pch(<target> library|test)
function(tarnbeck_use_pch target kind)
  if(NOT TARNBECK_PCH)
    return()
  endif()
  tarnbeck_pch_hosts()
  target_precompile_headers(${target} REUSE_FROM tarnbeck_pch_${kind})
endfunction()

# Unity batches: at -O0 most of a file's compile time goes to the coroutine bodies and the Asio
# and Beast templates its headers pull in, generated again in every file that uses them. A target
# compiles its sources in batches instead: one generated file per batch includes a few of them.
# The batch files include the sources by their path from the repository root (found through the
# include root), so the preprocessed text names no absolute folder and a clone in another folder
# hits the same ccache entries. Sources with their own compile settings, sources outside the
# repository and the files named in TARNBECK_UNITY_EXCLUDE compile alone. A batch takes sources
# in the order the target lists them until it holds TARNBECK_UNITY_BATCH_SIZE of them.

# tarnbeck_unity(<target>)
function(tarnbeck_unity target)
  if(NOT TARNBECK_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  get_target_property(exclude ${target} TARNBECK_UNITY_EXCLUDE)
  # Batches are lists of "<source as listed>|<path from the repository root>" joined by ",".
  set(batch "")
  set(batches "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cc$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
    get_source_file_property(definitions ${path} DIRECTORY ${target_dir} COMPILE_DEFINITIONS)
    get_source_file_property(options ${path} DIRECTORY ${target_dir} COMPILE_OPTIONS)
    cmake_path(GET path FILENAME name)
    if(NOT inside OR definitions OR options OR (exclude AND name IN_LIST exclude))
      continue()
    endif()
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    list(APPEND batch "${source}|${relative}")
    list(LENGTH batch count)
    if(count EQUAL TARNBECK_UNITY_BATCH_SIZE)
      list(JOIN batch "," joined)
      list(APPEND batches ${joined})
      set(batch "")
    endif()
  endforeach()
  list(LENGTH batch count)
  if(count GREATER 1)
    list(JOIN batch "," joined)
    list(APPEND batches ${joined})
  endif()
  set(index 0)
  foreach(joined IN LISTS batches)
    string(REPLACE "," ";" members "${joined}")
    set(text "")
    foreach(member IN LISTS members)
      string(REPLACE "|" ";" parts "${member}")
      list(GET parts 0 source)
      list(GET parts 1 relative)
      string(APPEND text "#include \"${relative}\"\n")
      list(REMOVE_ITEM sources ${source})
    endforeach()
    # file(CONFIGURE) leaves the file alone when its text is unchanged.
    set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cc)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes the included sources for headers and warns that their types in unnamed
      # namespaces have no linkage where a template holds them; in a batch that is the intent.
      set_source_files_properties(${file} DIRECTORY ${target_dir} PROPERTIES
                                  COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    list(APPEND sources ${file})
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
endfunction()

# tarnbeck_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library whose include root is the repository root, so headers are included as
# "core/base/result.h".
function(tarnbeck_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  tarnbeck_use_pch(${name} library)
  # Deferred to the end of the folder, so that source properties set after this call count.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tarnbeck_unity [[${name}]])")
endfunction()

# tarnbeck_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest program registered in CTest as one test. Tests get a fresh temporary folder
# through TEST_TMPDIR and run from the build folder.
function(tarnbeck_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarnbeck_test_main GTest::gtest GTest::gmock)
  tarnbeck_use_pch(${name} test)
  # Deferred to the end of the folder, so that source properties set after this call count.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tarnbeck_unity [[${name}]])")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The test main ends with 77 when tests were skipped and none failed.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit;${ARG_LABELS}"
    SKIP_RETURN_CODE 77
    ENVIRONMENT "TARNBECK_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARNBECK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# The fuzz build lists its libFuzzer programs here, one a line: "<name> <corpus> <max_len>";
# scripts/fuzz reads it.
if(TARNBECK_FUZZ)
  set(TARNBECK_FUZZ_LIST ${PROJECT_BINARY_DIR}/fuzz_targets.txt)
  file(WRITE ${TARNBECK_FUZZ_LIST} "")
endif()

# tarnbeck_fuzz(<name> SOURCES ... DEPS ... CORPUS <dir> [MAX_LEN <bytes>])
# Under TARNBECK_FUZZ (clang) a libFuzzer program; under any build, a plain test that replays
# every file of the corpus through the same entry point. MAX_LEN (default 4096) is the largest
# input a fuzzing run makes up; pick it to cover a few records of the format.
function(tarnbeck_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(TARNBECK_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    file(APPEND ${TARNBECK_FUZZ_LIST} "${name} ${ARG_CORPUS} ${ARG_MAX_LEN}\n")
  endif()
  add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz/replay_main.cc)
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  # Deferred to the end of the folder, so that source properties set after this call count.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tarnbeck_unity [[${name}_replay]])")
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES TIMEOUT 300 LABELS "unit;fuzz")
endfunction()

# tarnbeck_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark program (built only with TARNBECK_BENCH). Benchmarks compare against a
# baseline measured in the same run; they are not part of the test suite.
function(tarnbeck_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARNBECK_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
