# The CPU build compiles against this runtime's HIP header only (platform/hip/include/hip), never a
# HIP installation's, whose declarations the runtime does not implement. Fails when any unit of the
# build reached another hip/ header, by the dependency records of every compile.
#   cmake -DNINJA=<ninja> -DBUILD=<build dir> -DSTAND_IN=<platform/hip/include> -P <this file>
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${NINJA}" -C "${BUILD}" -t deps OUTPUT_VARIABLE deps RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja -t deps failed in ${BUILD}")
endif()
# Custom commands (the gfx1151 check) keep their dependency files apart.
file(GLOB depfiles "${BUILD}/CMakeFiles/d/*.d")
foreach(depfile IN LISTS depfiles)
  file(READ "${depfile}" text)
  string(APPEND deps "${text}")
endforeach()
string(REGEX MATCHALL "[^\n ]*/include/hip/[^\n ]*" headers "${deps}")
list(FILTER headers EXCLUDE REGEX "^${STAND_IN}/hip/")
list(REMOVE_DUPLICATES headers)
if(headers)
  list(JOIN headers "\n  " headers)
  message(FATAL_ERROR "the CPU build reached HIP headers other than its runtime's:\n  ${headers}")
endif()
string(REGEX MATCHALL "${STAND_IN}/hip/hip_runtime_api.h" uses "${deps}")
list(LENGTH uses n)
if(n EQUAL 0)
  message(FATAL_ERROR "no dependency records name ${STAND_IN}/hip/hip_runtime_api.h: build first")
endif()
message(STATUS "${n} compiles include the runtime's hip_runtime_api.h, none another hip/ header")
