# libzstd for the core, as the target `quor_zstd`.
#
# Container bytes depend on the Zstandard release that compressed them, so
# every build links 1.5.7: the system library when it is exactly that
# release, otherwise 1.5.7 compiled here from the single-file zstd.c that the
# sdist of PyPI's `zstandard` 0.25.0 carries. The archive is checked against
# its SHA-256 and kept in QUOR_DOWNLOAD_DIR, so later configures need no
# network. QUOR_ZSTD=SYSTEM takes whatever libzstd the system has, for
# packagers: decoding is the same, container bytes may not be.

set(QUOR_ZSTD "AUTO" CACHE STRING
    "libzstd to link: AUTO (system when exactly 1.5.7, else bundled 1.5.7), BUNDLED or SYSTEM (any version)")
set_property(CACHE QUOR_ZSTD PROPERTY STRINGS AUTO BUNDLED SYSTEM)
if(NOT QUOR_ZSTD MATCHES "^(AUTO|BUNDLED|SYSTEM)$")
  message(FATAL_ERROR "QUOR_ZSTD must be AUTO, BUNDLED or SYSTEM, not '${QUOR_ZSTD}'")
endif()

set(QUOR_ZSTD_RELEASE 1.5.7)
set(QUOR_ZSTD_SDIST zstandard-0.25.0)
set(QUOR_ZSTD_SDIST_URL
    "https://files.pythonhosted.org/packages/fd/aa/3e0508d5a5dd96529cdc5a97011299056e14c6505b678fd58938792794b1/zstandard-0.25.0.tar.gz")
set(QUOR_ZSTD_SDIST_SHA256 7713e1179d162cf5c7906da876ec2ccb9c3a9dcbdffef0cc7f70c3667a205f0b)

if(DEFINED ENV{QUOR_DOWNLOAD_DIR})
  set(quor_download_default "$ENV{QUOR_DOWNLOAD_DIR}")
else()
  set(quor_download_default "${CMAKE_BINARY_DIR}/_deps")
endif()
set(QUOR_DOWNLOAD_DIR "${quor_download_default}" CACHE PATH
    "Where the pinned zstandard sdist is kept between configures")

add_library(quor_zstd INTERFACE)

if(NOT QUOR_ZSTD STREQUAL "BUNDLED")
  find_package(PkgConfig)
endif()
if(QUOR_ZSTD STREQUAL "SYSTEM")
  if(NOT PKG_CONFIG_FOUND)
    message(FATAL_ERROR "QUOR_ZSTD=SYSTEM needs pkg-config and libzstd: apt-get install pkg-config libzstd-dev")
  endif()
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  message(STATUS "libzstd: system ${ZSTD_VERSION}; container bytes may differ from builds with ${QUOR_ZSTD_RELEASE}")
  target_link_libraries(quor_zstd INTERFACE PkgConfig::ZSTD)
  return()
endif()
if(QUOR_ZSTD STREQUAL "AUTO" AND PKG_CONFIG_FOUND)
  pkg_check_modules(ZSTD QUIET IMPORTED_TARGET libzstd=${QUOR_ZSTD_RELEASE})
  if(ZSTD_FOUND)
    message(STATUS "libzstd: system ${ZSTD_VERSION}")
    target_link_libraries(quor_zstd INTERFACE PkgConfig::ZSTD)
    target_compile_definitions(quor_zstd INTERFACE QUOR_ZSTD_PINNED)
    return()
  endif()
endif()

# --- bundled 1.5.7 ----------------------------------------------------------
set(archive "${QUOR_DOWNLOAD_DIR}/${QUOR_ZSTD_SDIST}.tar.gz")
if(EXISTS "${archive}")
  file(SHA256 "${archive}" archive_hash)
endif()
if(NOT archive_hash STREQUAL QUOR_ZSTD_SDIST_SHA256)
  message(STATUS "libzstd: downloading ${QUOR_ZSTD_SDIST_URL}")
  # A unique partial name: two configures may share the download folder.
  string(RANDOM LENGTH 8 partial)
  set(partial "${archive}.${partial}.part")
  file(DOWNLOAD "${QUOR_ZSTD_SDIST_URL}" "${partial}" TLS_VERIFY ON STATUS status
       EXPECTED_HASH SHA256=${QUOR_ZSTD_SDIST_SHA256})
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    file(REMOVE "${partial}")
    message(FATAL_ERROR "libzstd: download failed (${status}). Put ${QUOR_ZSTD_SDIST}.tar.gz "
                        "(SHA-256 ${QUOR_ZSTD_SDIST_SHA256}) into ${QUOR_DOWNLOAD_DIR}, "
                        "or configure with -DQUOR_ZSTD=SYSTEM.")
  endif()
  file(RENAME "${partial}" "${archive}")
endif()

# Extracted whole or not at all: a configure stopped halfway leaves no zstd.c.
set(zstd_dir "${CMAKE_BINARY_DIR}/_deps/${QUOR_ZSTD_SDIST}/zstd")
if(NOT EXISTS "${zstd_dir}/zstd.c")
  set(unpack "${CMAKE_BINARY_DIR}/_deps/unpack")
  file(REMOVE_RECURSE "${unpack}" "${zstd_dir}")
  file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${unpack}" PATTERNS "${QUOR_ZSTD_SDIST}/zstd/*")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/_deps/${QUOR_ZSTD_SDIST}")
  file(RENAME "${unpack}/${QUOR_ZSTD_SDIST}/zstd" "${zstd_dir}")
  file(REMOVE_RECURSE "${unpack}")
endif()

# The archive is pinned, but the release it holds is what matters.
file(STRINGS "${zstd_dir}/zstd.h" version_lines REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) ")
string(REGEX REPLACE "[^;]*_(MAJOR|MINOR|RELEASE) +([0-9]+)" "\\2" version_parts "${version_lines}")
string(REPLACE ";" "." bundled_version "${version_parts}")
if(NOT bundled_version STREQUAL QUOR_ZSTD_RELEASE)
  message(FATAL_ERROR "libzstd: ${archive} holds ${bundled_version}, not ${QUOR_ZSTD_RELEASE}")
endif()
message(STATUS "libzstd: bundled ${bundled_version} from ${archive}")

enable_language(C)
add_library(zstd_bundled STATIC "${zstd_dir}/zstd.c")
# Upstream builds the library with -O3 (this follows the project's -O2).
# Hidden symbols: no other libzstd loaded into the same process can stand in
# for this one, nor this one for another.
target_compile_options(zstd_bundled PRIVATE -O3)
set_target_properties(zstd_bundled PROPERTIES C_VISIBILITY_PRESET hidden)
target_compile_definitions(zstd_bundled PUBLIC ZSTDLIB_VISIBLE= ZSTDERRORLIB_VISIBLE= ZDICTLIB_VISIBLE=)
target_include_directories(zstd_bundled SYSTEM PUBLIC "${zstd_dir}")
target_link_libraries(zstd_bundled PRIVATE Threads::Threads)
target_link_libraries(quor_zstd INTERFACE zstd_bundled)
target_compile_definitions(quor_zstd INTERFACE QUOR_ZSTD_PINNED)

# A wheel that carries libzstd carries its licence too.
if(QUOR_BUILD_MODULES AND DEFINED SKBUILD_METADATA_DIR)
  install(FILES "${zstd_dir}/LICENSE" DESTINATION "${SKBUILD_METADATA_DIR}/licenses/zstd")
endif()
