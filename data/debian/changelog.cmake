# Run by cpack after it staged the package's files: the Debian changelog, with
# the package's Maintainer in its trailer, compressed without name or time.
file(READ "${CPACK_TARN_CHANGELOG}" text)
string(REPLACE "@TARN_PACKAGE_MAINTAINER@" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" text "${text}")
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_TARN_DOCDIR}")
file(WRITE "${doc}/changelog.Debian" "${text}")
execute_process(COMMAND gzip -9 -n -f "${doc}/changelog.Debian" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip could not compress ${doc}/changelog.Debian")
endif()
file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
