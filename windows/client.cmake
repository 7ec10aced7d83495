# The Windows client itself: app.dll and nimbra_vpn.exe over the MinGW Qt and the
# libraries that scripts/build-windows-deps builds into NIMBRA_WINDOWS_DEPS. Included by
# windows/CMakeLists.txt when that prefix is given.
#
# Layout of bin/ (what the installer ships):
#   nimbra_vpn.exe, the Qt and MinGW runtime DLLs, platforms/ tls/ styles/ plug-ins
#   data/app.dll, data/ostrel_core.dll, data/assets/ (from the native build)

set(NIMBRA_WINDOWS_CLIENT ON)
list(PREPEND CMAKE_PREFIX_PATH "${NIMBRA_WINDOWS_DEPS}")
list(PREPEND CMAKE_FIND_ROOT_PATH "${NIMBRA_WINDOWS_DEPS}")
# Qt's build tools (moc, rcc, uic) are the build machine's, of the same Qt version.
set(QT_HOST_PATH "/usr" CACHE PATH "Host Qt for the build tools")
set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/x86_64-linux-gnu/cmake" CACHE PATH "Host Qt's CMake packages")
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
find_package(Qt6Keychain REQUIRED)
find_package(libzip REQUIRED)
qcoro_enable_coroutines()
add_compile_definitions(QT_NO_EMIT)
set(CMAKE_AUTOMOC ON)

# The names the application's CMake links by on Linux.
add_library(PkgConfig::sodium INTERFACE IMPORTED)
target_link_libraries(PkgConfig::sodium INTERFACE Sodium::Sodium)
add_library(PkgConfig::libzip INTERFACE IMPORTED)
target_link_libraries(PkgConfig::libzip INTERFACE libzip::zip)

include("${NIMBRA_ROOT}/cmake/BuildSettings.cmake")
add_subdirectory("${NIMBRA_ROOT}/app" "${CMAKE_BINARY_DIR}/app")

# The engine layer the host runs the application in (the same Qt code as on Linux) and
# the host program.
add_library(host_engine_win STATIC
  ${NIMBRA_ROOT}/host/engine/binary_messenger.cpp
  ${NIMBRA_ROOT}/host/engine/engine.cpp)
target_include_directories(host_engine_win PUBLIC "${NIMBRA_ROOT}/host")
target_compile_options(host_engine_win PRIVATE ${NIMBRA_WARNINGS})
target_link_libraries(host_engine_win PUBLIC host_common_win Qt6::Widgets)

add_executable(nimbra_vpn WIN32
  ${NIMBRA_ROOT}/host/windows/win_main.cpp
  ${NIMBRA_ROOT}/host/windows/qt_engine_embedding.cpp
  $<TARGET_OBJECTS:host_windows_resources>)
target_compile_options(nimbra_vpn PRIVATE ${NIMBRA_WARNINGS})
target_link_options(nimbra_vpn PRIVATE -municode)
target_link_libraries(nimbra_vpn PRIVATE host_windows host_engine_win)
set_target_properties(nimbra_vpn PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set_target_properties(app PROPERTIES PREFIX "")

# Qt is shared and built against MinGW's shared C++ runtime: the host and app.dll use that
# one runtime too, so exceptions and allocations cross between them and Qt safely.
foreach(target nimbra_vpn app)
  set_property(TARGET ${target} PROPERTY LINK_OPTIONS "")
endforeach()
add_dependencies(nimbra_vpn app ostrel_core)

# Beside the executable: the Qt libraries, the plug-ins Qt looks for in the program's
# folder, and MinGW's runtime.
set(client_bin "${CMAKE_BINARY_DIR}/bin")
set(runtime_files "")
foreach(module Core Gui Widgets Network Concurrent)
  list(APPEND runtime_files "$<TARGET_FILE:Qt6::${module}>")
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(NIMBRA_WINPTHREAD_DLL libwinpthread-1.dll PATHS /usr/x86_64-w64-mingw32/lib NO_CMAKE_FIND_ROOT_PATH REQUIRED)
list(APPEND runtime_files "${libstdcxx}" "${libgcc}" "${NIMBRA_WINPTHREAD_DLL}")
set(plugin_commands "")
foreach(plugin platforms/qwindows tls/qschannelbackend styles/qwindowsvistastyle networkinformation/qnetworklistmanager imageformats/qico)
  set(file "${NIMBRA_WINDOWS_DEPS}/plugins/${plugin}.dll")
  if(EXISTS "${file}")
    get_filename_component(folder "${plugin}" DIRECTORY)
    list(APPEND plugin_commands COMMAND ${CMAKE_COMMAND} -E make_directory "${client_bin}/${folder}"
                                COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}" "${client_bin}/${folder}/")
  endif()
endforeach()
add_custom_target(client_runtime ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${client_bin}"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${runtime_files} "${client_bin}/"
  ${plugin_commands}
  COMMENT "Placing the Qt and MinGW runtime beside nimbra_vpn.exe"
  VERBATIM)
add_dependencies(nimbra_vpn client_runtime)

# The assets come from the native build's data folder (rule sets compiled, pictures
# rendered, the interface font), which the native tree builds before this one.
if(NIMBRA_NATIVE_DATA_DIR)
  add_custom_target(client_assets ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${NIMBRA_NATIVE_DATA_DIR}/assets" "${NIMBRA_DATA_OUTPUT_DIR}/assets"
    COMMENT "Copying the native build's assets to data/assets"
    VERBATIM)
  add_dependencies(nimbra_vpn client_assets)
endif()

# The first journey of the Windows client under Wine: a host of the same entry steps with a
# user's hands, beside nimbra_vpn.exe so it loads the same libraries. The Linux side's
# E2eWindowsClient case (tests/e2e) starts the demo service and runs it.
add_executable(tst_win_client_journey
  ${NIMBRA_ROOT}/tests/e2e/windows/tst_win_client_journey.cpp
  ${NIMBRA_ROOT}/host/windows/qt_engine_embedding.cpp
  $<TARGET_OBJECTS:host_windows_resources>)
target_compile_options(tst_win_client_journey PRIVATE ${NIMBRA_WARNINGS})
target_link_libraries(tst_win_client_journey PRIVATE host_windows host_engine_win Qt6::Network
  GTest::gtest GTest::gtest_main wininet psapi)
set_target_properties(tst_win_client_journey PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${client_bin}" LINK_OPTIONS "")
add_dependencies(tst_win_client_journey nimbra_vpn)

# Secure storage's master key in the Credential Manager, under Wine.
nimbra_add_wine_test(tst_win_secure_storage
  SOURCES ${NIMBRA_ROOT}/tests/app/windows/tst_win_secure_storage.cpp
  LIBS app_core)
target_include_directories(tst_win_secure_storage PRIVATE ${NIMBRA_ROOT}/tests/support)
target_link_libraries(tst_win_secure_storage PRIVATE advapi32)
set_target_properties(tst_win_secure_storage PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${client_bin}" LINK_OPTIONS "")
