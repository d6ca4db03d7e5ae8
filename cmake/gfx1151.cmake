# gfx1151 compile check: every kernel unit (.hip) is compiled by clang for gfx1151, device only,
# without any HIP installation (-nogpulib -nogpuinc; the device layer spells out what it needs).
# -nohipwrapperinc: when clang finds a ROCm installation on the machine it otherwise puts its
# standard-library wrapper headers first, which expect the HIP headers and break every unit.
# Each unit leaves its assembly and a resource report (VGPRs, SGPRs, scratch, spills, LDS,
# occupancy per kernel) in the build folder; a spill or any scratch use fails the build.
find_program(VELKORA_HIP_CLANG NAMES clang++-19 clang++ HINTS /usr/lib/llvm-19/bin REQUIRED)
find_program(VELKORA_CXXFILT NAMES llvm-cxxfilt-19 llvm-cxxfilt HINTS /usr/lib/llvm-19/bin REQUIRED)

# -ffp-contract=off: HIP fuses a * b + c into one FMA by default, even across statements, while the
# CPU target (no FMA in the baseline x86-64) rounds the product and the sum apart. Kernels ask for a
# fused multiply-add with fmaf where they want one, so both targets round alike.
set(VELKORA_GFX1151_FLAGS -x hip --offload-arch=gfx1151 --cuda-device-only -nogpulib -nogpuinc
    -nohipwrapperinc -O3 -std=c++20 -ffp-contract=off -Rpass-analysis=kernel-resource-usage)

# velkora_gfx1151_check(<name> SOURCES <files...> [INCLUDES <dirs...>])
# Adds target <name> (part of ALL) and writes <build>/<name>.txt, the report of all its units.
function(velkora_gfx1151_check name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  set(includes ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform/hip/include
      ${PROJECT_SOURCE_DIR}/csrc ${ARG_INCLUDES})
  set(reports)
  foreach(src IN LISTS ARG_SOURCES)
    if(NOT src MATCHES "\\.hip$")
      continue()
    endif()
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
    get_filename_component(reldir "${rel}" DIRECTORY)
    set(out "${PROJECT_BINARY_DIR}/gfx1151/${rel}")
    set(flags ${VELKORA_GFX1151_FLAGS} "-DVELKORA_UNIT_DIR=\"${reldir}\"")
    foreach(inc IN LISTS includes)
      list(APPEND flags "-I${inc}")
    endforeach()
    list(JOIN flags "|" flagstr)
    add_custom_command(
      OUTPUT "${out}.s" "${out}.resources.txt"
      COMMAND ${CMAKE_COMMAND} "-DCLANG=${VELKORA_HIP_CLANG}" "-DCXXFILT=${VELKORA_CXXFILT}"
              "-DSRC=${src}" "-DOUT=${out}" "-DFLAGS=${flagstr}"
              -P ${PROJECT_SOURCE_DIR}/cmake/gfx1151_unit.cmake
      DEPENDS "${src}" ${PROJECT_SOURCE_DIR}/cmake/gfx1151_unit.cmake
      DEPFILE "${out}.d"
      COMMENT "gfx1151 ${rel}"
      VERBATIM)
    list(APPEND reports "${out}.resources.txt")
  endforeach()
  set(summary "${PROJECT_BINARY_DIR}/${name}.txt")
  add_custom_command(
    OUTPUT "${summary}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${summary}" "-DIN=${reports}"
            -P ${PROJECT_SOURCE_DIR}/cmake/gfx1151_summary.cmake
    DEPENDS ${reports} ${PROJECT_SOURCE_DIR}/cmake/gfx1151_summary.cmake
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${summary}")
endfunction()

# velkora_gfx1151_expect(<test> <unit relative to the source dir> <regex> [AS_OFTEN_AS <regex>]
# [ABSENT]): a ctest that passes when the unit's gfx1151 assembly contains the pattern (e.g. a WMMA
# instruction), with AS_OFTEN_AS exactly as many times as the second pattern, and with ABSENT when
# it does not contain it at all (e.g. a call to a function the device build leaves undefined).
# The pattern is a POSIX extended regex over the whole file ('.' and bracket expressions match a
# newline too). The check is a small program (tools/asm_expect.cpp): there are hundreds of these
# tests, and a CMake script a test cost a tenth of a second each to start and read its file.
add_executable(velkora_asm_expect ${PROJECT_SOURCE_DIR}/tools/asm_expect.cpp)
function(velkora_gfx1151_expect test unit pattern)
  cmake_parse_arguments(arg "ABSENT" "AS_OFTEN_AS" "" ${ARGN})
  set(options)
  if(arg_AS_OFTEN_AS)
    list(APPEND options --as-often-as "${arg_AS_OFTEN_AS}")
  endif()
  if(arg_ABSENT)
    list(APPEND options --absent)
  endif()
  add_test(NAME ${test} COMMAND velkora_asm_expect "${PROJECT_BINARY_DIR}/gfx1151/${unit}.s"
           "${pattern}" ${options})
endfunction()
