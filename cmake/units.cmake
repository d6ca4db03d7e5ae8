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
