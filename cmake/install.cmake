# The core as a library for other programs: the optional shared library of the C interface and
# the install rules (static library, public headers, CMake package, pkg-config file). Included
# by the top-level CMakeLists.txt after clip_core is complete.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ---- shared library of the C interface ----
# Built from clip_core's own objects (compiled once, position independent, hidden visibility).
# Only the functions marked CLIP_CAPI are exported; on ELF platforms a version script also
# keeps the C++ standard library's template instances out of the dynamic symbol table.
if(CLIP_BUILD_SHARED)
  add_library(clip_capi SHARED $<TARGET_OBJECTS:clip_core>)
  target_include_directories(clip_capi
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
  if(TARGET SQLite3::SQLite3)
    target_link_libraries(clip_capi PRIVATE SQLite3::SQLite3 ZLIB::ZLIB)
  else()
    target_link_libraries(clip_capi PRIVATE SQLite::SQLite3 ZLIB::ZLIB)
  endif()
  if(CLIP_HAVE_LIBDEFLATE)
    target_link_libraries(clip_capi PRIVATE vellumio::libdeflate)
  endif()
  target_link_libraries(clip_capi PRIVATE Threads::Threads)
  set_target_properties(clip_capi PROPERTIES OUTPUT_NAME vellumio_c EXPORT_NAME capi
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                        LINKER_LANGUAGE CXX)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_SYSTEM_NAME MATCHES "BSD")
    target_link_options(clip_capi PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/capi.map")
    set_property(TARGET clip_capi APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/capi.map")
  endif()
endif()

if(NOT CLIP_INSTALL)
  return()
endif()

# ---- library, headers, package ----
set(CLIP_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vellumio")
set(CLIP_INSTALL_TARGETS clip_core)
if(CLIP_BUILD_SHARED)
  list(APPEND CLIP_INSTALL_TARGETS clip_capi)
endif()
install(TARGETS ${CLIP_INSTALL_TARGETS} EXPORT vellumioTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public headers are include/clip/*.h and nothing else; src/ holds the private ones.
install(DIRECTORY include/clip DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES "${PROJECT_BINARY_DIR}/include/clip/version.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/clip)
install(EXPORT vellumioTargets NAMESPACE vellumio:: DESTINATION ${CLIP_INSTALL_CMAKEDIR})

if(CLIP_HAVE_LIBDEFLATE)
  set(CLIP_HAVE_LIBDEFLATE_BOOL ON)
else()
  set(CLIP_HAVE_LIBDEFLATE_BOOL OFF)
endif()
configure_package_config_file(cmake/vellumioConfig.cmake.in "${PROJECT_BINARY_DIR}/vellumioConfig.cmake"
                              INSTALL_DESTINATION ${CLIP_INSTALL_CMAKEDIR})
# 0.x releases make no promise between minor versions; from 1.0 on, the major version decides.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(CLIP_COMPATIBILITY SameMinorVersion)
else()
  set(CLIP_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file("${PROJECT_BINARY_DIR}/vellumioConfigVersion.cmake"
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY ${CLIP_COMPATIBILITY})
install(FILES "${PROJECT_BINARY_DIR}/vellumioConfig.cmake" "${PROJECT_BINARY_DIR}/vellumioConfigVersion.cmake"
        DESTINATION ${CLIP_INSTALL_CMAKEDIR})

# ---- pkg-config (the static library: `pkg-config --static --libs vellumio`) ----
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH CLIP_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH CLIP_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
endif()
string(REGEX REPLACE "/$" "" CLIP_PC_TO_PREFIX "${CLIP_PC_TO_PREFIX}")
set(CLIP_PC_PRIVATE_LIBS "")
if(CLIP_HAVE_LIBDEFLATE)
  string(APPEND CLIP_PC_PRIVATE_LIBS "-ldeflate ")
endif()
# a C program links the C++ core: name the C++ runtime, the maths and the threads library
string(APPEND CLIP_PC_PRIVATE_LIBS "-lstdc++ -lm -lpthread")
configure_file(cmake/vellumio.pc.in "${PROJECT_BINARY_DIR}/vellumio.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/vellumio.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
