# Kernel units are .hip files. On the CPU target they compile as plain C++; every unit (kernel or
# host) learns its own directory as VELKORA_UNIT_DIR ("csrc/attention/full"), which fatal reports
# from shared headers use to spell the header's path as the unit reaches it.
function(velkora_units target)
  foreach(src IN LISTS ARGN)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(dir "${src}" DIRECTORY)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY
                 COMPILE_DEFINITIONS "VELKORA_UNIT_DIR=\"${rel}\"")
    if(VELKORA_ROCM)
      # The ROCm build compiles every unit with the HIP front end (see cmake/rocm.cmake): the
      # exports include the kernel headers of their launchers.
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} PROPERTY
                   LANGUAGE ${VELKORA_HIP_UNIT_LANGUAGE})
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY
                   COMPILE_OPTIONS ${VELKORA_HIP_UNIT_OPTIONS})
    elseif(src MATCHES "\\.hip$")
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} PROPERTY LANGUAGE CXX)
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -xc++)
    endif()
  endforeach()
endfunction()

# Adds every direct subfolder of the current source folder that has a CMakeLists.txt.
function(velkora_add_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# velkora_instance_repeats(<sources var> <repeats var>)
# Kernel instance units hold the compiled variants of one kernel family, split over several units
# whose names carry a variant token after the family's name (a depth k2048, a geometry g0, a head
# count hq16, a split s16, fq1, a format f2 or "instances": qkv_pair_qk_v_k2048_f1.hip is of family
# qkv_pair_qk_v). The units of one family share their source and differ in the instance table.
# Removes from <sources var> every instance unit but the first (in name order) of its family in its
# folder, and sets <repeats var> to the removed ones, sorted. Units without a variant token (host
# code, entries and their kernels) all stay.
function(velkora_instance_repeats sources_var repeats_var)
  set(sources ${${sources_var}})
  list(SORT sources)
  set(kept)
  set(repeats)
  set(families)
  foreach(src IN LISTS sources)
    set(family)
    set(variant FALSE)
    if(src MATCHES "\\.hip$")
      get_filename_component(name "${src}" NAME_WE)
      string(REPLACE "_" ";" tokens "${name}")
      foreach(token IN LISTS tokens)
        if(token MATCHES "^(k[0-9]+|g[0-9]+|hq[0-9]+|s[0-9]+|fq[0-9]+|f[0-9]+|instances)$")
          set(variant TRUE)
          break()
        endif()
        list(APPEND family ${token})
      endforeach()
    endif()
    get_filename_component(dir "${src}" DIRECTORY)
    string(JOIN "_" family ${family})
    if(variant AND "${dir}/${family}" IN_LIST families)
      list(APPEND repeats "${src}")
    else()
      if(variant)
        list(APPEND families "${dir}/${family}")
      endif()
      list(APPEND kept "${src}")
    endif()
  endforeach()
  set(${sources_var} ${kept} PARENT_SCOPE)
  set(${repeats_var} ${repeats} PARENT_SCOPE)
endfunction()
