# Third-party libraries, all from Debian packages or the npm folder that scripts/install-deps fills.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# Time zones: date/tz over the system zone database (USE_OS_TZDB comes with the target).
find_package(date CONFIG REQUIRED)
if(CORVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

set(CORVANE_NPM_DIR ${PROJECT_SOURCE_DIR}/third_party/npm/node_modules)

# Asio is header-only; standalone mode, no Boost.
add_library(corvane_asio INTERFACE)
target_compile_definitions(corvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(corvane_asio INTERFACE Threads::Threads)

# BLAKE3's official C sources as Debian ships them inside the Rust crate.
file(GLOB CORVANE_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT CORVANE_BLAKE3_DIRS)
list(GET CORVANE_BLAKE3_DIRS -1 CORVANE_BLAKE3_DIR)
if(NOT EXISTS ${CORVANE_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps")
endif()
add_library(corvane_blake3 STATIC
  ${CORVANE_BLAKE3_DIR}/blake3.c
  ${CORVANE_BLAKE3_DIR}/blake3_dispatch.c
  ${CORVANE_BLAKE3_DIR}/blake3_portable.c
  ${CORVANE_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${CORVANE_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${CORVANE_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${CORVANE_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
enable_language(ASM)
target_include_directories(corvane_blake3 SYSTEM PUBLIC ${CORVANE_BLAKE3_DIR})
# The C sources are third-party: no -Werror, no warnings.
target_compile_options(corvane_blake3 PRIVATE -w -Wno-error -O3)

pkg_check_modules(CPP_HTTPLIB IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBCURL IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(PCRE2 IMPORTED_TARGET libpcre2-8)
pkg_check_modules(RE2 IMPORTED_TARGET re2)
pkg_check_modules(SODIUM IMPORTED_TARGET libsodium)
pkg_check_modules(OLM REQUIRED IMPORTED_TARGET olm)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(MIMALLOC IMPORTED_TARGET mimalloc)
# The desktop shell (GTK 3 + WebKitGTK 4.1); only corvane_platform_desktop and its users link it.
pkg_check_modules(WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1)
