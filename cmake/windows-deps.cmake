# Imported targets for the Windows cross build, from the static libraries that
# scripts/build-windows-deps.sh cross-built (TARNWICK_WINDOWS_DEPS: its install folders) and
# the header-only Debian packages linked beside them. Names match what find_package gives on
# Linux, so the rest of the build does not tell the two apart.
if(NOT TARNWICK_WINDOWS_DEPS)
  message(FATAL_ERROR "TARNWICK_WINDOWS_DEPS is not set: run scripts/build-windows.sh")
endif()

function(tarnwick_static_lib target header library)
  string(MAKE_C_IDENTIFIER ${target} var)
  find_path(${var}_INCLUDE ${header} PATHS ${TARNWICK_WINDOWS_DEPS} PATH_SUFFIXES include
            NO_DEFAULT_PATH REQUIRED)
  if(library)
    find_library(${var}_LIBRARY NAMES ${library} PATHS ${TARNWICK_WINDOWS_DEPS}
                 PATH_SUFFIXES lib NO_DEFAULT_PATH REQUIRED)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${var}_LIBRARY})
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${${var}_INCLUDE})
endfunction()

find_package(Threads REQUIRED)

tarnwick_static_lib(ZLIB::ZLIB zlib.h z)
tarnwick_static_lib(OpenSSL::Crypto openssl/evp.h crypto)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt)
tarnwick_static_lib(OpenSSL::SSL openssl/ssl.h ssl)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)
tarnwick_static_lib(EXPAT::EXPAT expat.h expat)
target_compile_definitions(EXPAT::EXPAT INTERFACE XML_STATIC)
tarnwick_static_lib(pugixml::pugixml pugixml.hpp pugixml)
tarnwick_static_lib(libzip::zip zip.h zip)
target_compile_definitions(libzip::zip INTERFACE ZIP_STATIC)
target_link_libraries(libzip::zip INTERFACE ZLIB::ZLIB advapi32 bcrypt)
tarnwick_static_lib(nlohmann_json::nlohmann_json nlohmann/json.hpp "")
tarnwick_static_lib(Boost::boost boost/version.hpp "")
# Winsock 2 and its extensions for Asio; no auto-linking pragmas in a MinGW build.
target_compile_definitions(Boost::boost INTERFACE _WIN32_WINNT=0x0601 BOOST_ALL_NO_LIB)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

# Boost.URL is compiled into the program from its header-only source file.
set(boost_url_src ${CMAKE_BINARY_DIR}/boost_url.cpp)
file(WRITE ${boost_url_src}.in "#include <boost/url/src.hpp>\n")
configure_file(${boost_url_src}.in ${boost_url_src} COPYONLY)
add_library(tarnwick_boost_url STATIC ${boost_url_src})
target_link_libraries(tarnwick_boost_url PUBLIC Boost::boost)
target_compile_definitions(tarnwick_boost_url PUBLIC BOOST_URL_NO_LIB)
add_library(Boost::url ALIAS tarnwick_boost_url)

if(TARNWICK_BUILD_TESTS)
  tarnwick_static_lib(GTest::gtest gtest/gtest.h gtest)
  tarnwick_static_lib(GTest::gtest_main gtest/gtest.h gtest_main)
  target_link_libraries(GTest::gtest_main INTERFACE GTest::gtest Threads::Threads)
  tarnwick_static_lib(GTest::gmock gmock/gmock.h gmock)
  target_link_libraries(GTest::gmock INTERFACE GTest::gtest)
endif()

# The test fixtures and authoring tools find libxlsxwriter through pkg-config; a description
# of the cross-built one is written for them.
find_path(XLSXWRITER_INCLUDE xlsxwriter.h PATHS ${TARNWICK_WINDOWS_DEPS} PATH_SUFFIXES include
          NO_DEFAULT_PATH)
if(XLSXWRITER_INCLUDE)
  get_filename_component(xlsxwriter_prefix ${XLSXWRITER_INCLUDE} DIRECTORY)
  get_filename_component(zlib_prefix ${ZLIB__ZLIB_INCLUDE} DIRECTORY)
  set(pc_dir ${CMAKE_BINARY_DIR}/pkgconfig)
  file(WRITE ${pc_dir}/xlsxwriter.pc "Name: xlsxwriter\nDescription: libxlsxwriter\nVersion: 1\n"
       "Cflags: -I${xlsxwriter_prefix}/include\n"
       "Libs: -L${xlsxwriter_prefix}/lib -lxlsxwriter -L${zlib_prefix}/lib -lz\n")
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
  set(ENV{PKG_CONFIG_PATH} "")
endif()
