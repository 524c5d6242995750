# Every third-party library comes from the distribution's packages (see scripts/setup.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Standalone Asio and valijson are header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kavro_asio INTERFACE)
target_include_directories(kavro_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kavro_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kavro_asio INTERFACE Threads::Threads)

find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)
add_library(kavro_valijson INTERFACE)
target_include_directories(kavro_valijson SYSTEM INTERFACE ${VALIJSON_INCLUDE_DIR})

if(KAVRO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
endif()

if(KAVRO_BUILD_PYTHON OR KAVRO_BUILD_TESTS)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.SABIModule)
endif()
