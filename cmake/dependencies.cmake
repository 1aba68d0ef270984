# Every outside library comes from Debian's packages (scripts/install-deps), except QuickJS,
# whose sources install-deps unpacks into .deps/quickjs after checking the tarball's digest.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GDBus, for logind (the keep-awake lock).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# The link reader: ZIP-based office files and Flate streams of PDFs.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(ZLIB REQUIRED)
# The desktop shell: web-view windows, tray, notifications, sounds (platform/linux/desktop only).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBCANBERRA REQUIRED IMPORTED_TARGET libcanberra)
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The front-end file table: compressed when the program is built, expanded per request.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(ZORV_QUICKJS_DIR ${CMAKE_SOURCE_DIR}/.deps/quickjs)
if(NOT EXISTS ${ZORV_QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources are missing: run scripts/install-deps first")
endif()
# Without cmake/quickjs-interrupt.patch a proxy script's regular expressions and array methods
# ignore its time limit; install-deps applies it.
file(STRINGS ${ZORV_QUICKJS_DIR}/libregexp.c ZORV_QUICKJS_PATCHED REGEX "lre_check_timeout" LIMIT_COUNT 1)
if(NOT ZORV_QUICKJS_PATCHED)
  message(FATAL_ERROR "QuickJS sources lack cmake/quickjs-interrupt.patch: run scripts/install-deps")
endif()
file(READ ${ZORV_QUICKJS_DIR}/VERSION ZORV_QUICKJS_VERSION)
string(STRIP "${ZORV_QUICKJS_VERSION}" ZORV_QUICKJS_VERSION)
add_library(quickjs STATIC
  ${ZORV_QUICKJS_DIR}/quickjs.c ${ZORV_QUICKJS_DIR}/libregexp.c ${ZORV_QUICKJS_DIR}/libunicode.c
  ${ZORV_QUICKJS_DIR}/cutils.c ${ZORV_QUICKJS_DIR}/libbf.c)
target_compile_definitions(quickjs PRIVATE CONFIG_VERSION="${ZORV_QUICKJS_VERSION}" _GNU_SOURCE CONFIG_BIGNUM)
# QuickJS's own build compiles it at -O2. Here it runs a proxy script's few lines per address, and
# -O3 made its largest file a fifth slower to compile (28 s of CPU against 23 s).
target_compile_options(quickjs PRIVATE -w $<$<AND:$<COMPILE_LANGUAGE:C>,$<NOT:$<CONFIG:Debug>>>:-O2>)
if(ZORV_SANITIZE OR ZORV_FUZZ)
  # QuickJS 2021-03-27 copies zero bytes from null pointers, converts out-of-range doubles to int
  # to test whether they are integers, and the like, which UBSan stops on; it stays under
  # AddressSanitizer, which is what guards the hostile-script tests and the script fuzzing.
  target_compile_options(quickjs PRIVATE -fno-sanitize=undefined)
endif()
target_include_directories(quickjs SYSTEM PUBLIC ${ZORV_QUICKJS_DIR})
target_link_libraries(quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(quickjs PROPERTIES POSITION_INDEPENDENT_CODE ON)
