# The hardening Debian builds its own packages with (dpkg-buildflags with hardening=+all): a
# strong stack protector with stack-clash probes, control-flow protection, libc calls checked
# against known buffer sizes, a position-independent executable, and relocations bound at start
# and then made read-only.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
                    -Wformat -Werror=format-security)
# The checked calls need the optimiser; without it glibc only warns, which -Werror turns fatal.
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)
