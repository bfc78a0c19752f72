# The Debian package for the box (cpack in a build configured with
# QUILLHORN_DEB_PACKAGE=ON): the handler in /usr/lib/cgi-bin and the form page
# in /var/www/html, where Debian's web servers look by default, and a lighttpd
# snippet that enables the handler and gives it its settings.

option(QUILLHORN_DEB_PACKAGE "Install in Debian's layout for the Debian package" OFF)
if(NOT QUILLHORN_DEB_PACKAGE)
  return()
endif()

set(QUILLHORN_CGI_DIR /usr/lib/cgi-bin)
set(QUILLHORN_HTDOCS_DIR /var/www/html)
set(QUILLHORN_LIGHTTPD_SNIPPET /etc/lighttpd/conf-available/50-quillhorn.conf)

configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/50-quillhorn.conf.in
               ${CMAKE_BINARY_DIR}/packaging/50-quillhorn.conf @ONLY)
get_filename_component(_snippet_dir ${QUILLHORN_LIGHTTPD_SNIPPET} DIRECTORY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/50-quillhorn.conf DESTINATION ${_snippet_dir})

# lighttpd runs the handler through this link, so that the DOCUMENT_ROOT it
# passes is the one that holds the form page. Relative, so that it also holds
# in a tree unpacked elsewhere.
file(RELATIVE_PATH _link_target ${QUILLHORN_HTDOCS_DIR}/cgi-bin ${QUILLHORN_CGI_DIR}/quillhorn)
file(CREATE_LINK ${_link_target} ${CMAKE_BINARY_DIR}/packaging/quillhorn SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillhorn DESTINATION ${QUILLHORN_HTDOCS_DIR}/cgi-bin)
# An edited snippet survives upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${QUILLHORN_LIGHTTPD_SNIPPET}\n")

# The package names the target's Debian architecture, not the build host's.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|ARM)" AND CMAKE_CXX_COMPILER MATCHES "gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
else()
  message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillhorn)
set(CPACK_PACKAGE_CONTACT "quillhorn developers <quillhorn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web page that starts and stops the loudspeaker's wave player")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A CGI program behind a form page with buttons: each button starts the wave\n"
  "player on one wave file, or stops the playback. Every step is traced as a\n"
  "UDP datagram to port 9514 of localhost.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# posix_spawn_file_actions_addclosefrom_np came with the C library 2.34; the
# package stage checks this against the versions the binary asks for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lighttpd | httpd-cgi")
# The maintainer scripts enable the snippet on install and disable it on
# removal, so one install sets the box up.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/postinst
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
