# The real library (VELKORA_ROCM): every library unit compiles with the HIP front end for gfx1151,
# host and device (the exports include kernel headers), against the HIP package find_package(hip)
# finds, and the library links the HIP runtime (amdhip64).
#
# VELKORA_HIP_LANGUAGE, how the units compile:
#   HIP   CMake's HIP language. CMake looks for its package at <ROCm root>/lib/cmake/hip-lang, where
#         ROCm installs it.
#   CXX   the C++ compiler with -x hip --offload-arch=gfx1151 --rocm-path=<the hip package's root>,
#         for HIP packages laid out otherwise (Debian's is under lib/<multiarch>/cmake).
#   AUTO  (default) HIP when a probe project can enable it with this compiler, else CXX.
# VELKORA_DEVICE_LINK (default ON): each unit's gfx1151 code is linked against the device libraries
#   and embedded in the library. OFF is for HIP installs without device libraries for gfx1151: the
#   device side of every unit stops at unoptimised gfx1151 bitcode (velkora_device_objects), the
#   host side at its object (velkora_objects), nothing is linked, and the host objects' HIP runtime
#   symbols are checked against libamdhip64 instead (cmake/hip_symbols.cmake). A compile check,
#   not a library. The gfx1151 machine code of every kernel unit is what the CPU build's gfx1151
#   check (cmake/gfx1151.cmake) generates, with the same compiler at -O3; optimising or generating
#   it here again would double the cost of this build for no further check, so the device side
#   runs the HIP front end (device diagnostics, IR generation) at -O0, a third of its -O3 time.
#   For the same reason the check compiles one unit of each kernel instance family
#   (velkora_instance_repeats, cmake/units.cmake), both sides: the family's other units hold the
#   same source against the same HIP headers with other template arguments, which the gfx1151
#   check compiles for the device and the CPU build for the host. The unit of every entry, its
#   kernels and all host code compile here.

set(VELKORA_HIP_LANGUAGE AUTO CACHE STRING "How units compile in the ROCm build: AUTO, HIP or CXX")
set_property(CACHE VELKORA_HIP_LANGUAGE PROPERTY STRINGS AUTO HIP CXX)
option(VELKORA_DEVICE_LINK "Link each unit's gfx1151 code against the device libraries" ON)

