# The version the binaries report: the project's version, and the commit when
# built from a git checkout (`git describe`, looked at again at every build).
# Gives ZV_BUILD_INFO_SOURCE, the generated source to compile into the library
# that holds server/ops, and the target ZV_BUILD_INFO_TARGET that writes it.
set(ZV_BUILD_INFO_SOURCE ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
set(ZV_BUILD_INFO_TARGET zantvelk_build_info)
add_custom_target(${ZV_BUILD_INFO_TARGET}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${ZV_BUILD_INFO_SOURCE}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${ZV_BUILD_INFO_SOURCE}
  COMMENT "build info"
  VERBATIM)
