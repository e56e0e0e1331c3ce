# Packages: a Debian package on Linux (cpack -G DEB in the build directory), a zip on Windows
# (the host kit with both DLLs is made by packaging/windows-kit.sh from two builds).
set(CPACK_PACKAGE_NAME kx-smartcard)
set(CPACK_PACKAGE_VENDOR "KX_Smartcard developers")
set(CPACK_PACKAGE_CONTACT "KX_Smartcard developers <kx-smartcard@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "identifiers of the contactless cards on every PC/SC reader")
set(CPACK_PACKAGE_DESCRIPTION
    "KX_Smartcard tells a host application the identifier (UID) of every contactless card placed
on any PC/SC reader of the machine, as upper-case hex text, with a log line for every reader and
card event. This package holds the shared library, its C header, CMake package and pkg-config
file, and kxcard, a command-line host that prints what the library reports.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES /build/ /\\\\.git/)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # dpkg-shlibdeps finds what is linked; the resource manager's library is loaded at run time,
  # so it is named here. Without the daemon the library runs but sees no reader.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS libpcsclite1)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pcscd)
  # A shlibs file for packages built against this one, and ldconfig on install and removal.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # CPack names the build machine's architecture; a cross build's package is the target's
  # (arm64, armhf), and dpkg-shlibdeps then takes the target's libraries' dependencies.
  if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                    OUTPUT_VARIABLE kx_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${kx_deb_arch})
  endif()
endif()

include(CPack)
