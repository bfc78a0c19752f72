# What `cmake --install` puts where. The program's own rule is in cgi/; the
# directories come from the QUILLHORN_*_DIR settings, relative ones below the
# prefix as GNUInstallDirs takes them, so a distribution's build passes its
# layout in.

include(GNUInstallDirs)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/../deploy/htdocs/VxMaskeB.htm
        DESTINATION "${QUILLHORN_HTDOCS_DIR}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(QUILLHORN_LIGHTTPD_CONF_DIR STREQUAL "")
  return()
endif()

# lighttpd passes an aliased program the alias's target as its DOCUMENT_ROOT
# (and a second one set by hand comes after it, unseen), so the snippet
# gives the two URLs a document root of their own instead: a directory of
# two links, one to the page and one to the program. Nothing of it lies in
# the server's own document root.
set(QUILLHORN_LIGHTTPD_ROOT "${CMAKE_INSTALL_FULL_DATADIR}/quillhorn/htdocs" CACHE STRING
    "Document root the lighttpd snippet gives the page and the program")

function(_qh_absolute out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# qh_link(LINK TARGET): installs the symbolic link LINK to TARGET, both
# absolute; relative when both lie below the same top directory.
function(_qh_link link target)
  string(REGEX MATCH "^/[^/]*" _top_link "${link}")
  string(REGEX MATCH "^/[^/]*" _top_target "${target}")
  get_filename_component(_dir "${link}" DIRECTORY)
  get_filename_component(_name "${link}" NAME)
  if(_top_link STREQUAL _top_target)
    file(RELATIVE_PATH target "${_dir}" "${target}")
  endif()
  string(MAKE_C_IDENTIFIER "${link}" _id)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/${_id})
  file(CREATE_LINK "${target}" ${CMAKE_BINARY_DIR}/packaging/${_id}/${_name} SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${_id}/${_name} DESTINATION "${_dir}")
endfunction()

_qh_absolute(_program_dir "${QUILLHORN_CGI_DIR}")
_qh_absolute(_page_dir "${QUILLHORN_HTDOCS_DIR}")
# The page the handler answers with: the installed one, or the one
# quillhorn-admind makes from it and the sound list.
set(QUILLHORN_PLAYER_PAGE "${_page_dir}/VxMaskeB.htm" CACHE STRING
    "The player page the lighttpd snippet's document root links to")
set(QUILLHORN_OWNER_PROGRAM "${_program_dir}/quillhorn-owner")
_qh_link("${QUILLHORN_LIGHTTPD_ROOT}/VxMaskeB.htm" "${QUILLHORN_PLAYER_PAGE}")
_qh_link("${QUILLHORN_LIGHTTPD_ROOT}/cgi-bin/quillhorn" "${_program_dir}/quillhorn")

configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/50-quillhorn.conf.in
               ${CMAKE_BINARY_DIR}/packaging/50-quillhorn.conf @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/50-quillhorn.conf
        DESTINATION "${QUILLHORN_LIGHTTPD_CONF_DIR}")
