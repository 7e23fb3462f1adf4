# The firmware sources and how they are compiled. Both builds call
# pelago_firmware_library(); they differ only in the seam directories, which
# supply reg_access.h and core_intrinsics.h (chip registers and instructions
# on the target, the simulated microcontroller on the host).

set(PELAGO_WARNINGS -Wall -Wextra -Werror)
# Times are signed 32-bit tick counts (ostime_t) that pass from the largest
# value to the smallest every 18.6 hours of uptime; the engine adds delays to
# them and compares them only by their difference, which relies on the sum
# wrapping. -fwrapv makes that wrap-around defined instead of undefined.
set(PELAGO_FIRMWARE_FLAGS -fwrapv)

set(PELAGO_FIRMWARE_INCLUDE_DIRS
    ${CMAKE_SOURCE_DIR}/Inc
    ${CMAKE_SOURCE_DIR}/Drivers/Device
    ${CMAKE_SOURCE_DIR}/Drivers/Core
    ${CMAKE_SOURCE_DIR}/Drivers/HAL)

set(PELAGO_FIRMWARE_SOURCES
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_cortex.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_rcc.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_rcc_ex.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_gpio.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_tim.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_tim_ex.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_spi.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_i2c.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_i2c_ex.cpp
    ${CMAKE_SOURCE_DIR}/Drivers/HAL/stm32f3xx_hal_uart.cpp
    ${CMAKE_SOURCE_DIR}/Src/system_stm32f3xx.cpp
    ${CMAKE_SOURCE_DIR}/Src/board.cpp
    ${CMAKE_SOURCE_DIR}/Src/stm32f3xx_hal_msp.cpp
    ${CMAKE_SOURCE_DIR}/Src/stm32f3xx_it.cpp
    ${CMAKE_SOURCE_DIR}/Src/hal.cpp
    ${CMAKE_SOURCE_DIR}/Src/oskelo.cpp
    ${CMAKE_SOURCE_DIR}/Src/osutil.cpp
    ${CMAKE_SOURCE_DIR}/Src/aes.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_channels.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_security.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_uplink.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_engine.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_rxwindows.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_join.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_downlink.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_decode.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_beacon.cpp
    ${CMAKE_SOURCE_DIR}/Src/kelo_ping.cpp
    ${CMAKE_SOURCE_DIR}/Src/radio.cpp
    ${CMAKE_SOURCE_DIR}/Src/ssd1306.cpp
    ${CMAKE_SOURCE_DIR}/Src/fonts.cpp
    ${CMAKE_SOURCE_DIR}/Src/debug.cpp)

function(pelago_firmware_library name)
    add_library(${name} STATIC ${PELAGO_FIRMWARE_SOURCES})
    # Seam directories first, so their headers win over any other of the name.
    target_include_directories(${name} PUBLIC ${ARGN} ${PELAGO_FIRMWARE_INCLUDE_DIRS})
    # Each function in its own section, so a link takes only what it reaches
    # (the image does so too).
    target_compile_options(${name} PRIVATE ${PELAGO_WARNINGS} ${PELAGO_FIRMWARE_FLAGS} -ffunction-sections -fdata-sections)
endfunction()

# The device's identity and root key: checked build settings and the
# generated header PELAGO_GENERATED_DIR/pelago_provisioning.h.
include(${CMAKE_CURRENT_LIST_DIR}/provisioning.cmake)

# The application (main, its jobs, its event hook and the provisioning
# getters) apart from the firmware library: test programs bring their own
# event hook and provisioning, and link the firmware without it. Extra
# arguments are compile definitions (the host build renames main).
set(PELAGO_APP_SOURCES ${CMAKE_SOURCE_DIR}/Src/main.cpp)

function(pelago_app_library name firmware)
    add_library(${name} STATIC ${PELAGO_APP_SOURCES})
    # Whole, on both builds: the board's callbacks and handlers override the
    # library's weak defaults only when their objects are linked.
    target_link_libraries(${name} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${firmware}>")
    target_include_directories(${name} PRIVATE ${PELAGO_GENERATED_DIR})
    target_compile_options(${name} PRIVATE ${PELAGO_WARNINGS} ${PELAGO_FIRMWARE_FLAGS} -ffunction-sections -fdata-sections)
    target_compile_definitions(${name} PRIVATE ${ARGN})
endfunction()

# The records both builds must lay out alike, checked at compile time in
# each build: the host's tests exercise the same state the chip holds.
function(pelago_layout_check name firmware)
    add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/tests/layout/layout_checks.cpp)
    target_link_libraries(${name} PRIVATE ${firmware})
    target_compile_options(${name} PRIVATE ${PELAGO_WARNINGS})
endfunction()
