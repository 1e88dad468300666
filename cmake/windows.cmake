# The Windows program, cross-built with MinGW-w64 (cmake/mingw-w64-x86_64.cmake).
#
# Boost: the build machine's headers, seen through a folder that holds only them (the cross
# compiler must never see the Linux system headers beside them); Boost.JSON and Boost.URL in their
# header-only form, compiled once by src/base/boost_json_src_win.cpp and src/net/boost_url_src_win.cpp.
set(ORVALIN_BOOST_HEADERS ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${ORVALIN_BOOST_HEADERS})
if(NOT EXISTS ${ORVALIN_BOOST_HEADERS}/boost)
  file(CREATE_LINK /usr/include/boost ${ORVALIN_BOOST_HEADERS}/boost SYMBOLIC)
endif()
if(NOT EXISTS ${ORVALIN_BOOST_HEADERS}/boost/version.hpp)
  message(FATAL_ERROR "Boost headers not found in /usr/include/boost (libboost1.81-dev)")
endif()
add_library(orvalin_boost_headers INTERFACE)
target_include_directories(orvalin_boost_headers SYSTEM INTERFACE ${ORVALIN_BOOST_HEADERS})
add_library(Boost::headers ALIAS orvalin_boost_headers)
add_library(Boost::json ALIAS orvalin_boost_headers)
add_library(Boost::url ALIAS orvalin_boost_headers)

# Windows 10 and later; <windows.h> without its min/max macros. Asio's and Beast's large units
# exceed the default section count of the PE object format.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
add_compile_options(-Wa,-mbig-obj)
# Thread-safe exception handling (it also defines _MT). PortAudio's flags ask it of every file that
# sees its headers; every file gets it, so that all of them can share one precompiled header.
add_compile_options(-mthreads)
# GCC 12 at -O2 reports `"text" + std::to_string(n)` as an overlapping copy (GCC bug 105329, a
# false positive that its native build happens not to meet in this tree).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)

# One self-contained executable: the C and C++ runtimes and the threads library linked in, so the
# program needs no MinGW DLL beside it.
add_link_options(-static)

# A static OpenSSL needs the system libraries its shared form would bring.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)
