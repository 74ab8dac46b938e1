# What `make install`, `cmake --install` and the Debian package (debian/,
# through debhelper) put where.
include(GNUInstallDirs)

# Directories as Debian's policy has them, whatever the umask of whoever
# installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The man page is installed compressed, as Debian's policy asks; -n keeps
# the build reproducible.
function(wirepry_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
endfunction()
# The man page carries the project's version and date, written in by the
# build: the date of SOURCE_DATE_EPOCH where it is set (dpkg-buildpackage
# sets it from debian/changelog, whose files carry it too), which CMake's
# TIMESTAMP honours, else of the latest release in NEWS.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP WIREPRY_MAN_DATE "%Y-%m-%d" UTC)
else()
  set(WIREPRY_MAN_DATE ${WIREPRY_RELEASE_DATE})
endif()
configure_file(doc/wirepry.1.in ${PROJECT_BINARY_DIR}/wirepry.1 @ONLY)
wirepry_gzip(${PROJECT_BINARY_DIR}/wirepry.1 ${PROJECT_BINARY_DIR}/wirepry.1.gz)
add_custom_target(wirepry_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/wirepry.1.gz)

install(TARGETS wirepry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${PROJECT_BINARY_DIR}/wirepry.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES completions/wirepry DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  COMPONENT program)
# The package has the licence in its copyright file, as Debian's policy
# asks, and no copy of it beside.
if(WIREPRY_PACKAGE_BUILD)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
else()
  install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
endif()
