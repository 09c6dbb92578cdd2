# How the executables link their libraries, chosen for start-up time: every shared object costs
# the dynamic loader its mapping, relocation and page faults on every run, also for commands that
# never use it.
#
# - yaml-cpp, RE2, protobuf and nghttp2 are linked from Debian's static archives (ZEMKO_STATIC_DEPS,
#   on by default), so only the code used is in the executable and none of it is relocated at
#   start. Their headers are the same either way.
# - libcurl is not linked at all: src/base/curl_loader.cpp loads it with its thirty dependencies
#   when the first request is made (the package depends on libcurl4).
option(ZEMKO_STATIC_DEPS "Link yaml-cpp, RE2, protobuf and nghttp2 from their static archives" ON)

set(ZEMKO_ARCHIVE_DEPS "")
if(ZEMKO_STATIC_DEPS)
  foreach(lib yaml-cpp re2 protobuf nghttp2)
    find_library(ZEMKO_${lib}_ARCHIVE NAMES lib${lib}.a REQUIRED)
    list(APPEND ZEMKO_ARCHIVE_DEPS ${ZEMKO_${lib}_ARCHIVE})
  endforeach()
  # protobuf's archive uses zlib for its gzip streams. RE2's pkg-config flags compile everything
  # with -pthread; the archives are built so too.
  find_package(ZLIB REQUIRED)
  add_library(zemko_pthread_flag INTERFACE)
  target_compile_options(zemko_pthread_flag INTERFACE -pthread)
  list(APPEND ZEMKO_ARCHIVE_DEPS ZLIB::ZLIB zemko_pthread_flag)
else()
  list(APPEND ZEMKO_ARCHIVE_DEPS yaml-cpp protobuf::libprotobuf PkgConfig::RE2 PkgConfig::NGHTTP2)
endif()
