# Shared part of the ARM toolchain files. They set VELORA_CROSS_TRIPLE (the GNU triple of the
# target) and VELORA_CROSS_QEMU (the user-mode emulator that runs its programs here).
#
# Compilers: <triple>-gcc / <triple>-g++ from PATH. Libraries, headers and CMake packages come
# from the target's multiarch directories (/usr/lib/<triple>, /usr/include/<triple>), or from
# CMAKE_SYSROOT when one is given (-DCMAKE_SYSROOT=/path/to/board/rootfs). Programs the build
# runs (the nanopb generator, the trusted-root bundle tool) are the host's.
set(CMAKE_C_COMPILER ${VELORA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VELORA_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELORA_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the target's .pc files.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${CMAKE_SYSROOT}/usr/lib/${VELORA_CROSS_TRIPLE}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
if(CMAKE_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
endif()

# Target programs (the unit tests, their discovery) run through the emulator when it is
# installed. Their loader and libraries are the target's multiarch ones (libc6:<arch>, whose
# loader sits at /lib/ld-linux-*.so.*), as on the board. Not /usr/<triple>: that loader
# belongs to the cross toolchain's own libc build, and mixed with the multiarch libc.so.6
# (another build of the same version) pthread_create hangs or crashes.
find_program(VELORA_CROSS_QEMU_PATH ${VELORA_CROSS_QEMU})
if(VELORA_CROSS_QEMU_PATH)
  if(CMAKE_SYSROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELORA_CROSS_QEMU_PATH} -L ${CMAKE_SYSROOT})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELORA_CROSS_QEMU_PATH} -L /)
  endif()
endif()
