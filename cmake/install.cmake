# Install layout, the Debian package and the uninstall target.
#
#   bin/tallyvex-core, bin/tallyvex-core-mpi (when MPI was found)
#   lib/tallyvex/libwebgpu_wrapper.so          the WebGPU implementation, private
#   share/man/man1/tallyvex-core.1.gz
#   share/doc/tallyvex-core/                   licences, notice, changelog, README, copyright
#   share/doc/tallyvex-core-mpi/copyright      (when MPI was found)
#
# The WebGPU library sits in a folder of its own so that it never shadows or
# is shadowed by a system library. The executables find it through their run
# path, relative to where they are installed; src/gpu/api.cc looks in the same
# folder first, so an installed tool never reaches back into a build tree.

set(TALLYVEX_BINDIR bin)
set(TALLYVEX_PRIVATE_LIBDIR lib/tallyvex)
set(TALLYVEX_DOCDIR share/doc/tallyvex-core)
set(TALLYVEX_WEBGPU_PACKAGE ${PROJECT_SOURCE_DIR}/node_modules/bun-webgpu-linux-x64)

# Each executable of the product, with the package component it belongs to.
# The MPI executable exists only when MPI was found at configure time.
set(TALLYVEX_EXECUTABLES tallyvex-core core tallyvex-core-mpi mpi)
set(TALLYVEX_COMPONENTS "")
while(TALLYVEX_EXECUTABLES)
  list(POP_FRONT TALLYVEX_EXECUTABLES exe component)
  if(TARGET ${exe})
    # The build tree's executable carries the installed run path as well:
    # otherwise CMake pads an empty build run path with colons, to make room
    # for the rewrite at install time, and every empty entry makes the
    # loader search the working directory (a libcuda.so.1 left there would
    # be loaded).
    set_target_properties(${exe} PROPERTIES INSTALL_RPATH "$ORIGIN/../${TALLYVEX_PRIVATE_LIBDIR}"
                                            BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS ${exe} RUNTIME DESTINATION ${TALLYVEX_BINDIR} COMPONENT ${component})
    list(APPEND TALLYVEX_COMPONENTS ${component})
  endif()
endwhile()

if(EXISTS ${TALLYVEX_WEBGPU_PACKAGE}/libwebgpu_wrapper.so)
  install(FILES ${TALLYVEX_WEBGPU_PACKAGE}/libwebgpu_wrapper.so
          DESTINATION ${TALLYVEX_PRIVATE_LIBDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT core)
  install(FILES ${TALLYVEX_WEBGPU_PACKAGE}/LICENSE
          DESTINATION ${TALLYVEX_DOCDIR}/bun-webgpu-linux-x64
          COMPONENT core)
else()
  message(WARNING "${TALLYVEX_WEBGPU_PACKAGE} is missing (run scripts/setup.sh): "
                  "an install or package made from this build has no gpu tier")
endif()

# The manual page carries the project version; Debian installs manual pages
# compressed, and -n keeps the bytes reproducible.
configure_file(docs/tallyvex-core.1.in ${PROJECT_BINARY_DIR}/tallyvex-core.1 @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(TALLYVEX_MAN_PAGE ${PROJECT_BINARY_DIR}/tallyvex-core.1.gz)
add_custom_command(OUTPUT ${TALLYVEX_MAN_PAGE}
                   COMMAND ${GZIP_EXECUTABLE} -9nkf ${PROJECT_BINARY_DIR}/tallyvex-core.1
                   DEPENDS ${PROJECT_BINARY_DIR}/tallyvex-core.1
                   VERBATIM)
add_custom_target(man_page ALL DEPENDS ${TALLYVEX_MAN_PAGE})
install(FILES ${TALLYVEX_MAN_PAGE} DESTINATION share/man/man1 COMPONENT core)

install(FILES LICENSE NOTICE CHANGELOG.md README.md DESTINATION ${TALLYVEX_DOCDIR} COMPONENT core)

# Debian wants a copyright file in each package's own doc folder.
foreach(component IN LISTS TALLYVEX_COMPONENTS)
  set(PACKAGE tallyvex-core)
  if(NOT component STREQUAL "core")
    set(PACKAGE tallyvex-core-${component})
  endif()
  configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright-${component} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright-${component} RENAME copyright
          DESTINATION share/doc/${PACKAGE} COMPONENT ${component})
endforeach()

# `cmake --build build --target uninstall` removes what the last
# `cmake --install build` wrote, as listed in its manifest.
add_custom_target(uninstall
                  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
                          -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
                  VERBATIM)

# The Debian package: `bash scripts/package.sh`, or `cpack` in the build
# directory. One package per component: tallyvex-core, and tallyvex-core-mpi
# beside it when the MPI executable is built, so that the tool itself never
# pulls in MPI.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyvex-core)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tallyvex-core maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL ${TALLYVEX_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each component's description starts with its own one-line summary, so no
# package-wide summary is set (CPack would put it in front of both).
set(CPACK_DEBIAN_CORE_PACKAGE_NAME tallyvex-core)
set(CPACK_COMPONENT_CORE_DESCRIPTION
  "batch runner for a banking balances job on CPU, WebGPU and CUDA
From the opening balances of accounts and a transaction log it computes
per-account deposits, withdrawals, transaction counts and ending balances
and writes two CSV reports, byte for byte the same on every tier: the CPU,
a WebGPU compute shader (any adapter, including software Vulkan) or an
NVIDIA GPU through the CUDA driver API. It also compares two output
directories, imports DB2 DEL unloads to CSV and serves the job to AI
clients as an MCP server on standard input and output.")
# The gpu tier needs a Vulkan driver at run time, loaded by the WebGPU
# library itself, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_CORE_PACKAGE_RECOMMENDS "libvulkan1, mesa-vulkan-drivers")

set(CPACK_DEBIAN_MPI_PACKAGE_NAME tallyvex-core-mpi)
set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS "tallyvex-core (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_MPI_DESCRIPTION
  "tallyvex-core batch job as an MPI program
tallyvex-core-mpi runs the bench command of tallyvex-core over several
processes started by mpirun, mpiexec or srun, each reading its share of
the transaction log, and writes the same reports as a single-process run.")

include(CPack)
