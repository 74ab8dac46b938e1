# What `make install`, `cmake --install` and the Debian package (debian/,
# through debhelper) put where.
include(GNUInstallDirs)

# Directories as Debian's policy has them, whatever the umask of whoever
# installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The man page carries the project's version and date, written in by the
# build: the date of SOURCE_DATE_EPOCH where it is set (dpkg-buildpackage
# sets it from debian/changelog, whose files carry it too), which CMake's
# TIMESTAMP honours, else of the latest release in NEWS.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP WIREPRY_MAN_DATE "%Y-%m-%d" UTC)
else()
  set(WIREPRY_MAN_DATE ${WIREPRY_RELEASE_DATE})
endif()
# It is installed as it is: man reads it so, and the Debian package's
# dh_compress compresses it as Debian's policy asks.
configure_file(doc/wirepry.1.in ${PROJECT_BINARY_DIR}/wirepry.1 @ONLY)

install(TARGETS wirepry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${PROJECT_BINARY_DIR}/wirepry.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES completions/wirepry DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  COMPONENT program)
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
