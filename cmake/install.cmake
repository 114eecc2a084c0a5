# Install layout, the Debian package and the uninstall target.
#
#   bin/tallyvex-core, bin/tallyvex-core-mpi (when MPI was found)
#   lib/tallyvex/libwebgpu_wrapper.so          the WebGPU implementation, private
#   share/man/man1/tallyvex-core.1.gz
#   share/doc/tallyvex-core/                   licences, notice, changelogs, README, copyright
#   share/doc/tallyvex-core-mpi/               copyright, Debian changelog (when MPI was found)
#   share/bash-completion/completions/tallyvex-core, share/zsh/vendor-completions/_tallyvex-core,
#   share/fish/vendor_completions.d/tallyvex-core.fish
#
# The WebGPU library sits in a folder of its own so that it never shadows or
# is shadowed by a system library. The executables find it through their run
# path, relative to where they are installed; src/gpu/api.cc looks in the same
# folder first, so an installed tool never reaches back into a build tree.

set(TALLYVEX_BINDIR bin)
set(TALLYVEX_PRIVATE_LIBDIR lib/tallyvex)
set(TALLYVEX_DOCDIR share/doc/tallyvex-core)
set(TALLYVEX_WEBGPU_PACKAGE ${PROJECT_SOURCE_DIR}/node_modules/bun-webgpu-linux-x64)
set(TALLYVEX_MAINTAINER "tallyvex-core maintainers <maintainers@users.noreply.c-seed-e8179795.example>"
    CACHE STRING "Maintainer of the Debian packages, a name and an e-mail address")
# The Debian revision: the packages' version is <project version>-1, which
# marks the packaging as a layer over the project's own release, with a
# changelog.Debian of its own beside the project's changelog.
set(TALLYVEX_DEBIAN_REVISION 1)

