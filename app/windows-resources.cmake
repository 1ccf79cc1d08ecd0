# The Windows side of ticket-agent: resource script and manifest.
#
# The resource script and the manifest are generated on every platform, so
# that the resource test can compile them with MinGW's windres on Linux too.

# Windows versions have four parts; missing ones count as 0.
foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
        set(TA_VERSION_${part} 0)
    else()
        set(TA_VERSION_${part} ${PROJECT_VERSION_${part}})
    endif()
endforeach()
set(TA_VERSION_FOUR
    "${TA_VERSION_MAJOR}.${TA_VERSION_MINOR}.${TA_VERSION_PATCH}.${TA_VERSION_TWEAK}")

# The executable's icon is the very file built into the resource tree.
set(TA_ICON_FILE "${PROJECT_SOURCE_DIR}/resources/labelicon.ico")
set(TA_MANIFEST_FILE "${CMAKE_CURRENT_BINARY_DIR}/ticket-agent.manifest")
set(TA_RESOURCE_SCRIPT "${CMAKE_CURRENT_BINARY_DIR}/ticket-agent.rc")

configure_file(ticket-agent.manifest.in "${TA_MANIFEST_FILE}" @ONLY)
configure_file(ticket-agent.rc.in "${TA_RESOURCE_SCRIPT}" @ONLY)

if(WIN32)
    # ticket-agent is a WIN32_EXECUTABLE (no console window); Qt5::WinMain,
    # which Qt5::Core links into such targets, turns WinMain into main().
    target_sources(ticket-agent PRIVATE "${TA_RESOURCE_SCRIPT}")
    # The script's RT_MANIFEST carries the manifest; the icon and manifest
    # are not sources the RC rule sees, so name them as dependencies.
    set_property(SOURCE "${TA_RESOURCE_SCRIPT}" APPEND PROPERTY
        OBJECT_DEPENDS "${TA_ICON_FILE}" "${TA_MANIFEST_FILE}")
    if(MSVC)
        # link.exe would otherwise add a second manifest with the same id.
        target_link_options(ticket-agent PRIVATE /MANIFEST:NO)
    endif()
endif()
