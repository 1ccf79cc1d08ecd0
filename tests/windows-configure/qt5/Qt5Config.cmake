# A stand-in for Qt 5 for Windows: imported targets with no files, and the
# host's moc and rcc for AUTOMOC/AUTORCC. Enough to configure and generate.
# Qt5::Core brings Qt5::WinMain into WIN32_EXECUTABLE targets as the real
# package does; its "-lqtmain" shows in the link line when that happens.
set(Qt5_VERSION 5.15.0)
set(Qt5Core_VERSION_MAJOR 5)
set(Qt5Core_VERSION_MINOR 15)
set(Qt5Core_VERSION_PATCH 0)

foreach(component Core ${Qt5_FIND_COMPONENTS})
    if(NOT TARGET Qt5::${component})
        add_library(Qt5::${component} INTERFACE IMPORTED)
        set_target_properties(Qt5::${component} PROPERTIES
            INTERFACE_QT_MAJOR_VERSION 5)
    endif()
    set(Qt5${component}_FOUND TRUE)
endforeach()

if(NOT TARGET Qt5::moc)
    add_executable(Qt5::moc IMPORTED)
    set_target_properties(Qt5::moc PROPERTIES IMPORTED_LOCATION "${TA_HOST_MOC}")
    add_executable(Qt5::rcc IMPORTED)
    set_target_properties(Qt5::rcc PROPERTIES IMPORTED_LOCATION "${TA_HOST_RCC}")
    add_library(Qt5::WinMain INTERFACE IMPORTED)
    set_target_properties(Qt5::WinMain PROPERTIES INTERFACE_LINK_LIBRARIES "-lqtmain")
    set_property(TARGET Qt5::Core APPEND PROPERTY INTERFACE_LINK_LIBRARIES
        "$<$<BOOL:$<TARGET_PROPERTY:WIN32_EXECUTABLE>>:Qt5::WinMain>")
endif()


set(Qt5_FOUND TRUE)
