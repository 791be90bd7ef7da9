# Common settings and helper functions of the build.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

option(KOVA_BUILD_TESTS "Build the tests" ON)
option(KOVA_BUILD_BENCH "Build the benchmarks" OFF)
option(KOVA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KOVA_FUZZ "Build the fuzz targets (clang only)" OFF)

add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64 _GNU_SOURCE)
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# KOVA_SANITIZED tells the code of a sanitizer build, whichever compiler made
# it (a process that limits its own address space cannot map the shadow).
if(KOVA_SANITIZE OR KOVA_FUZZ)
  add_compile_definitions(KOVA_SANITIZED=1)
endif()
if(KOVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KOVA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The platform's multiarch library folder: libraries that the programs open at
# run time (the SQLite ODBC driver, LAME) are named by absolute paths below it.
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
    OUTPUT_VARIABLE CMAKE_LIBRARY_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(KOVA_MULTIARCH_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
add_compile_definitions(KOVA_MULTIARCH_LIBDIR="${KOVA_MULTIARCH_LIBDIR}")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Every product library and executable is stamped with the product version in
# an ELF note, which the file-version helper reads.
set(KOVA_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(KOVA_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin.map)

# kova_version_note(TARGET [VERSION a.b.c.d] [PRODUCT_VERSION a.b.c.d]):
# stamps a library or program with the version note that FileVersion reads,
# an ELF note named "KOVA" of type 1 whose 16 bytes are the file version's
# high and low 32 bits and the product version's high and low 32 bits (each
# high half major << 16 | minor, each low half patch << 16 | build). Both
# default to the project version.
function(kova_version_note target)
  cmake_parse_arguments(V "" "VERSION;PRODUCT_VERSION" "" ${ARGN})
  if(NOT V_VERSION)
    set(V_VERSION ${PROJECT_VERSION})
  endif()
  if(NOT V_PRODUCT_VERSION)
    set(V_PRODUCT_VERSION ${PROJECT_VERSION})
  endif()
  set(words "")
  foreach(version ${V_VERSION} ${V_PRODUCT_VERSION})
    string(REPLACE "." ";" parts "${version}.0.0.0")
    list(GET parts 0 a)
    list(GET parts 1 b)
    list(GET parts 2 c)
    list(GET parts 3 d)
    math(EXPR high "(${a} << 16) | ${b}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR low "(${c} << 16) | ${d}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND words "${high}u, ${low}u, ")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.c)
  file(CONFIGURE OUTPUT ${out} CONTENT "/* Version note of ${target}, read by FileVersion. */
struct kova_version_note {
  unsigned namesz, descsz, type;
  char name[8];
  unsigned desc[4];
};
__attribute__((section(\".note.kova.version\"), used, aligned(4)))
static const struct kova_version_note kova_version_note = {5, 16, 1, \"KOVA\", {${words}}};
" @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# kova_plugin(NAME SOURCES ... LIBS ...): a dialog plug-in "<NAME>.kvd" that
# exports only GetInfo, StartRequest and Start. Plug-ins stay mapped once
# loaded (-z nodelete): each carries its own log, whose writer thread runs in
# the plug-in's code until the process ends.
function(kova_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".kvd"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    LINK_DEPENDS ${KOVA_PLUGIN_EXPORTS})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${KOVA_PLUGIN_EXPORTS}
    -Wl,--no-undefined -Wl,-z,defs -Wl,-z,nodelete)
  kova_version_note(${name})
endfunction()

# kova_executable(NAME SOURCES ... LIBS ...): a program in bin/.
function(kova_executable name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  kova_version_note(${name})
endfunction()

# kova_subsystem_libs(VAR): the subsystem libraries built so far, the most
# dependent first, for programs that may use any of them.
function(kova_subsystem_libs var)
  set(libs)
  foreach(lib dialog_runtime faxdoc base)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${var} ${libs} PARENT_SCOPE)
endfunction()

# kova_pkg(VAR module...): an imported target for pkg-config modules.
macro(kova_pkg var)
  pkg_check_modules(${var} REQUIRED IMPORTED_TARGET ${ARGN})
endmacro()
