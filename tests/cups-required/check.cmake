# Configures the whole project on Linux as a machine without the CUPS
# development files would (find_package(Cups) turned off) and checks that
# the configure step stops with an error that names the package to install,
# rather than building a print path without libcups.
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch dir> -P check.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var SOURCE_DIR WORK_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} not set")
    endif()
endforeach()
if(NOT CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux")
    message("SKIP: CUPS is required on Linux only")
    return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}"
        -DCMAKE_DISABLE_FIND_PACKAGE_Cups=ON -DBUILD_TESTING=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${WORK_DIR}")
if(result EQUAL 0)
    message(FATAL_ERROR "configured without libcups:\n${output}")
endif()
if(NOT output MATCHES "libcups2-dev")
    message(FATAL_ERROR "the configure error does not name libcups2-dev:\n${output}")
endif()
message(STATUS "without libcups the configure step stops and names libcups2-dev")
