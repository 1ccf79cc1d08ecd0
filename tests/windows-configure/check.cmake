# Configures and generates the whole project as for Windows with MinGW (a
# stand-in toolchain and Qt) and checks that the Windows branch took effect:
# ticket-agent.exe is linked for the GUI subsystem with Qt's WinMain and the
# resource script, and CMake's own RC rule compiles that script with windres.
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch dir>
#         -DHOST_MOC=<moc> -DHOST_RCC=<rcc> -P check.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var SOURCE_DIR WORK_DIR HOST_MOC HOST_RCC)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} not set")
    endif()
endforeach()

find_program(WINDRES x86_64-w64-mingw32-windres)
find_program(OBJDUMP x86_64-w64-mingw32-objdump)
find_program(MAKE_PROGRAM make)
if(NOT WINDRES OR NOT OBJDUMP OR NOT MAKE_PROGRAM)
    message("SKIP: MinGW windres/objdump or make not found")
    return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "Unix Makefiles"
        "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake"
        "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
        "-DQt5_DIR=${CMAKE_CURRENT_LIST_DIR}/qt5"
        "-DTA_HOST_MOC=${HOST_MOC}" "-DTA_HOST_RCC=${HOST_RCC}"
        -DBUILD_TESTING=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring for Windows failed:\n${output}")
endif()

set(target_dir "${WORK_DIR}/app/CMakeFiles/ticket-agent.dir")
file(READ "${target_dir}/link.txt" link)
file(GLOB link_files "${target_dir}/objects*" "${target_dir}/linkLibs.rsp")
foreach(f IN LISTS link_files)
    file(READ "${f}" content)
    string(APPEND link " ${content}")
endforeach()

function(expect what pattern)
    if(NOT link MATCHES "${pattern}")
        message(FATAL_ERROR "ticket-agent.exe: ${what} (no '${pattern}' in):\n${link}")
    endif()
endfunction()
expect("not linked for the GUI subsystem" "-mwindows")
expect("Qt's WinMain not linked" "-lqtmain")
expect("resource script not linked" "ticket-agent\\.rc\\.res")
expect("not named ticket-agent.exe" "-o \\.\\./ticket-agent\\.exe")

execute_process(
    COMMAND "${MAKE_PROGRAM}" -C "${WORK_DIR}/app" ticket-agent.rc.res
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the RC rule failed:\n${output}")
endif()
execute_process(
    COMMAND "${OBJDUMP}" -h "${target_dir}/ticket-agent.rc.res"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "pe-x86-64" OR NOT output MATCHES "\\.rsrc")
    message(FATAL_ERROR "the RC rule made no COFF object with a .rsrc section:\n${output}")
endif()
message(STATUS "Windows branch configures and its resource object builds")
