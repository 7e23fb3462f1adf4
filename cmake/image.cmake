# The flashable image (target build only): start-up code and vector table,
# the application and, through it, the whole firmware library, laid out by
# the linker script; written as ELF, raw binary, Intel hex and a map file.
# scripts/check-image checks the result.

set(PELAGO_STARTUP_DIR ${CMAKE_SOURCE_DIR}/startup)
set(PELAGO_LINKER_SCRIPT ${PELAGO_STARTUP_DIR}/stm32f303xc.ld)

function(pelago_image name app)
    add_executable(${name}
        ${PELAGO_STARTUP_DIR}/startup_stm32f303xc.cpp
        ${PELAGO_STARTUP_DIR}/default_handlers.cpp)
    set_target_properties(${name} PROPERTIES
        SUFFIX .elf
        LINK_DEPENDS ${PELAGO_LINKER_SCRIPT})
    target_include_directories(${name} PRIVATE ${PELAGO_STARTUP_DIR})
    target_compile_options(${name} PRIVATE ${PELAGO_WARNINGS})
    target_link_libraries(${name} PRIVATE ${app})

    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
    target_link_options(${name} PRIVATE
        -T${PELAGO_LINKER_SCRIPT}
        -Wl,-Map=${out}.map
        -Wl,--cref)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${out}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${out}.hex
        BYPRODUCTS ${out}.bin ${out}.hex ${out}.map
        VERBATIM)
endfunction()
