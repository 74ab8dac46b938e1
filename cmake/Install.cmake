# What `make install`, `cmake --install` and the Debian package put where.
include(GNUInstallDirs)

# Directories as Debian's policy has them, whatever the umask of whoever
# installs or builds the package: so the package is the same bytes for
# every builder.
set(WIREPRY_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${WIREPRY_DIRECTORY_PERMISSIONS})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${WIREPRY_DIRECTORY_PERMISSIONS})

# Man pages and the Debian changelog are installed compressed, as Debian's
# policy asks; -n keeps the build reproducible.
function(wirepry_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
endfunction()
# The man page carries the project's version and date, written in by the
# build: the date is the one the package's files carry
# (scripts/source-date-epoch), so that both say the same.
execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/source-date-epoch
  OUTPUT_VARIABLE WIREPRY_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -d @${WIREPRY_SOURCE_DATE_EPOCH} +%Y-%m-%d
  OUTPUT_VARIABLE WIREPRY_MAN_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(doc/wirepry.1.in ${PROJECT_BINARY_DIR}/wirepry.1 @ONLY)
wirepry_gzip(${PROJECT_BINARY_DIR}/wirepry.1 ${PROJECT_BINARY_DIR}/wirepry.1.gz)
wirepry_gzip(${PROJECT_SOURCE_DIR}/doc/changelog.Debian ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_target(wirepry_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/wirepry.1.gz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)

install(TARGETS wirepry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${PROJECT_BINARY_DIR}/wirepry.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES completions/wirepry DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  COMPONENT program)
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)

# Only the Debian package carries these. The version has no Debian
# revision, so it is a native package, whose changelog is changelog.gz.
install(FILES doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.gz
  COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wirepry)
set(CPACK_PACKAGE_VENDOR "the wirepry authors")
set(CPACK_PACKAGE_CONTACT "The wirepry authors <wirepry@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP frame reports with hex dumps, on libpcap")
set(CPACK_PACKAGE_DESCRIPTION
  "wirepry listens on one Ethernet interface in promiscuous mode, lets only\n"
  "UDP through, and prints a plain-text report of every captured frame: the\n"
  "packet number, the IPv4 or IPv6 addresses, the protocol, the ports, the\n"
  "UDP length and checksum fields, and the payload as a hex-and-ASCII dump.\n"
  "It never reads past what was captured, whatever a frame's lengths claim.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL program debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
include(CPack)
