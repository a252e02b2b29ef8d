# Install-time half of karveld.service: ExecStart names the binary under the
# prefix given to `cmake --install --prefix`, not the one configured. Each
# binary path is made in a directory of its own, so that installs to two
# prefixes at once never write over each other's unit.
if(IS_ABSOLUTE "${KARVELD_SERVICE_BINDIR}")
  set(KARVELD_BIN "${KARVELD_SERVICE_BINDIR}/karveld")
else()
  set(KARVELD_BIN "${CMAKE_INSTALL_PREFIX}/${KARVELD_SERVICE_BINDIR}/karveld")
endif()
string(MD5 karveld_service_key "${KARVELD_BIN}")
set(karveld_service "${KARVELD_SERVICE_WORK}/${karveld_service_key}/karveld.service")
configure_file("${KARVELD_SERVICE_IN}" "${karveld_service}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${karveld_service}")
