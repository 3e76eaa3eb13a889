# The Debian package (make package): a build with NORDVELLA_PACKAGED=ON, so the installed program keeps its data in
# ~/Nordvella. Dependencies come from dpkg-shlibdeps; rclone, which the shared-folder mode runs, is recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nordvella)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Nordvella developers")
set(CPACK_PACKAGE_CONTACT "Nordvella developers <dev@nordvella.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "work-time recorder with screenshots while seated")
set(CPACK_PACKAGE_DESCRIPTION "Nordvella records working time for staff who work at a PC away from the
office. The user marks themselves seated or away on a small floating bar or
the tray icon; while seated and inside working hours it takes screenshots of
every monitor, keeps the sessions in a local SQLite database and delivers
them to the organisation's cloud service or, through rclone, to a shared
folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt opens addresses with sensible-browser when the desktop has no opener of its own.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sensible-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rclone, xdg-utils, fonts-noto-cjk, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
