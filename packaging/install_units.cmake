# Runs at install time (install(SCRIPT)), with CMAKE_INSTALL_PREFIX as the install
# was given it. Each unit in ZV_UNITS names its binary as /usr/bin/NAME; that
# becomes PREFIX/BINDIR/NAME, where `cmake --install` puts the binary. DESTDIR is
# left out of the path (the unit runs where the package is unpacked, not in the
# staging tree) but honoured for where the unit is written.
if(IS_ABSOLUTE "${ZV_UNIT_BINDIR}")
  set(bindir "${ZV_UNIT_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${ZV_UNIT_BINDIR}")
endif()

file(MAKE_DIRECTORY "${ZV_UNIT_STAGING_DIR}")
set(staged "")
foreach(unit IN LISTS ZV_UNITS)
  file(READ "${ZV_UNIT_SOURCE_DIR}/${unit}" text)
  if(bindir MATCHES " ")
    # systemd splits a command line at white space unless the word is quoted.
    string(REGEX REPLACE "(^|\n)ExecStart=/usr/bin/([^ \n]+)" "\\1ExecStart=\"${bindir}/\\2\"" text "${text}")
  else()
    string(REGEX REPLACE "(^|\n)ExecStart=/usr/bin/" "\\1ExecStart=${bindir}/" text "${text}")
  endif()
  file(WRITE "${ZV_UNIT_STAGING_DIR}/${unit}" "${text}")
  list(APPEND staged "${ZV_UNIT_STAGING_DIR}/${unit}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES ${staged})
