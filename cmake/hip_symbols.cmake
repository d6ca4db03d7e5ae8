# Every HIP runtime symbol the host-side objects use must be exported by the runtime library: the
# check the library's link (--no-undefined) makes, for builds that stop before that link. Symbols
# of the kernels' code-object registration, which only the device link defines, are left out.
#   cmake -DNM=<nm> -DRUNTIME=<libamdhip64.so> -DOBJECTS=<objects> -DSTAMP=<file> -P <this file>
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${NM}" -D --defined-only --format=just-symbols "${RUNTIME}"
                OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${RUNTIME}")
endif()
string(REGEX REPLACE "@[^\n]*" "" exported "${exported}")  # symbol versions: hipMalloc@@hip_4.2
string(REPLACE "\n" ";" exported "${exported}")
execute_process(COMMAND "${NM}" -u --format=just-symbols ${OBJECTS} OUTPUT_VARIABLE used)
string(REPLACE "\n" ";" used "${used}")
list(FILTER used INCLUDE REGEX "^_*hip")
list(FILTER used EXCLUDE REGEX "^__hip_(gpubin_handle|fatbin)")
list(REMOVE_DUPLICATES used)
set(missing)
foreach(sym IN LISTS used)
  if(NOT sym IN_LIST exported)
    list(APPEND missing ${sym})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "not exported by ${RUNTIME}: ${missing}")
endif()
list(LENGTH used n)
file(WRITE "${STAMP}" "${n} HIP runtime symbols resolved\n")
