# Cross build for 32-bit ARM (armhf) with Debian's cross toolchain; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Multiarch packages live under / (libnng-dev:armhf, libgtest-dev:armhf); headers are shared.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# -L / makes qemu use the multiarch armhf libraries of the host, the same glibc the build linked.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
# GCC notes on every use of std::pair and friends that the parameter passing of structures with
# such members changed in GCC 7 on ARM; nothing here links against code built before that.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
