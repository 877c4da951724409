# The Debian package (scripts/package.sh): what `cmake --install` lays out,
# plus what Debian asks of every package (copyright, changelog, manual pages),
# packed by CPack's DEB generator. Included after the program's own install
# rules, which shell/CMakeLists.txt holds.
include(GNUInstallDirs)

set(TROVELLA_MAINTAINER "Trovella developers <trovella@users.noreply.github.com>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS trovella-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and the changelog compressed, reproducibly (no
# name or time stamp in the gzip header).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(docs_dir ${PROJECT_BINARY_DIR}/package-docs)
set(compressed "")
foreach(source man/trovella.1 man/trovella-cli.1 changelog)
  get_filename_component(name ${source} NAME)
  set(out ${docs_dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_dir}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/data/${source} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/data/${source}
    COMMENT "Compressing data/${source}")
  list(APPEND compressed ${out})
endforeach()
add_custom_target(trovella_package_docs ALL DEPENDS ${compressed})

install(FILES ${docs_dir}/trovella.1.gz ${docs_dir}/trovella-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/data/copyright ${docs_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The user units of an unattended cleanup, installed and never enabled: a
# user enables the timer (README).
install(FILES ${PROJECT_SOURCE_DIR}/data/trovella-clean.service
              ${PROJECT_SOURCE_DIR}/data/trovella-clean.timer
        DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trovella)
set(CPACK_PACKAGE_VENDOR trovella)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "finds and deletes regenerable build, dependency and cache directories")
# The extended description, in plain lines; CPack puts the summary before it
# and indents it as dpkg wants, an empty line becoming a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Trovella gives developers their disk back. It finds the directories that
tools can make again (node_modules, target, __pycache__, dist, build, venv
and the rest of its 21 built-in names) below a folder, measures them in
parallel, shows them grouped by project, by kind or as one list, and
deletes the ones you tick, permanently, with live progress.

The package holds the desktop program (GTK 3 and WebKitGTK) and
trovella-cli, the same engine on the command line.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TROVELLA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed from the binaries' shared libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# trovella_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the package: no source archive next to it.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
