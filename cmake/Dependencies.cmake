# One imported target per outside library; every one of them is installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3 IMPORTED_TARGET REQUIRED sqlite3)
pkg_check_modules(PULSE IMPORTED_TARGET REQUIRED libpulse)
pkg_check_modules(MPG123 IMPORTED_TARGET REQUIRED libmpg123)
# Activating the host's window through the X11 window manager.
pkg_check_modules(XCB IMPORTED_TARGET REQUIRED xcb)
# The overlay panel's input shape.
pkg_check_modules(XCB_SHAPE IMPORTED_TARGET REQUIRED xcb-shape)
# The overlay panel's watch on the compositing manager.
pkg_check_modules(XCB_XFIXES IMPORTED_TARGET REQUIRED xcb-xfixes)
# The monitors that tests lay out on their private X server: Xlib's call, as xcb's request for it (1.15)
# leaves the length of its padding unset.
pkg_check_modules(XRANDR IMPORTED_TARGET REQUIRED xrandr x11)
find_package(nlohmann_json 3 REQUIRED)

# LAME ships no pkg-config file.
find_path(LAME_INCLUDE_DIR lame/lame.h REQUIRED)
find_library(LAME_LIBRARY mp3lame REQUIRED)
add_library(dep_lame INTERFACE)
target_include_directories(dep_lame INTERFACE "${LAME_INCLUDE_DIR}")
target_link_libraries(dep_lame INTERFACE "${LAME_LIBRARY}")

# Standalone asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(dep_asio INTERFACE)
target_include_directories(dep_asio INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(dep_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(dep_asio INTERFACE Threads::Threads)

# ONNX Runtime: the pinned build that scripts/setup extracts into .deps/onnxruntime.
set(ORT_DIR "${PILL_DEPS_DIR}/onnxruntime")
if(NOT EXISTS "${ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime is missing from ${ORT_DIR}: run scripts/setup")
endif()
add_library(dep_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(dep_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_DIR}/include")

# WebRTC audio processing (AEC3 and friends) from Debian's packaged tree; only the shim includes it.
find_path(TGOWT_INCLUDE_DIR modules/audio_processing/include/audio_processing.h
  PATHS /usr/include/tg_owt NO_DEFAULT_PATH REQUIRED)
find_library(TGOWT_LIBRARY NAMES libtg_owt.a tg_owt REQUIRED)
add_library(dep_webrtc_apm INTERFACE)
target_include_directories(dep_webrtc_apm SYSTEM INTERFACE "${TGOWT_INCLUDE_DIR}")
target_compile_definitions(dep_webrtc_apm INTERFACE
  WEBRTC_POSIX WEBRTC_LINUX WEBRTC_APM_DEBUG_DUMP=0 WEBRTC_ENABLE_PROTOBUF=0)
target_link_libraries(dep_webrtc_apm INTERFACE "${TGOWT_LIBRARY}"
  absl_strings absl_throw_delegate absl_bad_optional_access Threads::Threads)

if(PILL_TESTS OR PILL_BENCH)
  find_package(GTest REQUIRED)
endif()
if(PILL_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Qt 6 Widgets for the overlay only (src/Overlay and the picture tool); nothing below the overlay links it.
find_package(Qt6 REQUIRED COMPONENTS Widgets Gui DBus Test)
