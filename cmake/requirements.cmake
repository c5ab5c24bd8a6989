# What the build needs from the system, looked for before anything else: a machine that lacks
# some of it gets one message naming each missing package and the script that installs them
# all, instead of the first find_package's failure. The build's own find_package calls follow
# and find what was found here.
#
#   include(cmake/requirements.cmake)
#   tarnwick_missing_compiler(MISSING)    # before project(); MISSING: the message, or empty
#   project(...)
#   tarnwick_missing_libraries(MISSING)   # before the first find_package
#
# The caller fails with the message (from the top level, so CMake shows no call stack).

# The message for the missing things ARGN, into `out`.
function(tarnwick_missing_message out)
  list(JOIN ARGN "\n" missing)
  string(CONCAT text "\ntarnwick cannot be built here: this machine lacks\n${missing}\n"
    "On Debian 12 or 13, scripts/install-deps (in the source tree) installs everything the "
    "build needs; elsewhere, install your distribution's packages of the same names.\n"
    "Using the library needs none of them: the wheel (make wheel on a machine that builds, "
    "then pip install dist/tarnwick-*.whl) installs on any x86-64 Linux with glibc 2.35 or "
    "later.\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Without a C++ compiler project() itself would fail, in CMake's words.
function(tarnwick_missing_compiler out)
  set(${out} "" PARENT_SCOPE)
  if(DEFINED CMAKE_CXX_COMPILER OR DEFINED ENV{CXX})
    return()
  endif()
  find_program(TARNWICK_ANY_CXX NAMES c++ g++ clang++)
  if(NOT TARNWICK_ANY_CXX)
    tarnwick_missing_message(message "  - a C++ compiler: g++ 12 or later (Debian, Ubuntu: g++)")
    set(${out} "${message}" PARENT_SCOPE)
  endif()
endfunction()

function(tarnwick_missing_libraries out)
  set(missing "")
  # need(FOUND_VARIABLE "what it is" "its Debian package")
  macro(need found what package)
    if(NOT ${found})
      list(APPEND missing "  - ${what} (Debian, Ubuntu: ${package})")
    endif()
  endmacro()

  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
    list(APPEND missing "  - g++ 12 or later, for C++23 (this is g++ ${CMAKE_CXX_COMPILER_VERSION}, Debian, Ubuntu: g++-12)")
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    list(APPEND missing "  - clang 16 or later, for C++23 (this is clang ${CMAKE_CXX_COMPILER_VERSION}, Debian, Ubuntu: clang-19)")
  endif()
  # Boost.URL by its files (it first came with Boost 1.81): how find_package(Boost) looks is
  # the build's own choice of policy.
  find_path(TARNWICK_BOOST_URL_HEADER boost/url.hpp)
  find_library(TARNWICK_BOOST_URL_LIBRARY NAMES boost_url)
  set(boost_url_found FALSE)
  if(TARNWICK_BOOST_URL_HEADER AND TARNWICK_BOOST_URL_LIBRARY)
    set(boost_url_found TRUE)
  endif()
  need(boost_url_found "Boost.URL 1.81 or later" "libboost-url1.81-dev, on Debian 13 libboost-url-dev")
  find_package(nlohmann_json 3.11 QUIET)
  need(nlohmann_json_FOUND "nlohmann::json 3.11 or later" nlohmann-json3-dev)
  find_package(fmt QUIET)
  need(fmt_FOUND "{fmt}" libfmt-dev)
  find_package(simdjson QUIET)
  need(simdjson_FOUND "simdjson" libsimdjson-dev)
  find_package(CURL QUIET)
  need(CURL_FOUND "libcurl" libcurl4-openssl-dev)
  find_package(OpenSSL QUIET)
  need(OPENSSL_FOUND "OpenSSL" libssl-dev)
  find_package(ICU QUIET COMPONENTS uc i18n)
  need(ICU_FOUND "ICU" libicu-dev)
  find_package(PkgConfig QUIET)
  need(PKG_CONFIG_FOUND "pkg-config" pkg-config)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(RE2 QUIET IMPORTED_TARGET re2)
  endif()
  need(RE2_FOUND "RE2" libre2-dev)
  if(TARNWICK_MODULE)
    find_package(Python 3.11 QUIET COMPONENTS Interpreter Development.SABIModule)
    need(Python_FOUND "Python 3.11 or later with its headers" python3-dev)
  endif()
  if(TARNWICK_TESTS)
    find_package(GTest QUIET)
    need(GTest_FOUND "GoogleTest and GoogleMock" "libgtest-dev libgmock-dev")
    find_package(ZLIB QUIET)
    need(ZLIB_FOUND "zlib" zlib1g-dev)
  endif()
  if(TARNWICK_BENCH)
    find_package(benchmark QUIET)
    need(benchmark_FOUND "Google Benchmark" libbenchmark-dev)
  endif()
  set(${out} "" PARENT_SCOPE)
  if(missing)
    tarnwick_missing_message(message ${missing})
    set(${out} "${message}" PARENT_SCOPE)
  endif()
endfunction()
