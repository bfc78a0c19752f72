# Compile and link settings shared by every target of the project.

string(LENGTH "${QUILLHORN_PLAYER}" _player_len)
string(LENGTH "${QUILLHORN_WAVE_FILE}" _wave_len)
if(_player_len GREATER 23 OR NOT QUILLHORN_PLAYER MATCHES "^/")
  message(FATAL_ERROR "QUILLHORN_PLAYER must be an absolute path of at most 23 characters")
endif()
if(_wave_len GREATER 255 OR NOT QUILLHORN_WAVE_FILE MATCHES "^/")
  message(FATAL_ERROR "QUILLHORN_WAVE_FILE must be an absolute path of at most 255 characters")
endif()

add_compile_options(-Wall -Wextra -Wshadow -Wformat=2)

# A 64-bit time_t on 32-bit targets too, so that the clock and the dates keep
# working after January 2038; the C library needs both for it.
add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)

# Hardening for every build. The Debian build adds dpkg-buildflags on top;
# a fortify level given there (or in CMAKE_<LANG>_FLAGS) is kept, not
# redefined. Fortify needs optimization and would hide faults from the
# sanitizers, so it goes with neither.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro,-z,now)
check_cxx_compiler_flag(-fcf-protection QUILLHORN_HAS_CF_PROTECTION)
if(QUILLHORN_HAS_CF_PROTECTION)
  add_compile_options(-fcf-protection)
endif()
if(NOT QUILLHORN_FUZZ AND NOT QUILLHORN_SANITIZE AND
   NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

if(QUILLHORN_FUZZ)
  # Coverage for the fuzzer in every library; only the target links libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
elseif(QUILLHORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
else()
  # The box then needs only its C library, and start-up loads nothing else.
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

# Whether a program can be linked as a static PIE: the toolchain needs its
# start file (rcrt1.o) and a C library built for it, which Debian's ARM cross
# toolchains lack. The probe names -static-pie last, as the target below
# does, so that no -pie after it turns the link back into a dynamic one.
# valgrind's memcheck needs the programs dynamic: it replaces malloc by
# preloading, which a static program never sees.
option(QUILLHORN_STATIC_PIE "Link the programs started per request as static PIEs where the toolchain can" ON)
if(QUILLHORN_STATIC_PIE AND NOT QUILLHORN_FUZZ AND NOT QUILLHORN_SANITIZE)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LIBRARIES -static-pie)
  check_cxx_source_compiles("int main() { return 0; }" QUILLHORN_HAS_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LIBRARIES)
endif()

# A program started for every press starts sooner without the loader and a
# shared libc to map and bind, and as a static PIE keeps its randomised
# address and the rest of the hardening. -static-libstdc++ and -static-libgcc
# must not be given with it: g++ then puts -Bdynamic after libstdc++, the
# shared libc is linked in, and with no loader named the program jumps to an
# unbound address at start. CMake's -pie, which would undo -static-pie, is
# left out by leaving the target's POSITION_INDEPENDENT_CODE unset.
function(quillhorn_static_pie target)
  if(NOT QUILLHORN_STATIC_PIE OR NOT QUILLHORN_HAS_STATIC_PIE)
    return()
  endif()
  get_target_property(_opts ${target} LINK_OPTIONS)
  list(REMOVE_ITEM _opts -static-libstdc++ -static-libgcc)
  set_property(TARGET ${target} PROPERTY LINK_OPTIONS ${_opts})
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
  target_compile_options(${target} PRIVATE -fPIE)
  target_link_libraries(${target} PRIVATE -static-pie)
endfunction()

# The product's own code uses neither exceptions nor RTTI; the tests may.
function(quillhorn_product_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()
