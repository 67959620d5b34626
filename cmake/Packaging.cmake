# The Debian package, built from the install rules in a tree of its own (README.md):
#   cmake --preset package && cmake --build --preset package && cpack --preset package
# A release package is built with the signing key's settings (update/CMakeLists.txt) and signed
# with `debsigs --sign=origin` before it is published under the release host's
# vantorell/releases/ folder. Without a key the package leaves out the self-update's root helper,
# permission and signature policy, and what they need: the program then only offers the release
# page.
set(VANTORELL_PACKAGE_MAINTAINER "Vantorell releases <releases@vantorell.app>" CACHE STRING
    "Maintainer field of the package: a name and an address in angle brackets")
if(NOT VANTORELL_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "VANTORELL_PACKAGE_MAINTAINER must be a name and an address: \"Name <user@host>\"")
endif()

# The changelog's latest entry is this version: a new version needs its entry first.
set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vantorell \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with an entry for ${PROJECT_VERSION}")
endif()

# Manual pages and the changelog go in compressed, without a time stamp (gzip -9n).
set(packaging_dir ${PROJECT_BINARY_DIR}/packaging)
set(packaging_outputs)
foreach(source vantorell.1 vantorell-desktop.1 changelog)
  add_custom_command(OUTPUT ${packaging_dir}/${source}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_dir}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/${source} > ${packaging_dir}/${source}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source} VERBATIM)
  list(APPEND packaging_outputs ${packaging_dir}/${source}.gz)
endforeach()
add_custom_target(vantorell_package_files ALL DEPENDS ${packaging_outputs})
install(FILES ${packaging_dir}/vantorell.1.gz ${packaging_dir}/vantorell-desktop.1.gz DESTINATION share/man/man1)
install(FILES ${packaging_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/vantorell)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${VANTORELL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recorder and tracklist builder for DJ sets")
# The summary above is the first line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vantorell records DJ sets from a mixer or any other input device and tells
what was played: a timed tracklist found by audio fingerprinting against
your own music library, or by naming released records online through the
AudD recognition service. It levels a take to a broadcast loudness target,
writes WAV, AIFF, FLAC and MP3 files and tracklist files (text, JSON, CUE),
and checks a tracklist against Mixcloud's featured-artist rules.

This package holds the command-line tool vantorell and the desktop program
vantorell-desktop, which also plays and edits a take's tracklist, imports
play history from Serato and rekordbox, and uploads the mix to Mixcloud.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped programs (the build tree keeps them whole, with their debug information). CMake 3.25's
# split debug package lists its files by build paths, which dpkg and lintian refuse.
set(CPACK_STRIP_FILES ON)
# What the desktop program runs: zenity for file dialogs, xdg-open for web pages. The self-update
# checks signatures with debsig-verify and asks for permission through pkexec and polkitd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zenity, xdg-utils")
if(VANTORELL_UPDATE_KEY)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", debsig-verify, pkexec, polkitd")
  # The signature policy is the package's one file in /etc: a configuration file of dpkg's.
  file(WRITE ${packaging_dir}/conffiles "/etc/debsig/policies/${VANTORELL_UPDATE_KEY}/vantorell.pol\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_dir}/conffiles)
endif()
include(CPack)
