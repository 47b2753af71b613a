# What the Debian package adds to the installed program (metadata, manual page, documents) and the
# CPack settings that build it; tools/paquete.sh is the command that makes the .deb.
set(PARLOX_ID_APPSTREAM example.parlox.Parlox)
install(FILES data/${PARLOX_ID_APPSTREAM}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Manual page and changelog are installed compressed, as Debian wants them; -n keeps the output
# the same from one build to the next.
find_program(GZIP gzip REQUIRED)
foreach(fuente parlox.1 changelog)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${fuente}.gz
                     COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/data/${fuente} > ${CMAKE_BINARY_DIR}/${fuente}.gz
                     DEPENDS ${CMAKE_SOURCE_DIR}/data/${fuente})
endforeach()
add_custom_target(documentos ALL DEPENDS ${CMAKE_BINARY_DIR}/parlox.1.gz ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/parlox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz data/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parlox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_CONTACT "Parlox maintainers <maintainers@users.noreply.c-seed-aa7dbe23.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serverless chat for the computers of a local network")
# The synopsis comes from the summary above; this is the extended description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Parlox is a chat program for a local network that needs no server. Every
running copy listens on TCP port 64000 for the others and connects to the
ones picked from its contact book; every line typed goes to every connected
copy, and all of them share one conversation. Its interface is in Spanish.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the binary links, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
