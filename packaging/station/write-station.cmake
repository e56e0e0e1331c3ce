# Installs kxcard.service and its options file for the prefix being installed to. Run from the
# install script, where CMAKE_INSTALL_PREFIX is that prefix (/usr inside the Debian package, whose
# options file is /etc/default/kxcard); the caller sets KX_STATION_BINDIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KX_ETCDIR /etc)
else()
  set(KX_ETCDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(KX_BINDIR ${CMAKE_INSTALL_PREFIX}/${KX_STATION_BINDIR})
set(kx_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kxcard.service")
set(kx_options "$ENV{DESTDIR}${KX_ETCDIR}/default/kxcard")
message(STATUS "Installing: ${kx_unit}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kxcard.service.in ${kx_unit} @ONLY)
message(STATUS "Installing: ${kx_options}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kxcard.default ${kx_options} COPYONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${kx_unit} ${kx_options})
