# `velm-status --check` end to end: the real program inside a bubblewrap view.
velm_add_test(velm_check_tests
  SOURCES check_end_to_end_test.cpp check_sandbox_test.cpp
  LIBS velm_reports velm_probe
  LABELS check
  TIMEOUT 300)
add_dependencies(velm_check_tests velm-status)
