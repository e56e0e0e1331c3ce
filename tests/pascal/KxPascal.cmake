# Free Pascal programs for the Windows builds: a cross compiler for this build's CPU, built once
# per build tree from Debian's fpc-source (tests/pascal/fpc-cross.sh), and
# kx_add_pascal_program(NAME SOURCE [UNIT_DIRS dirs...]) that compiles NAME.exe into the current
# binary directory with KX_Smartcard.dll beside it, for a test to run under Wine.
# KX_PASCAL_FOUND tells whether Free Pascal is there. Include it in every directory that
# adds a program.

find_program(KX_FPC fpc)
set(KX_PASCAL_FOUND OFF)
if(NOT WIN32 OR NOT CMAKE_CROSSCOMPILING OR NOT KX_FPC OR NOT TARGET KX_Smartcard)
  if(WIN32 AND NOT KX_FPC)
    message(WARNING "Free Pascal (fp-compiler, fpc-source) not found: the Pascal hosts are not built")
  endif()
  return()
endif()
set(KX_PASCAL_FOUND ON)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kx_fpc_cpu x86_64)
  set(kx_fpc_target win64)
  set(kx_fpc_name ppcrossx64)
else()
  set(kx_fpc_cpu i386)
  set(kx_fpc_target win32)
  set(kx_fpc_name ppcross386)
endif()
set(KX_FPC_DIR ${CMAKE_BINARY_DIR}/fpc-${kx_fpc_cpu}-${kx_fpc_target})
set(KX_FPC_CROSS ${KX_FPC_DIR}/${kx_fpc_name})
if(NOT TARGET kx_fpc_cross)
  add_custom_command(OUTPUT ${KX_FPC_CROSS}
                     COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/fpc-cross.sh ${kx_fpc_cpu} ${KX_FPC_DIR}
                     DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fpc-cross.sh
                     COMMENT "Building the Free Pascal cross compiler and units for ${kx_fpc_target}")
  add_custom_target(kx_fpc_cross DEPENDS ${KX_FPC_CROSS})
endif()

function(kx_add_pascal_program name source)
  cmake_parse_arguments(ARG "" "" "UNIT_DIRS" ${ARGN})
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}.exe)
  set(units ${CMAKE_CURRENT_BINARY_DIR}/${name}.units)
  set(unit_flags -Fu${PROJECT_SOURCE_DIR}/host)
  set(depends ${source} ${PROJECT_SOURCE_DIR}/host/uKX_SmartcardIntf.pas)
  foreach(dir ${ARG_UNIT_DIRS})
    list(APPEND unit_flags -Fu${dir})
    file(GLOB dir_units ${dir}/*.pas)
    list(APPEND depends ${dir_units})
  endforeach()
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${units}
    COMMAND ${KX_FPC_CROSS} -n -T${kx_fpc_target} -P${kx_fpc_cpu} -O2 -vew -Sew -Fu${KX_FPC_DIR}/units/rtl
            ${unit_flags} -FU${units} -FE${CMAKE_CURRENT_BINARY_DIR} -o${exe} ${source}
    # Windows finds a load-time DLL beside the program first.
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:KX_Smartcard> ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${depends} kx_fpc_cross KX_Smartcard
    COMMENT "Free Pascal: ${name}.exe" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})
  if(TARGET kx_fake)
    add_dependencies(${name} kx_fake)
  endif()
endfunction()
