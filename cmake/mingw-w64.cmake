# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads,
# the flavour the Windows Qt was built with). Qt itself is found through
# CMAKE_PREFIX_PATH, e.g. -DCMAKE_PREFIX_PATH=<dir>/qt5-mingw64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TICKET_AGENT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TICKET_AGENT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TICKET_AGENT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TICKET_AGENT_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${TICKET_AGENT_MINGW_TRIPLET}-objdump)

# Libraries and headers come from the MinGW sysroot and the Windows Qt only;
# programs (moc, rcc) run on this machine.
# The Qt prefixes named in CMAKE_PREFIX_PATH count as roots of their own.
set(CMAKE_FIND_ROOT_PATH /usr/${TICKET_AGENT_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
