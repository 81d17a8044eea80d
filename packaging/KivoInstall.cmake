# Install locations and man pages for both programs. Every destination is
# relative to the prefix, so a DESTDIR staging install and the packages
# (prefix /usr) put the same tree in place.

# The documentation (README, the shipped example) belongs to the signing
# tool's package, whose directory it shares with that package's copyright.
if(NOT CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/kivoimg-signer" CACHE PATH
      "documentation of the signing tool (DATAROOTDIR/doc/kivoimg-signer)" FORCE)
endif()
include(GNUInstallDirs)

find_program(KIVO_GZIP gzip)

# kivo_gzip_file(<in> <out>): <out> is <in> compressed as Debian ships
# manuals and changelogs: maximum compression, no name or time stamp, so
# the bytes depend on the contents alone.
function(kivo_gzip_file in out)
  execute_process(COMMAND ${KIVO_GZIP} -9n -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${in}")
  endif()
endfunction()

# kivo_man_page(<source> <component>): the page with the release number
# filled in, compressed where gzip is present, installed in section 1.
# configure_file reruns the configure step whenever the source changes.
function(kivo_man_page source component)
  get_filename_component(name ${source} NAME)
  set(page ${PROJECT_BINARY_DIR}/man/${name})
  configure_file(${PROJECT_SOURCE_DIR}/${source} ${page} @ONLY)
  if(KIVO_GZIP)
    kivo_gzip_file(${page} ${page}.gz)
    set(page ${page}.gz)
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
