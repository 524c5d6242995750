# Every third-party library comes from the distribution's packages (see scripts/setup.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_program(PROTOC protoc REQUIRED)

# Unicode case mapping and properties (a C library; linked statically everywhere).
find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(UTF8PROC_ARCHIVE NAMES libutf8proc.a REQUIRED)
add_library(kavro_utf8proc INTERFACE)
target_include_directories(kavro_utf8proc SYSTEM INTERFACE ${UTF8PROC_INCLUDE_DIR})
target_compile_definitions(kavro_utf8proc INTERFACE UTF8PROC_STATIC)
target_link_libraries(kavro_utf8proc INTERFACE ${UTF8PROC_ARCHIVE})

# The extension links gRPC, protobuf, abseil and RE2 as shared libraries, which
# the release build bundles into the wheel (scripts/release.sh). Debian's static
# archives of them cannot go into a shared object: they are compiled as
# position-independent *executable* code, which reaches data in other libraries
# (libstdc++ type information, glibc's stderr, ...) through PC-relative
# relocations that assume copy relocations, and several (protobuf, RE2, parts of
# abseil) use the local-exec TLS model; the linker refuses both in a shared
# object.
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kavro_asio INTERFACE)
target_include_directories(kavro_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kavro_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kavro_asio INTERFACE Threads::Threads)

if(KAVRO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
endif()

if(KAVRO_BUILD_PYTHON OR KAVRO_BUILD_TESTS)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.SABIModule)
endif()
