# The status window: widget tests on the offscreen platform and an end-to-end run under Xvfb.
if(NOT VELM_WINDOW)
  return()
endif()

velm_add_test(velm_window_tests
  SOURCES window_fixture.cpp window_layout_test.cpp window_apply_test.cpp window_report_test.cpp
          window_end_to_end_test.cpp window_start_test.cpp window_wayland_test.cpp
  LIBS velm_window_core Qt6::Test Qt6::Widgets Qt6::Network velm::xcb
  LABELS window
  TIMEOUT 120)
target_include_directories(velm_window_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/status/reports)
add_dependencies(velm_window_tests velm-status velm-fake-tailscale)

# The same window on sway, GNOME and KDE of every release (the desktops of the helper's tests).
velm_add_test(velm_window_desktops_tests
  SOURCES window_fixture.cpp window_wayland_desktops_test.cpp
  LIBS velm_window_core Qt6::Test Qt6::Widgets velm_wayland_desktops
  LABELS window desktops
  TIMEOUT 180)
target_include_directories(velm_window_desktops_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/status/reports)
add_dependencies(velm_window_desktops_tests velm-status screencapture)
# The window drawing itself, where the compositor cannot capture (KWin 6 without a GPU).
add_executable(velm_test_window_grab window_grab_wayland.cpp)
target_link_libraries(velm_test_window_grab PRIVATE velm_window_core Qt6::Widgets)
add_dependencies(velm_window_desktops_tests velm_test_window_grab)
