# The sanitizer build's share of the kernel instance units.
#
# Most of the library's compile time is in its kernel instance units (velkora_instance_repeats in
# cmake/units.cmake). With VELKORA_KERNEL_OBJECTS_FROM naming the plain build's folder, the
# sanitizer build compiles with the sanitizers every host-side unit, every unit without a variant
# token (the entries and their kernels) and the first unit of each family in each folder; the
# family's other units are linked as the plain build compiled them. Uninstrumented code runs beside
# instrumented code, unchecked itself: the sanitizers see every kernel family through one unit of
# it, and the instance units compile once for both builds.

# velkora_split_instance_units(<sources var> <objects var> <plain build dir>)
# Removes the reused units from <sources var> and sets <objects var> to their objects in the plain
# build (what its target velkora_objects compiles).
function(velkora_split_instance_units sources_var objects_var plain_dir)
  if(NOT EXISTS "${plain_dir}/CMakeCache.txt")
    message(FATAL_ERROR "VELKORA_KERNEL_OBJECTS_FROM: ${plain_dir} is not a configured build "
                        "(scripts/test.sh configures and builds it before the sanitizer build)")
  endif()
  set(sources ${${sources_var}})
  velkora_instance_repeats(sources repeats)
  set(objects)
  foreach(src IN LISTS repeats)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
    list(APPEND objects "${plain_dir}/CMakeFiles/velkora_objects.dir/${rel}.o")
  endforeach()
  # Built by the plain build, not here: a missing object stops this build with ninja's "missing and
  # no known rule to make it", and a newer one relinks what holds it.
  set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${sources_var} ${sources} PARENT_SCOPE)
  set(${objects_var} ${objects} PARENT_SCOPE)
endfunction()