# The release date in the two forms the manual page and the Debian changelog
# want, from the release's own time stamp rather than the build's.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${TALLYVEX_RELEASE_EPOCH})
string(TIMESTAMP TALLYVEX_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TALLYVEX_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
find_program(GZIP_EXECUTABLE gzip REQUIRED)

# Installs SOURCE compressed as NAME.gz; Debian keeps documentation and
# manual pages compressed, and -n keeps the bytes reproducible.
function(tallyvex_install_gzipped source name destination component)
  set(compressed ${PROJECT_BINARY_DIR}/gzipped/${component}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gzipped/${component}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/gzipped/${component}/${name}
                     COMMAND ${GZIP_EXECUTABLE} -9nf ${PROJECT_BINARY_DIR}/gzipped/${component}/${name}
                     DEPENDS ${source}
                     VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip_${component}_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${destination} COMPONENT ${component})
endfunction()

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
  # The npm build carries its debug information (most of its size); the
  # installed copy is stripped as Debian strips shared libraries. The build
  # tree keeps loading the unstripped one.
  set(stripped ${PROJECT_BINARY_DIR}/stripped/libwebgpu_wrapper.so)
  add_custom_command(OUTPUT ${stripped}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/stripped
                     COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note
                             -o ${stripped} ${TALLYVEX_WEBGPU_PACKAGE}/libwebgpu_wrapper.so
                     DEPENDS ${TALLYVEX_WEBGPU_PACKAGE}/libwebgpu_wrapper.so
                     VERBATIM)
  add_custom_target(webgpu_library ALL DEPENDS ${stripped})
  install(FILES ${stripped}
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

# The manual page carries the project version and release date.
configure_file(docs/tallyvex-core.1.in ${PROJECT_BINARY_DIR}/tallyvex-core.1 @ONLY)
tallyvex_install_gzipped(${PROJECT_BINARY_DIR}/tallyvex-core.1 tallyvex-core.1 share/man/man1 core)
if("mpi" IN_LIST TALLYVEX_COMPONENTS)
  # The page describes both programs; `man tallyvex-core-mpi` finds it too.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tallyvex-core-mpi.1 CONTENT ".so man1/tallyvex-core.1\n")
  tallyvex_install_gzipped(${PROJECT_BINARY_DIR}/tallyvex-core-mpi.1 tallyvex-core-mpi.1 share/man/man1 mpi)
endif()

# Shell completions, generated by tools/completions.
install(FILES ${TALLYVEX_COMPLETIONS_DIR}/tallyvex-core DESTINATION share/bash-completion/completions COMPONENT core)
install(FILES ${TALLYVEX_COMPLETIONS_DIR}/_tallyvex-core DESTINATION share/zsh/vendor-completions COMPONENT core)
install(FILES ${TALLYVEX_COMPLETIONS_DIR}/tallyvex-core.fish DESTINATION share/fish/vendor_completions.d
        COMPONENT core)

install(FILES LICENSE NOTICE DESTINATION ${TALLYVEX_DOCDIR} COMPONENT core)
tallyvex_install_gzipped(${PROJECT_SOURCE_DIR}/README.md README.md ${TALLYVEX_DOCDIR} core)
# Debian's name for the project's own change log.
tallyvex_install_gzipped(${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog ${TALLYVEX_DOCDIR} core)

# The copyright file names the WebGPU library's licence and authors as its
# npm package states them.
file(READ ${PROJECT_SOURCE_DIR}/package-lock.json lock)
string(JSON TALLYVEX_WEBGPU_VERSION GET "${lock}" packages node_modules/bun-webgpu-linux-x64 version)
string(JSON TALLYVEX_WEBGPU_LICENSE GET "${lock}" packages node_modules/bun-webgpu-linux-x64 license)
set(TALLYVEX_WEBGPU_AUTHOR "the authors of bun-webgpu")
if(EXISTS ${TALLYVEX_WEBGPU_PACKAGE}/package.json)
  file(READ ${TALLYVEX_WEBGPU_PACKAGE}/package.json manifest)
  string(JSON TALLYVEX_WEBGPU_LICENSE GET "${manifest}" license)
  string(JSON TALLYVEX_WEBGPU_AUTHOR GET "${manifest}" author)
endif()
if(NOT TALLYVEX_WEBGPU_LICENSE STREQUAL "Apache-2.0")
  # The copyright file points to Debian's copy of the Apache licence; another
  # licence needs its own text there.
  message(FATAL_ERROR "bun-webgpu-linux-x64 is now licensed under ${TALLYVEX_WEBGPU_LICENSE}: "
                      "update cmake/copyright.in")
endif()

# Every package has its own copyright file and Debian changelog.
foreach(component IN LISTS TALLYVEX_COMPONENTS)
  set(PACKAGE tallyvex-core)
  if(NOT component STREQUAL "core")
    set(PACKAGE tallyvex-core-${component})
  endif()
  configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright-${component} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright-${component} RENAME copyright
          DESTINATION share/doc/${PACKAGE} COMPONENT ${component})
  configure_file(cmake/changelog.Debian.in ${PROJECT_BINARY_DIR}/debian-${component}/changelog.Debian @ONLY)
  tallyvex_install_gzipped(${PROJECT_BINARY_DIR}/debian-${component}/changelog.Debian changelog.Debian
                           share/doc/${PACKAGE} ${component})
  # What lintian reports and the package keeps on purpose, with the reasons.
  configure_file(cmake/debian/lintian-overrides.in ${PROJECT_BINARY_DIR}/debian-${component}/lintian-overrides @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/debian-${component}/lintian-overrides RENAME ${PACKAGE}
          DESTINATION share/lintian/overrides COMPONENT ${component})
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
set(CPACK_PACKAGE_CONTACT "${TALLYVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALLYVEX_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL ${TALLYVEX_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TALLYVEX_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The executables are installed stripped (the WebGPU library is stripped
# above).
set(CPACK_STRIP_FILES ON)
# CPack adds postinst and postrm scripts that run ldconfig whenever a package
# has a shared library under /usr/lib/*; lib/tallyvex is private (found
# through the run path) and not in the loader's cache, so there is nothing
# for ldconfig to do. Naming scripts of our own turns those off, and CPack
# adds only the ones that exist: none.
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)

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
# library itself, and --summary loads OpenSSL's libcrypto for its digests;
# dpkg-shlibdeps sees neither.
set(CPACK_DEBIAN_CORE_PACKAGE_RECOMMENDS "libvulkan1, mesa-vulkan-drivers, libssl3")

set(CPACK_DEBIAN_MPI_PACKAGE_NAME tallyvex-core-mpi)
set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS "tallyvex-core (= ${PROJECT_VERSION}-${TALLYVEX_DEBIAN_REVISION})")
# mpirun, which starts the program, comes from Open MPI's own package.
set(CPACK_DEBIAN_MPI_PACKAGE_RECOMMENDS "openmpi-bin")
set(CPACK_COMPONENT_MPI_DESCRIPTION
  "tallyvex-core batch job as an MPI program
tallyvex-core-mpi runs the bench command of tallyvex-core over several
processes started by mpirun, mpiexec or srun, each reading its share of
the transaction log, and writes the same reports as a single-process run.")

include(CPack)
