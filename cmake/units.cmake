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
    if(src MATCHES "\\.hip$" AND VELKORA_ROCM)
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} PROPERTY LANGUAGE HIP)
    elseif(src MATCHES "\\.hip$")
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} PROPERTY LANGUAGE CXX)
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -xc++)
    endif()
  endforeach()
endfunction()
