# Read by cpack before it packs: the packages put files at fixed places (/etc/xdg/autostart,
# the window module beside /usr/bin), which hold only for a build installed under /usr.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages need a build configured with "
    "-DCMAKE_INSTALL_PREFIX=/usr (this one has ${CPACK_PACKAGING_INSTALL_PREFIX}); "
    "scripts/package.sh builds them")
endif()
