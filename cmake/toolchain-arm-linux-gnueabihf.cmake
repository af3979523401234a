# Cross build for 32-bit ARM boards (ARMv7 hard-float, Debian armhf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
# Uses Debian's cross compiler (crossbuild-essential-armhf) and the armhf libraries installed
# through multiarch; scripts/cross armhf installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VELORA_CROSS_TRIPLE arm-linux-gnueabihf)
set(VELORA_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/CrossToolchain.cmake)
