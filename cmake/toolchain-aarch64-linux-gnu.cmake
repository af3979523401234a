# Cross build for 64-bit ARM boards (aarch64, Debian arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
# Uses Debian's cross compiler (crossbuild-essential-arm64) and the arm64 libraries installed
# through multiarch; scripts/cross arm64 installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELORA_CROSS_TRIPLE aarch64-linux-gnu)
set(VELORA_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/CrossToolchain.cmake)
