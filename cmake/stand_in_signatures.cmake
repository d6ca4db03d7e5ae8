# The CPU runtime's HIP header follows the real one: every function it declares must exist in the
# HIP headers with the same signature. Writes a C++ unit that includes the real header, names each
# function in a using-declaration (fails where the real API has no such function) and repeats the
# stand-in's declaration with C linkage (fails on another return or parameter type), and compiles
# it.
#   cmake -DCXX=<C++ compiler> -DSTAND_IN=<stand-in header> -DINCLUDES=<dirs> -DOUT=<unit.cpp>
#         -P <this file>
cmake_minimum_required(VERSION 3.25)
file(READ "${STAND_IN}" text)
string(REGEX MATCHALL "\nVKHIP_API [^;]*" decls "${text}")  # declarations, not the #define
set(uses "")
set(redecls "")
foreach(decl IN LISTS decls)
  string(REGEX REPLACE "[ \n]+" " " decl "${decl}")
  string(STRIP "${decl}" decl)
  string(REGEX MATCH "([A-Za-z_0-9]+) ?\\(" name "${decl}")
  set(name "${CMAKE_MATCH_1}")
  # The code-object registration entries belong to compiler-generated code; the HIP headers do not
  # declare them.
  if(name MATCHES "^(__hipRegister|__hipUnregister)")
    continue()
  endif()
  string(APPEND uses "using ::${name};\n")
  string(APPEND redecls "${decl};\n")
endforeach()
file(WRITE "${OUT}" "#include <hip/hip_runtime_api.h>
#if HIP_VERSION_MAJOR < 6
/* HIP 5.x has no versioned device-property names; 6.0 and newer map the unversioned ones onto
 * them, as the stand-in does. */
#define hipDeviceProp_tR0600 hipDeviceProp_t
#define hipGetDevicePropertiesR0600 hipGetDeviceProperties
#endif
#define VKHIP_API
namespace uses {
${uses}}
extern \"C\" {
${redecls}}
")
set(flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" -std=c++20 -D__HIP_PLATFORM_AMD__=1 -fsyntax-only -Werror ${flags}
                        "${OUT}"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the stand-in HIP header departs from the real one (${OUT}):\n${err}")
endif()
