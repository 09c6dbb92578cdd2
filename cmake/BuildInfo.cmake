# Build metadata stamped into the executable on every build: version, short commit, UTC build time.
set(ZEMKO_BUILD_INFO_CPP ${PROJECT_BINARY_DIR}/gen/build_info.cpp)
add_custom_target(zemko_build_info
  COMMAND ${CMAKE_COMMAND}
    -DOUT=${ZEMKO_BUILD_INFO_CPP}
    -DVERSION=${PROJECT_VERSION}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -P ${PROJECT_SOURCE_DIR}/cmake/StampBuildInfo.cmake
  BYPRODUCTS ${ZEMKO_BUILD_INFO_CPP}
  COMMENT "Stamping build metadata")
