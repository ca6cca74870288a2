# Finds the Firebird headers (firebird/Interface.h, the object-oriented API).
# The client library is not linked: programs load libfbclient.so.2 at run time with dlopen
# and resolve fb_get_master_interface only, so this module provides the include folder and
# the default library path.
#   Firebird::Headers    interface target with the include folder
#   Firebird_CLIENT_LIBRARY  full path of libfbclient.so.2 when found
find_path(Firebird_INCLUDE_DIR firebird/Interface.h PATHS /usr/include)
find_library(Firebird_CLIENT_LIBRARY NAMES libfbclient.so.2 fbclient
             PATHS /usr/lib/x86_64-linux-gnu /usr/lib)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Firebird REQUIRED_VARS Firebird_INCLUDE_DIR)

if(Firebird_FOUND AND NOT TARGET Firebird::Headers)
  add_library(Firebird::Headers INTERFACE IMPORTED)
  set_target_properties(Firebird::Headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${Firebird_INCLUDE_DIR}")
endif()
mark_as_advanced(Firebird_INCLUDE_DIR Firebird_CLIENT_LIBRARY)
