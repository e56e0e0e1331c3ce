# Install rules, the CMake package and the pkg-config file; debian/ packages them for Debian and
# packaging/windows-kit.sh makes the Windows kit.
#
# Linux: lib/libKX_Smartcard.so.1.0.2 with soname libKX_Smartcard.so.1, bin/kxcard and its
# manual page, include/uKX_SmartcardIntf.h, lib/cmake/KX_Smartcard and
# lib/pkgconfig/kx_smartcard.pc. Windows: bin/KX_Smartcard.dll and bin/kxcard.exe, the import
# library in lib/, the header and the Pascal unit in include/, and the same CMake package.
# Components: Runtime (what a machine that runs a host needs) and Development (what building one
# needs).
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR share/doc/kx-smartcard CACHE PATH "Documentation (DATAROOTDIR/doc/kx-smartcard)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KX_Smartcard)

if(TARGET KX_Smartcard)
  if(NOT WIN32)
    # The DLL keeps its plain name and carries its version in its version resource.
    set_target_properties(KX_Smartcard PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  # The include directory that host/ gives its users points into the source tree; an installed
  # consumer finds the header under the install prefix instead.
  get_target_property(kx_public_includes KX_Smartcard INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(KX_Smartcard PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${kx_public_includes}>")

  install(TARGETS KX_Smartcard EXPORT KX_SmartcardTargets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/host/uKX_SmartcardIntf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT Development)
  if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/host/uKX_SmartcardIntf.pas DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
            COMPONENT Development)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)

  install(EXPORT KX_SmartcardTargets NAMESPACE KX_Smartcard:: DESTINATION ${KX_CMAKE_PACKAGE_DIR}
          COMPONENT Development)
  configure_package_config_file(${KX_PACKAGING_DIR}/KX_SmartcardConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/KX_SmartcardConfig.cmake
                                INSTALL_DESTINATION ${KX_CMAKE_PACKAGE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KX_SmartcardConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/KX_SmartcardConfig.cmake ${PROJECT_BINARY_DIR}/KX_SmartcardConfigVersion.cmake
          DESTINATION ${KX_CMAKE_PACKAGE_DIR} COMPONENT Development)

  if(NOT WIN32)
    install(CODE "
      set(KX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
      set(KX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
      set(KX_PC_VERSION \"${PROJECT_VERSION}\")
      include(\"${KX_PACKAGING_DIR}/write-pc.cmake\")"
      COMPONENT Development)
  endif()
endif()

if(TARGET kxcard)
  install(TARGETS kxcard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  if(NOT WIN32)
    # An install into any other prefix finds the library beside it, without ldconfig; one into
    # the system's library directory (the Debian packages) needs no search path of its own.
    if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      file(RELATIVE_PATH kx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
      set_target_properties(kxcard PROPERTIES INSTALL_RPATH "$ORIGIN/${kx_bin_to_lib}")
    endif()
    # Debian installs manual pages compressed; man reads them either way.
    set(kx_man ${PROJECT_BINARY_DIR}/kxcard.1.gz)
    add_custom_command(OUTPUT ${kx_man} COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/kxcard.1 > ${kx_man}
                       DEPENDS ${PROJECT_SOURCE_DIR}/docs/kxcard.1 VERBATIM)
    add_custom_target(kxcard_man ALL DEPENDS ${kx_man})
    install(FILES ${kx_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  endif()
endif()

include(${KX_PACKAGING_DIR}/station.cmake)
include(${KX_PACKAGING_DIR}/type.cmake)
