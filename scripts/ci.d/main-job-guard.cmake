# Loaded through the CMAKE_TOOLCHAIN_FILE environment variable by
# scripts/ci.d/main-job.sh. The README's main-job build must work on a machine that
# has only what `scripts/setup-debian.sh` installs, so a configure that even looks
# for a test or benchmark package fails here, although the CI machine has them.
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
set(CMAKE_DISABLE_FIND_PACKAGE_GoogleTest ON)
set(CMAKE_DISABLE_FIND_PACKAGE_benchmark ON)
set(CMAKE_DISABLE_FIND_PACKAGE_OpenCV ON)

# The toolchain file is read again for every try_compile project: wrap once.
if(NOT COMMAND _talvix_guarded_find_package)
  macro(_talvix_guarded_find_package)
  endmacro()
  macro(find_package _talvix_guard_name)
    if("${_talvix_guard_name}" MATCHES "^(GTest|GoogleTest|benchmark|OpenCV)$")
      message(FATAL_ERROR "main-job guard: the default configure looked for ${_talvix_guard_name}, "
                          "which scripts/setup-debian.sh without --tests does not install")
    endif()
    _find_package(${ARGV})
  endmacro()
endif()
