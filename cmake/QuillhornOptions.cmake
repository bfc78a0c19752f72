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

# The product's own code uses neither exceptions nor RTTI; the tests may.
function(quillhorn_product_target target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()
