# The sanitizer build's share of the kernel instance units.
#
# Most of the library's compile time is in its instance units: the compiled variants of one kernel
# family, split over several units whose names carry a variant token after the family's name (a
# depth k2048, a geometry g0, a head count hq16, a split s16, fq1, a format f2 or "instances":
# qkv_pair_qk_v_k2048_f1.hip is of family qkv_pair_qk_v). With VELKORA_KERNEL_OBJECTS_FROM naming
# the plain build's folder, the sanitizer build compiles with the sanitizers every host-side unit,
# every unit without a variant token (the entries and their kernels) and the first unit (in name
# order) of each family in each folder; the family's other units are linked as the plain build
# compiled them. Uninstrumented code runs beside instrumented code, unchecked itself: the
# sanitizers see every kernel family through one unit of it, and the instance units compile once
# for both builds.

# velkora_split_instance_units(<sources var> <objects var> <plain build dir>)
# Removes the reused units from <sources var> and sets <objects var> to their objects in the plain
# build (what its target velkora_objects compiles).
function(velkora_split_instance_units sources_var objects_var plain_dir)
  if(NOT EXISTS "${plain_dir}/CMakeCache.txt")
    message(FATAL_ERROR "VELKORA_KERNEL_OBJECTS_FROM: ${plain_dir} is not a configured build "
                        "(scripts/test.sh configures and builds it before the sanitizer build)")
  endif()
  set(sources ${${sources_var}})
  list(SORT sources)
  set(kept)
  set(objects)
  set(families)
  foreach(src IN LISTS sources)
    get_filename_component(name "${src}" NAME_WE)
    get_filename_component(dir "${src}" DIRECTORY)
    set(family)
    set(variant FALSE)
    if(src MATCHES "\\.hip$")
      string(REPLACE "_" ";" tokens "${name}")
      foreach(token IN LISTS tokens)
        if(token MATCHES "^(k[0-9]+|g[0-9]+|hq[0-9]+|s[0-9]+|fq[0-9]+|f[0-9]+|instances)$")
          set(variant TRUE)
          break()
        endif()
        list(APPEND family ${token})
      endforeach()
    endif()
    if(NOT variant)
      list(APPEND kept "${src}")
      continue()
    endif()
    string(JOIN "_" family ${family})
    if(NOT "${dir}/${family}" IN_LIST families)
      list(APPEND families "${dir}/${family}")
      list(APPEND kept "${src}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
    list(APPEND objects "${plain_dir}/CMakeFiles/velkora_objects.dir/${rel}.o")
  endforeach()
  # Built by the plain build, not here: a missing object stops this build with ninja's "missing and
  # no known rule to make it", and a newer one relinks what holds it.
  set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${sources_var} ${kept} PARENT_SCOPE)
  set(${objects_var} ${objects} PARENT_SCOPE)
endfunction()
