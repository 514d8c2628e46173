# Warnings and sanitizers apply to our own targets only.
function(talvix_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

function(talvix_enable_sanitizers target)
  if(TALVIX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TALVIX_SANITIZE}
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${TALVIX_SANITIZE})
  endif()
endfunction()
