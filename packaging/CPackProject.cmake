# Read by cpack when it makes the packages: the viewer depends on the velmora2 of the same
# version and release (a release given as `cpack -D CPACK_DEBIAN_PACKAGE_RELEASE=N` included).
set(CPACK_DEBIAN_VIEWER_PACKAGE_DEPENDS
  "velmora2 (= ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
