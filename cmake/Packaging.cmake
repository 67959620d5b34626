# The Debian package, built from the install rules: `cpack -G DEB` in the build folder. Sign it
# with `debsigs --sign=origin` before publishing it under the release host's
# vantorell/releases/ folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(VANTORELL_PACKAGE_CONTACT "Vantorell releases" CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_CONTACT ${VANTORELL_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Recorder and tracklist builder for DJ sets")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The self-update checks signatures with debsig-verify and asks for permission through pkexec.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "debsig-verify, pkexec | policykit-1")
include(CPack)
