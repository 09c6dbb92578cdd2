# Fuzz targets: every src/**/*_fuzz.cpp becomes a libFuzzer executable. The code is built with
# g++ (it needs C++23), instrumented with -fsanitize-coverage=trace-pc,trace-cmp and
# AddressSanitizer, and linked with clang's libFuzzer runtime; the runtime's own trace-pc hook,
# which refuses g++'s instrumentation, is renamed away so cmake/fuzz_coverage.cpp feeds it.
file(GLOB ZEMKO_LIBFUZZER_CANDIDATES /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
list(GET ZEMKO_LIBFUZZER_CANDIDATES 0 ZEMKO_LIBFUZZER)
if(NOT ZEMKO_LIBFUZZER)
  message(FATAL_ERROR "libFuzzer runtime not found: install clang")
endif()
set(ZEMKO_LIBFUZZER_PATCHED ${PROJECT_BINARY_DIR}/libfuzzer-gcc.a)
add_custom_command(OUTPUT ${ZEMKO_LIBFUZZER_PATCHED}
  COMMAND objcopy --redefine-sym __sanitizer_cov_trace_pc=__zemko_libfuzzer_trace_pc
          ${ZEMKO_LIBFUZZER} ${ZEMKO_LIBFUZZER_PATCHED}
  DEPENDS ${ZEMKO_LIBFUZZER})
add_custom_target(zemko_libfuzzer DEPENDS ${ZEMKO_LIBFUZZER_PATCHED})

# Every package but the entry point, instrumented once; each target links what it uses. The
# Protocol Buffers sources are the ones zemko_protos generates.
file(GLOB_RECURSE ZEMKO_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER ZEMKO_FUZZ_SOURCES EXCLUDE REGEX "_test\\.cpp$|_fuzz\\.cpp$|_bench\\.cpp$|/cmd/zemko/")
foreach(proto ${ZEMKO_PROTOS})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${proto})
  string(REGEX REPLACE "\\.proto$" ".pb.cc" generated ${rel})
  list(APPEND ZEMKO_FUZZ_SOURCES ${PROJECT_BINARY_DIR}/gen/${generated})
endforeach()
set(ZEMKO_FUZZ_FLAGS -fsanitize=address -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer)
add_library(zemko_fuzz_core STATIC ${ZEMKO_FUZZ_SOURCES})
add_dependencies(zemko_fuzz_core zemko_protos)
target_include_directories(zemko_fuzz_core PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/gen)
target_compile_definitions(zemko_fuzz_core PUBLIC
  ZEMKO_DEFAULT_PLATFORM_URL="${ZEMKO_DEFAULT_PLATFORM_URL}"
  ZEMKO_DEFAULT_AUTH_HOST="${ZEMKO_DEFAULT_AUTH_HOST}"
  ZEMKO_DEFAULT_PROJECT_DOMAIN="${ZEMKO_DEFAULT_PROJECT_DOMAIN}"
  ZEMKO_DOCKER_INSTALL_URL="${ZEMKO_DOCKER_INSTALL_URL}")
target_compile_options(zemko_fuzz_core PRIVATE ${ZEMKO_FUZZ_FLAGS})
# libcurl is loaded at the first request (src/base/curl_loader.cpp), as in the main build.
target_link_libraries(zemko_fuzz_core PUBLIC
  fmt::fmt yaml-cpp nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
  protobuf::libprotobuf PkgConfig::RE2 PkgConfig::NGHTTP2 PkgConfig::HTTPLIB Threads::Threads
  ${CMAKE_DL_LIBS})

file(GLOB_RECURSE ZEMKO_FUZZ_TARGETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_fuzz.cpp)
foreach(src ${ZEMKO_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} ${PROJECT_SOURCE_DIR}/cmake/fuzz_coverage.cpp)
  target_compile_options(${name} PRIVATE ${ZEMKO_FUZZ_FLAGS})
  # Test helpers shared with the unit tests that replay the kept inputs (tests/support).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -fsanitize=address)
  target_link_libraries(${name} PRIVATE zemko_fuzz_core ${ZEMKO_LIBFUZZER_PATCHED})
  add_dependencies(${name} zemko_libfuzzer)
endforeach()