# Can CMake's HIP language be enabled here? Asked of a throw-away project, since a failed
# enable_language() ends the configuration.
function(velkora_hip_language_usable out)
  set(dir "${PROJECT_BINARY_DIR}/CMakeFiles/VelkoraHipProbe")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/CMakeLists.txt"
       "cmake_minimum_required(VERSION ${CMAKE_VERSION})\nproject(probe LANGUAGES HIP)\n")
  set(compiler "${CMAKE_HIP_COMPILER}")
  if(NOT compiler)
    set(compiler "${CMAKE_CXX_COMPILER}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${dir}" -B "${dir}/build" -G "${CMAKE_GENERATOR}"
            "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}" "-DCMAKE_HIP_COMPILER=${compiler}"
            -DCMAKE_HIP_ARCHITECTURES=gfx1151 "-DCMAKE_PREFIX_PATH=${CMAKE_PREFIX_PATH}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

if(VELKORA_HIP_LANGUAGE STREQUAL "AUTO")
  if(NOT DEFINED CACHE{VELKORA_HIP_LANGUAGE_USABLE})
    message(CHECK_START "Can CMake's HIP language be enabled")
    velkora_hip_language_usable(usable)
    set(VELKORA_HIP_LANGUAGE_USABLE ${usable} CACHE INTERNAL "")
    if(usable)
      message(CHECK_PASS "yes")
    else()
      message(CHECK_FAIL "no: units compile as C++ with -x hip (VELKORA_HIP_LANGUAGE=CXX)")
    endif()
  endif()
  if(VELKORA_HIP_LANGUAGE_USABLE)
    set(velkora_hip_language HIP)
  else()
    set(velkora_hip_language CXX)
  endif()
else()
  set(velkora_hip_language ${VELKORA_HIP_LANGUAGE})
endif()

if(velkora_hip_language STREQUAL "HIP")
  set(CMAKE_HIP_ARCHITECTURES gfx1151)
  set(CMAKE_HIP_STANDARD 20)
  set(CMAKE_HIP_STANDARD_REQUIRED ON)
  set(CMAKE_HIP_EXTENSIONS OFF)
  set(CMAKE_HIP_VISIBILITY_PRESET hidden)
  enable_language(HIP)
endif()
find_package(hip REQUIRED CONFIG)
message(STATUS "HIP ${hip_VERSION} from ${hip_DIR}; units compile as ${velkora_hip_language}")

# Options velkora_units() gives every unit.
set(VELKORA_HIP_UNIT_LANGUAGE ${velkora_hip_language})
set(VELKORA_HIP_UNIT_OPTIONS)
if(velkora_hip_language STREQUAL "CXX")
  # The install root holding include/hip, where clang looks for the HIP headers and version.
  get_filename_component(velkora_hip_root "${hip_INCLUDE_DIR}" DIRECTORY)
  list(APPEND VELKORA_HIP_UNIT_OPTIONS
       -x hip --offload-arch=gfx1151 "--rocm-path=${velkora_hip_root}")
endif()
# Which side of a unit a target compiles, from its VELKORA_HIP_PASS property: "host" (the host
# side only, unoptimised: its objects are read for their symbols, never linked), "device" (the
# device side, stopped at unoptimised bitcode before code generation and the device link), or
# unset (both, with the device side linked and embedded).
set(velkora_hip_pass "$<TARGET_PROPERTY:VELKORA_HIP_PASS>")
list(APPEND VELKORA_HIP_UNIT_OPTIONS
     "$<$<STREQUAL:${velkora_hip_pass},host>:--cuda-host-only;-O0>"
     "$<$<STREQUAL:${velkora_hip_pass},device>:--cuda-device-only;-fgpu-rdc;-nogpulib;-O0>")

# vkhip stands for the HIP runtime in the library's targets, as the CPU runtime does on the CPU.
add_library(vkhip INTERFACE)
target_link_libraries(vkhip INTERFACE hip::host)

# The CPU build's stand-in of the HIP runtime header against this HIP's: every function it declares
# exists here with the same signature (cmake/stand_in_signatures.cmake).
set(velkora_signatures "${PROJECT_BINARY_DIR}/stand_in_signatures.cpp")
add_custom_command(
  OUTPUT "${velkora_signatures}"
  COMMAND ${CMAKE_COMMAND} "-DCXX=${CMAKE_CXX_COMPILER}" "-DINCLUDES=${hip_INCLUDE_DIR}"
          "-DSTAND_IN=${PROJECT_SOURCE_DIR}/platform/hip/include/hip/hip_runtime_api.h"
          "-DOUT=${velkora_signatures}" -P ${PROJECT_SOURCE_DIR}/cmake/stand_in_signatures.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/platform/hip/include/hip/hip_runtime_api.h
          ${PROJECT_SOURCE_DIR}/cmake/stand_in_signatures.cmake
  COMMENT "The stand-in HIP runtime header against the real one"
  VERBATIM)
add_custom_target(velkora_stand_in_signatures ALL DEPENDS "${velkora_signatures}")

# velkora_rocm_library(<units...>): what the ROCm build adds to the library targets once they
# exist; <units> are those velkora_objects compiles.
function(velkora_rocm_library)
  # Every host symbol the library uses must resolve in the HIP runtime it links.
  target_link_options(velkora PRIVATE LINKER:--no-undefined)
  if(VELKORA_DEVICE_LINK)
    return()
  endif()
  message(WARNING "VELKORA_DEVICE_LINK is OFF: every unit compiles, host side (velkora_objects) "
                  "and gfx1151 side (velkora_device_objects), and nothing is linked")
  # A host-side object registers its kernels with a code object only the device link makes, so
  # without that link there is no library to link either.
  set_property(TARGET velkora_objects PROPERTY VELKORA_HIP_PASS host)
  set_property(TARGET velkora velkora_internal PROPERTY EXCLUDE_FROM_ALL ON)
  add_library(velkora_device_objects OBJECT ${ARGN})
  set_property(TARGET velkora_device_objects PROPERTY VELKORA_HIP_PASS device)
  target_include_directories(velkora_device_objects PRIVATE
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/csrc)
  target_compile_definitions(velkora_device_objects PRIVATE VELKORA_BUILDING)
  target_link_libraries(velkora_device_objects PRIVATE vkhip vkfileio)

  set(stamp "${PROJECT_BINARY_DIR}/velkora_hip_symbols.txt")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DNM=${CMAKE_NM}" "-DRUNTIME=$<TARGET_FILE:hip::amdhip64>"
            "-DOBJECTS=$<TARGET_OBJECTS:velkora_objects>" "-DSTAMP=${stamp}"
            -P ${PROJECT_SOURCE_DIR}/cmake/hip_symbols.cmake
    DEPENDS $<TARGET_OBJECTS:velkora_objects> ${PROJECT_SOURCE_DIR}/cmake/hip_symbols.cmake
    COMMENT "HIP runtime symbols of the host-side objects"
    VERBATIM)
  add_custom_target(velkora_hip_symbols ALL DEPENDS "${stamp}")
endfunction()
