# Every library and tool from outside the project is looked up here, once, and the folders
# below only link the targets this file makes. Included from the top CMakeLists.txt after the
# options (and BUILD_TESTING) are known, so each is looked up only when something built needs it.
#
#   velm::<name>            what pkg-config finds, one target per module:
#                           velm::xcb, velm::xcb-xtest, velm::xcb-randr, velm::xcb-shm,
#                           velm::png, velm::zlib, velm::deflate, velm::pipewire, velm::utf8proc, velm::systemd,
#                           velm::wayland-client, and with the tests velm::wayland-server
#                           and velm::xkbcommon
#   velm::systemd-headers   libsystemd's declarations alone: the session finder loads
#                           libsystemd itself when logind is asked, so it must not link it
#   Threads::Threads, nlohmann_json::nlohmann_json, Qt6::<component>, GTest::gtest,
#   GTest::gtest_main, benchmark::benchmark
#                           the packages' own targets
#   VELM_WAYLAND_SCANNER, VELM_WAYLAND_PROTOCOLS_DIR, PLASMA_WAYLAND_PROTOCOLS_DIR
#                           wayland-scanner and the folders of the protocol files it reads
#   VELM_GZIP               gzip, for the manual pages and changelogs of the packages

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

# velm_pkg_target(NAME MODULE): pkg-config's MODULE as the target velm::NAME, seen everywhere.
function(velm_pkg_target name module)
  string(MAKE_C_IDENTIFIER "VELM_PKG_${name}" prefix)
  string(TOUPPER ${prefix} prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(velm::${name} ALIAS PkgConfig::${prefix})
endfunction()

# X11: the helper's desktop, the capture program, the session finder and the window.
velm_pkg_target(xcb xcb)
velm_pkg_target(xcb-xtest xcb-xtest)
velm_pkg_target(xcb-randr xcb-randr)
velm_pkg_target(xcb-shm xcb-shm)
velm_pkg_target(png libpng)
# Joining the pieces of a picture compressed on every core.
velm_pkg_target(zlib zlib)
# Compressing a picture, and the CRCs of one that comes from the customer's side.
velm_pkg_target(deflate libdeflate)
# GNOME's screen cast.
velm_pkg_target(pipewire libpipewire-0.3)
velm_pkg_target(utf8proc libutf8proc)
# sd-bus for Mutter and KWin; sd-login's declarations for the session finder.
velm_pkg_target(systemd libsystemd)
add_library(velm::systemd-headers INTERFACE IMPORTED GLOBAL)
set_target_properties(velm::systemd-headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:PkgConfig::VELM_PKG_SYSTEMD,INTERFACE_INCLUDE_DIRECTORIES>")

# Wayland: the client library, the protocol files and the scanner that turns them into C.
velm_pkg_target(wayland-client wayland-client)
pkg_get_variable(VELM_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT VELM_WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "wayland-protocols not found (pkg-config wayland-protocols)")
endif()
find_package(PlasmaWaylandProtocols REQUIRED)
find_program(VELM_WAYLAND_SCANNER wayland-scanner REQUIRED)

find_program(VELM_GZIP gzip REQUIRED)

# Qt, only for the status window (loaded in window mode alone) and the Qt peers of the tests.
set(velm_qt_components)
if(VELM_WINDOW)
  list(APPEND velm_qt_components Widgets Network)
  if(BUILD_TESTING)
    list(APPEND velm_qt_components Test)
  endif()
endif()
if(velm_qt_components)
  find_package(Qt6 REQUIRED COMPONENTS ${velm_qt_components})
endif()

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  # A stand-in compositor and keyboard of the wlroots tests.
  velm_pkg_target(wayland-server wayland-server)
  velm_pkg_target(xkbcommon xkbcommon)
  # The tests' Qt peers (a text field, a clipboard owner, a window that reports its input)
  # are built when Qt is there, with or without the window; their tests skip otherwise.
  find_package(Qt6 QUIET OPTIONAL_COMPONENTS Gui Widgets)
endif()

if(VELM_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
