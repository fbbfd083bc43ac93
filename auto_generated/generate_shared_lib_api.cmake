# Writes shared_lib_api.cpp from its template. Run at build time:
#   cmake -DTEMPLATE=<.cpp.in> -DOUTPUT=<.cpp> -DMODULE_NAME=<name> -P generate_shared_lib_api.cmake
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment when it is set, which makes the
# output reproducible; otherwise it is the time of the run. Always UTC.
foreach(var TEMPLATE OUTPUT MODULE_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate_shared_lib_api.cmake needs -D${var}=...")
  endif()
endforeach()

set(TIMESTAMP_MARKER "BUILD_TS")
set(IMAGE_BUILD_LABEL "ATRIUM_DSP_IMG_R2")
set(IMAGE_VERSION "1.0")
# Array sizes including the terminating zero.
set(ENGINEERING_BUILD_ID_BYTES 71)
set(HALVIX_BUILD_ID_BYTES 100)

string(TIMESTAMP build_time "%a_%b_%d_%H:%M:%S_UTC_%Y" UTC)
set(stamp "${TIMESTAMP_MARKER}_${TIMESTAMP_MARKER}_${build_time}")
set(ENGINEERING_BUILD_ID "${stamp}_${MODULE_NAME}")
set(HALVIX_BUILD_ID "${stamp}_${IMAGE_BUILD_LABEL}_${IMAGE_VERSION}_${MODULE_NAME}")

foreach(id ENGINEERING_BUILD_ID HALVIX_BUILD_ID)
  string(LENGTH "${${id}}" length)
  if(NOT length LESS ${${id}_BYTES})
    message(FATAL_ERROR "${id} \"${${id}}\" does not fit in ${${id}_BYTES} bytes")
  endif()
endforeach()

configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
