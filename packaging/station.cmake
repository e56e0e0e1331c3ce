# The station service of the Debian package: kxcard.service (not enabled on install), its options
# in /etc/default/kxcard, its user (sysusers.d, made by postinst) and the polkit rule that lets that
# user reach the readers where pcscd asks polkit. The maintainer scripts also run ldconfig, which
# CPack leaves to scripts of the package's own once there are any.
if(WIN32 OR NOT TARGET kxcard)
  return()
endif()
set(kx_station ${KX_PACKAGING_DIR}/station)
install(CODE "
  set(KX_STATION_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${kx_station}/write-station.cmake\")"
  COMPONENT Runtime)
install(FILES ${kx_station}/kxcard.sysusers DESTINATION lib/sysusers.d RENAME kxcard.conf COMPONENT Runtime)
install(FILES ${kx_station}/kxcard.rules DESTINATION share/polkit-1/rules.d COMPONENT Runtime)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kx_station}/postinst ${kx_station}/postrm ${kx_station}/conffiles)
