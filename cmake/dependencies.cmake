# Every third-party dependency is a Debian 12 package installed by scripts/setup.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
# Asio and Beast compile their own functions once, in this library, rather than inline in every
# file; the switch must be the same for every file of a program, so it is set for all of them.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(tarnbeck_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_source.cc
                                 ${PROJECT_SOURCE_DIR}/cmake/asio_ssl_source.cc)
target_link_libraries(tarnbeck_asio PUBLIC Boost::headers Threads::Threads OpenSSL::SSL)
target_compile_definitions(tarnbeck_asio PUBLIC BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)

find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# The json type's own functions and its parser and serializer compile once, in this library:
# cmake/json/nlohmann/json.hpp comes before the installed header for every target that uses
# nlohmann_json and declares them extern (a unity batch that parses and writes JSON compiles in
# about a tenth less time in the sanitizer build).
add_library(tarnbeck_json STATIC ${PROJECT_SOURCE_DIR}/cmake/json_source.cc)
target_include_directories(tarnbeck_json BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/json)
target_include_directories(nlohmann_json::nlohmann_json BEFORE INTERFACE
                           ${PROJECT_SOURCE_DIR}/cmake/json)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE tarnbeck_json)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

find_library(RSYNC_LIBRARY rsync REQUIRED)
find_path(RSYNC_INCLUDE_DIR librsync.h REQUIRED)
add_library(tarnbeck_rsync INTERFACE)
target_link_libraries(tarnbeck_rsync INTERFACE ${RSYNC_LIBRARY})
target_include_directories(tarnbeck_rsync INTERFACE ${RSYNC_INCLUDE_DIR})

if(TARNBECK_BENCH)
  find_package(benchmark REQUIRED)
endif()

if(TARNBECK_DESKTOP)
  pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
endif()

# Python with the packages scripts/setup installs (Debian's own interpreter).
set(TARNBECK_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter for the cloud stand-in and e2e tests")
# Every pytest file runs through this, which gives each run a temporary folder of its own.
set(TARNBECK_PYTEST ${TARNBECK_PYTHON} ${PROJECT_SOURCE_DIR}/testing/run_pytest.py)

# BLAKE3: the official C implementation with its x86-64 SIMD code, compiled from the sources
# that Debian's librust-blake3-dev installs. The folder is found through the package's file list.
execute_process(COMMAND dpkg-query -L librust-blake3-dev OUTPUT_VARIABLE blake3_files ERROR_QUIET)
string(REGEX MATCH "[^\n]*/c/blake3\\.c" blake3_c "${blake3_files}")
if(NOT blake3_c)
  file(GLOB blake3_c /usr/share/cargo/registry/blake3-*/c/blake3.c)
  list(GET blake3_c -1 blake3_c)
endif()
if(NOT EXISTS "${blake3_c}")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup)")
endif()
get_filename_component(BLAKE3_SOURCE_DIR ${blake3_c} DIRECTORY)
enable_language(ASM)
# blake3_split.c holds blake3.c itself plus the entry points for hashing one update's subtrees
# on several threads (Blake3Hasher::update_wide).
add_library(tarnbeck_blake3 STATIC
  ${PROJECT_SOURCE_DIR}/core/base/blake3_split.c
  ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c
  ${BLAKE3_SOURCE_DIR}/blake3_portable.c
  ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tarnbeck_blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
target_include_directories(tarnbeck_blake3 PRIVATE ${PROJECT_SOURCE_DIR})
# Sanitizers add nothing to vetted assembly and slow hashing down in every test.
set_target_properties(tarnbeck_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(tarnbeck_blake3 PRIVATE -O3 -fno-sanitize=all)
# Not our code: a warning a newer compiler finds in it is reported but does not stop the build.
target_compile_options(tarnbeck_blake3 PRIVATE -Wno-error)
