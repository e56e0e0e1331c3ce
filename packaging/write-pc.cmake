# Installs kx_smartcard.pc for the prefix being installed to. Run from the install script, where
# CMAKE_INSTALL_PREFIX is that prefix (cmake --install --prefix, or /usr inside the Debian
# package); the caller sets KX_PC_LIBDIR, KX_PC_INCLUDEDIR and KX_PC_VERSION. The file is
# written straight into the destination, so that two installs from one build never share it.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${KX_PC_${dir}}")
    set(KX_PC_FULL_${dir} "${KX_PC_${dir}}")
  else()
    set(KX_PC_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${KX_PC_${dir}}")
    set(KX_PC_${dir} "\${prefix}/${KX_PC_${dir}}")
  endif()
endforeach()
set(kx_pc_file "$ENV{DESTDIR}${KX_PC_FULL_LIBDIR}/pkgconfig/kx_smartcard.pc")
message(STATUS "Installing: ${kx_pc_file}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kx_smartcard.pc.in ${kx_pc_file} @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${kx_pc_file})
