# Targets Windows with MinGW's tools as far as configuring and generating go,
# on a Linux machine without a MinGW compiler. No C++ is compiled: the host
# compiler only stands in for CMake's compiler identification.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_COMPILER_WORKS TRUE)

set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# windres preprocesses with MinGW's gcc by default; the host's cpp does the same job.
set(CMAKE_RC_FLAGS_INIT "--preprocessor=cpp --preprocessor-arg=-DRC_INVOKED")
