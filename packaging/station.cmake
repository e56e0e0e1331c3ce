# The station's service: kxcard.service (the kxcard package does not enable it), its options in
# /etc/default/kxcard, its user (sysusers.d, made when the package is configured) and the polkit
# rule that lets that user reach the readers where pcscd asks polkit.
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
