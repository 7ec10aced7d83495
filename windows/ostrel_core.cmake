# The network core for Windows (ostrel_core.dll) and its tests under Wine. Included by
# windows/CMakeLists.txt.
#
# Crypto: CNG and Schannel come with Windows; ChaCha20-Poly1305 comes from libsodium,
# cross-built here once per build tree from Debian's source package, which
# scripts/setup fetches into build/debian-sources.

include(ExternalProject)

if(NOT DEFINED NIMBRA_DATA_OUTPUT_DIR)
  set(NIMBRA_DATA_OUTPUT_DIR "${CMAKE_BINARY_DIR}/bin/data")
endif()

# Header-only libraries from the build machine (nlohmann/json, Asio), reached through a
# folder that holds only them, so no Linux system header can shadow a MinGW one.
set(host_headers "${CMAKE_BINARY_DIR}/host_headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(entry nlohmann asio asio.hpp)
  if(NOT EXISTS "/usr/include/${entry}")
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup")
  endif()
  if(NOT EXISTS "${host_headers}/${entry}")
    file(CREATE_LINK "/usr/include/${entry}" "${host_headers}/${entry}" SYMBOLIC)
  endif()
endforeach()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${host_headers}"
                                                                INTERFACE_INCLUDE_DIRECTORIES "${host_headers}")
endif()
set(ASIO_INCLUDE_DIR "${host_headers}" CACHE PATH "Asio's headers for the cross build" FORCE)

# libsodium, static, from Debian's source package.
set(NIMBRA_DEBIAN_SOURCES "${NIMBRA_ROOT}/build/debian-sources" CACHE PATH "Debian source packages fetched by scripts/setup")
file(GLOB sodium_dsc "${NIMBRA_DEBIAN_SOURCES}/libsodium_*.dsc")
if(NOT sodium_dsc)
  message(FATAL_ERROR "libsodium's Debian source package is not in ${NIMBRA_DEBIAN_SOURCES}: run scripts/setup")
endif()
list(GET sodium_dsc 0 sodium_dsc)
cmake_host_system_information(RESULT build_jobs QUERY NUMBER_OF_LOGICAL_CORES)
# The tree's compiler launcher (ccache) serves the library's compiles too.
set(sodium_cc "${CMAKE_C_COMPILER}")
if(CMAKE_C_COMPILER_LAUNCHER)
  list(JOIN CMAKE_C_COMPILER_LAUNCHER " " launcher)
  set(sodium_cc "${launcher} ${CMAKE_C_COMPILER}")
endif()
set(sodium_prefix "${CMAKE_BINARY_DIR}/sodium")
ExternalProject_Add(sodium_mingw
  PREFIX "${sodium_prefix}"
  SOURCE_DIR "${sodium_prefix}/src/libsodium"
  INSTALL_DIR "${sodium_prefix}/install"
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf "${sodium_prefix}/src/libsodium"
           COMMAND dpkg-source --no-check -x "${sodium_dsc}" "${sodium_prefix}/src/libsodium"
  BUILD_IN_SOURCE ON
  CONFIGURE_COMMAND autoreconf -fi
            COMMAND ./configure --host=x86_64-w64-mingw32 --prefix=<INSTALL_DIR> --disable-shared --enable-static
                    --enable-minimal --disable-dependency-tracking --disable-silent-rules "CC=${sodium_cc}"
  BUILD_COMMAND make -j${build_jobs}
  INSTALL_COMMAND make install
  BUILD_BYPRODUCTS "${sodium_prefix}/install/lib/libsodium.a"
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY "${sodium_prefix}/install/include")
add_library(Sodium::Sodium STATIC IMPORTED GLOBAL)
set_target_properties(Sodium::Sodium PROPERTIES
  IMPORTED_LOCATION "${sodium_prefix}/install/lib/libsodium.a"
  INTERFACE_INCLUDE_DIRECTORIES "${sodium_prefix}/install/include"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
add_dependencies(Sodium::Sodium sodium_mingw)

# zlib (for the rule-set codec) linked in, so the DLL needs nothing beside it.
set(ZLIB_USE_STATIC_LIBS ON)

add_subdirectory("${NIMBRA_ROOT}/libs" "${CMAKE_BINARY_DIR}/libs" EXCLUDE_FROM_ALL)
add_subdirectory("${NIMBRA_ROOT}/ostrel_core" "${CMAKE_BINARY_DIR}/ostrel_core")
add_subdirectory("${NIMBRA_ROOT}/tests/ostrel_core/windows" "${CMAKE_BINARY_DIR}/tests_ostrel_core")
