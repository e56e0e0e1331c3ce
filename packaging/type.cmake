# kxcard --type's optional pieces, none of them active as installed: the systemd user unit (not
# enabled), the desktop sessions' autostart entry (Hidden=true) and the udev rule that gives the
# session's user the uinput device, kept where udev does not read it until an administrator
# copies it to /etc/udev/rules.d.
if(WIN32 OR NOT TARGET kxcard)
  return()
endif()
set(kx_type ${KX_PACKAGING_DIR}/type)
set(KX_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${kx_type}/kxcard-type.service.in ${PROJECT_BINARY_DIR}/kxcard-type.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kxcard-type.service DESTINATION lib/systemd/user COMPONENT Runtime)
install(FILES ${kx_type}/kxcard-type.desktop DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart
        COMPONENT Runtime)
install(FILES ${kx_type}/70-kxcard-uinput.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/kxcard/type COMPONENT Runtime)
