# Helpers shared by the areas' CMakeLists.

# ks_add_area_library(<target> [LINK <libs>...])
# A static library of every .cpp file in the calling folder; its headers are reached by their
# bare names. A folder without sources yet gives an interface library, so the areas that
# depend on it already link.
function(ks_add_area_library target)
  cmake_parse_arguments(ARG "" "" "LINK;PRIVATE_LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# ks_sanitized_timeout(<variable>)
# A sanitized build runs several times slower: its tests get three times the time-out, five
# times under ThreadSanitizer, which watches every memory access.
function(ks_sanitized_timeout variable)
  if(KS_SANITIZE STREQUAL "thread")
    math(EXPR scaled "${${variable}} * 5")
    set(${variable} ${scaled} PARENT_SCOPE)
  elseif(KS_SANITIZE)
    math(EXPR scaled "${${variable}} * 3")
    set(${variable} ${scaled} PARENT_SCOPE)
  endif()
endfunction()

# ks_add_test_area(<target> LINK <libs>... [TIMEOUT <seconds>] [LABELS <labels>...])
# One GoogleTest executable of every .cpp file in the calling folder, registered with CTest.
# Tests run in a fresh temporary folder each (see tests/support) and never take more than
# the time-out given here; LABELS (the folder's name by default) lets ctest -L pick them.
function(ks_add_test_area target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LINK;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  ks_sanitized_timeout(ARG_TIMEOUT)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A test area whose first file is not written yet.
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} ks_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  # Each variable goes in a property of its own: a list value would reach the discovered
  # tests cut at its ";".
  # Every area's tests carry a label (the area's folder unless it names its own), so that
  # "ctest -L <area>" runs the whole area.
  if(NOT ARG_LABELS)
    get_filename_component(ARG_LABELS ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                                  LABELS "${ARG_LABELS}"
                                  ENVIRONMENT "TZ=Europe/Paris"
                                  ENVIRONMENT_MODIFICATION "QT_QPA_PLATFORM=set:offscreen")
endfunction()

# ks_add_subdirectories(<folder>...)
# Adds each folder that has a CMakeLists.txt; areas not started yet are skipped.
function(ks_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
