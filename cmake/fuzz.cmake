# The fuzz build: the firmware over the simulated microcontroller, built by
# clang with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# libFuzzer harnesses of tests/fuzz. Nothing else of the host build.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PELAGO_FUZZ needs clang (cmake --preset fuzz); the compiler is ${CMAKE_CXX_COMPILER_ID}")
endif()

# Every object, the simulator's too, carries the sanitizers: a model that
# mishandles a hostile value fails the run as loudly as the firmware. Any
# report ends the run.
set(PELAGO_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${PELAGO_SANITIZE})
add_link_options(-fsanitize=address,undefined)
# Coverage guides the fuzzer through the firmware and the harnesses only:
# the simulator's own branches would send it after paths of no interest.
set(PELAGO_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)

add_subdirectory(sim)
pelago_firmware_library(pelago_firmware_fuzz ${PELAGO_SIM_SEAM_DIR})
target_link_libraries(pelago_firmware_fuzz PUBLIC sim_mcu)
target_compile_options(pelago_firmware_fuzz PRIVATE ${PELAGO_FUZZ_COVERAGE})
pelago_layout_check(pelago_layout_check_fuzz pelago_firmware_fuzz)
add_subdirectory(tests/fuzz)
