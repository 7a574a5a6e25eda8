# The status window: widget tests on the offscreen platform and an end-to-end run under Xvfb.
if(NOT VELM_WINDOW)
  return()
endif()

find_package(Qt6 REQUIRED COMPONENTS Test)
velm_add_test(velm_window_tests
  SOURCES window_fixture.cpp window_layout_test.cpp window_apply_test.cpp window_report_test.cpp
          window_end_to_end_test.cpp window_start_test.cpp window_wayland_test.cpp
  LIBS velm_window_core Qt6::Test xcb
  LABELS window
  TIMEOUT 120)
target_include_directories(velm_window_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/status/reports)
add_dependencies(velm_window_tests velm-status velm-fake-tailscale)
