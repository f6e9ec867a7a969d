# Install step: the unit file for the installed program, in lib/systemd/system/ of the prefix.
set(WARDEN_PROGRAM "${CMAKE_INSTALL_PREFIX}/bin/warden")
# Inside the quotes of the unit's command line, as the program itself writes it.
string(REPLACE "\\" "\\\\" WARDEN_PROGRAM "${WARDEN_PROGRAM}")
string(REPLACE "\"" "\\\"" WARDEN_PROGRAM "${WARDEN_PROGRAM}")
string(REPLACE "%" "%%" WARDEN_PROGRAM "${WARDEN_PROGRAM}")
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/tesseradservice.service")
message(STATUS "Installing: ${unit}")
configure_file("${WARDEN_UNIT_TEMPLATE}" "${unit}" @ONLY)
