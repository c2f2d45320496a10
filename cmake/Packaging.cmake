# The Debian package of the suite, made by `cpack -G DEB` in a build tree:
# what `cmake --install` installs, under /usr, with the dependencies that
# dpkg-shlibdeps reads from executables that are not linked statically.
set(CPACK_PACKAGE_NAME drivepack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "drivepack developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DOS-style backups of directories into ZIP archives on another drive")
set(CPACK_PACKAGE_DESCRIPTION "\
Seven small DOS-style programs that back up directories into ZIP archives
on another drive, carry the archives between drives, restore them and keep
a dated log: packdir, packtree, backrun, carryset, restdir, stamplog and
eachdir. They run on a small DOS machine of their own, whose drive letters
are host directories, with the outside tools the suite ships: reform,
uncover, makej, move and doscmd.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "drivepack developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Linked statically, the executables need no library of the system.
if(NOT DRIVEPACK_LINK_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
