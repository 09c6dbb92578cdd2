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

# Only the packages the manifest reader reaches, so the instrumented build stays small.
file(GLOB_RECURSE ZEMKO_FUZZ_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/manifest/*.cpp ${PROJECT_SOURCE_DIR}/src/plex/*.cpp
  ${PROJECT_SOURCE_DIR}/src/deployable/*.cpp ${PROJECT_SOURCE_DIR}/src/artifact_engine/digest.cpp
  ${PROJECT_SOURCE_DIR}/src/artifact_engine/document/*.cpp
  ${PROJECT_SOURCE_DIR}/src/artifact_engine/directory/*.cpp ${PROJECT_SOURCE_DIR}/src/base/*.cpp)
list(FILTER ZEMKO_FUZZ_SOURCES EXCLUDE REGEX "_test\\.cpp$|_fuzz\\.cpp$|_bench\\.cpp$")
set(ZEMKO_FUZZ_FLAGS -fsanitize=address -fsanitize-coverage=trace-pc,trace-cmp -fno-omit-frame-pointer)
add_library(zemko_fuzz_core STATIC ${ZEMKO_FUZZ_SOURCES})
target_include_directories(zemko_fuzz_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(zemko_fuzz_core PRIVATE ${ZEMKO_FUZZ_FLAGS})
target_link_libraries(zemko_fuzz_core PUBLIC
  fmt::fmt yaml-cpp nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::RE2 Threads::Threads)

file(GLOB_RECURSE ZEMKO_FUZZ_TARGETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_fuzz.cpp)
foreach(src ${ZEMKO_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} ${PROJECT_SOURCE_DIR}/cmake/fuzz_coverage.cpp)
  target_compile_options(${name} PRIVATE ${ZEMKO_FUZZ_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=address)
  target_link_libraries(${name} PRIVATE zemko_fuzz_core ${ZEMKO_LIBFUZZER_PATCHED})
  add_dependencies(${name} zemko_libfuzzer)
endforeach()
