# What `cmake --install` puts in place and what the Debian package holds:
#   bin/dialpool, bin/dialctl (checks one dial-up machine by hand)
#   lib/systemd/system/dialpool.service, dialpool-node.service
#   SYSCONFDIR/dialpool/fleet.toml (the example; never overwritten)
#   share/doc/dialpool/README.md, fleet.toml.example
#   share/dialpool/ip2region.db (when the region database is in the build)
# The package: cmake --preset package && cmake --build --preset package &&
# cpack --preset package (a Release tree in build/pkg with prefix /usr).
include(GNUInstallDirs)

set(DIALPOOL_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/dialpool)
set(DIALPOOL_DATA_DIR ${CMAKE_INSTALL_FULL_DATADIR}/dialpool)
set(DIALPOOL_FLEET_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/dialpool/fleet.toml)
set(packaging_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)

install(TARGETS dialpool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dialctl)
    install(TARGETS dialctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Units name the installed paths, so they are written for this prefix.
foreach(unit dialpool.service dialpool-node.service)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${unit}.in ${packaging_out}/${unit} @ONLY)
    install(FILES ${packaging_out}/${unit} DESTINATION lib/systemd/system)
endforeach()

# The fleet file is the operator's once it is there: an install over an
# edited one keeps it (the package's copy is a conffile: dpkg asks).
set(example_fleet ${CMAKE_CURRENT_LIST_DIR}/fleet.toml)
install(FILES ${example_fleet} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dialpool RENAME fleet.toml.example)
install(CODE "
    set(fleet \"\$ENV{DESTDIR}${DIALPOOL_FLEET_FILE}\")
    if(EXISTS \"\${fleet}\")
        message(STATUS \"Kept: \${fleet}\")
    else()
        file(INSTALL DESTINATION \"${CMAKE_INSTALL_FULL_SYSCONFDIR}/dialpool\" TYPE FILE
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ FILES \"${example_fleet}\")
    endif()")
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/dialpool)

# The region database for `dialpool node`, where the node helper's set-up
# leaves it.
set(DIALPOOL_REGION_DB ${CMAKE_SOURCE_DIR}/build/ip2region/ip2region.db CACHE FILEPATH
    "Region database installed to share/dialpool/ when the file exists")
if(EXISTS ${DIALPOOL_REGION_DB})
    install(FILES ${DIALPOOL_REGION_DB} DESTINATION ${CMAKE_INSTALL_DATADIR}/dialpool)
endif()

# Debian package.
foreach(script postinst prerm postrm conffiles)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in ${packaging_out}/debian/${script} @ONLY)
endforeach()
file(CHMOD ${packaging_out}/debian/postinst ${packaging_out}/debian/prerm ${packaging_out}/debian/postrm
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${packaging_out}/debian/conffiles PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(DIALPOOL_PACKAGE_MAINTAINER "dialpool maintainers <dialpool@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dialpool)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pool of fresh proxies from a fleet of dial-up machines")
set(CPACK_PACKAGE_DESCRIPTION "dialpool drives a fleet of dial-up machines running dialserver: it redials
each machine every few minutes and at once when a crawler reports a ban, keeps
the live proxy addresses in a Redis hash, and serves them over HTTP.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DIALPOOL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging_out}/debian/conffiles ${packaging_out}/debian/postinst
    ${packaging_out}/debian/prerm ${packaging_out}/debian/postrm)
# A sanitizer or Debug build is for tests only, and a package installs
# under /usr: cpack refuses anything else.
set(DIALPOOL_PACKAGED_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(DIALPOOL_PACKAGED_SANITIZE "${DIALSERVER_SANITIZE}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake.in ${packaging_out}/cpack_checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${packaging_out}/cpack_checks.cmake)
include(CPack)

# The package built, installed on this machine, checked and purged (root
# only; skipped otherwise).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME dialpool_package
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/package_test.py
        --source ${CMAKE_SOURCE_DIR} --version ${PROJECT_VERSION})
set_tests_properties(dialpool_package PROPERTIES LABELS dialpool TIMEOUT 1800 SKIP_RETURN_CODE 77)
