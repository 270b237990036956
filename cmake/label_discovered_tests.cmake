# Included by ctest after a test program's discovered cases (see aerolith_gtest): sets the labels
# AEROLITH_LABELS on every case that AEROLITH_TESTS_FILE adds. The discovery itself flattens its properties into
# one list, so a list of labels cannot pass through it.
if(EXISTS "${AEROLITH_TESTS_FILE}")
  file(STRINGS "${AEROLITH_TESTS_FILE}" added REGEX "^add_test\\(")
  foreach(line IN LISTS added)
    if(line MATCHES "^add_test\\(\\[=\\[([^]]+)\\]=\\]")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES LABELS "${AEROLITH_LABELS}")
    endif()
  endforeach()
endif()
