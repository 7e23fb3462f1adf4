# The device's identity and root key, as build settings. They are checked
# here, at configure time, and turned into one generated header that both
# the firmware's application and the simulated network include, so the two
# can never disagree. The key's value is never printed.

# The defaults are public (the root key is the well-known AES example key)
# and shared by every build: right for the simulator and the tests, which
# need fixed keys, wrong for a board on a network. A target build refuses
# them unless PELAGO_ALLOW_DEFAULT_KEYS says otherwise (the target preset
# does, for the image the simulator and CI run).
set(PELAGO_DEFAULT_APPEUI "70B3D57ED0000001")
set(PELAGO_DEFAULT_DEVEUI "0004A30B001C0530")
set(PELAGO_DEFAULT_DEVKEY "2B7E151628AED2A6ABF7158809CF4F3C")
set(PELAGO_APPEUI "${PELAGO_DEFAULT_APPEUI}" CACHE STRING
    "Application (join) EUI: 16 hex digits, most significant byte first")
set(PELAGO_DEVEUI "${PELAGO_DEFAULT_DEVEUI}" CACHE STRING
    "Device EUI: 16 hex digits, most significant byte first")
set(PELAGO_DEVKEY "${PELAGO_DEFAULT_DEVKEY}" CACHE STRING
    "Device root key (AES-128): 32 hex digits, first byte first")
mark_as_advanced(PELAGO_DEVKEY)
option(PELAGO_ALLOW_DEFAULT_KEYS
    "Let a target build use the public default device EUI and root key (an image for the simulator and CI, never for a board on a network)"
    OFF)

# Checks the setting `name` for `digits` hex digits and sets `out` to its
# bytes as a C initialiser list, in the order written or, with `reverse`,
# last byte first. The message names the setting and the form it needs, not
# the value given.
function(pelago_hex_bytes name digits order out)
    set(value "${${name}}")
    string(LENGTH "${value}" length)
    if(NOT length EQUAL digits OR NOT value MATCHES "^[0-9A-Fa-f]+$")
        message(FATAL_ERROR "${name} must be exactly ${digits} hexadecimal digits (0-9, A-F) with nothing "
                            "between them, ${order}; e.g. cmake --preset host -D${name}=<${digits} hex digits>. "
                            "The value given is not shown.")
    endif()
    math(EXPR last "${digits} / 2 - 1")
    set(bytes "")
    foreach(i RANGE ${last})
        math(EXPR at "${i} * 2")
        string(SUBSTRING "${value}" ${at} 2 byte)
        string(TOUPPER "${byte}" byte)
        if(order STREQUAL "most significant byte first")
            list(PREPEND bytes "0x${byte}")
        else()
            list(APPEND bytes "0x${byte}")
        endif()
    endforeach()
    list(JOIN bytes ", " joined)
    set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# A target build with the public identity or key, not asked for by name.
# The message says which setting is at its default, never a value.
function(pelago_refuse_default_keys)
    if(NOT CMAKE_CROSSCOMPILING OR PELAGO_ALLOW_DEFAULT_KEYS)
        return()
    endif()
    set(defaults "")
    foreach(setting DEVEUI DEVKEY)
        # The defaults are written in capitals; a value may not be.
        string(TOUPPER "${PELAGO_${setting}}" value)
        if(value STREQUAL "${PELAGO_DEFAULT_${setting}}")
            list(APPEND defaults PELAGO_${setting})
        endif()
    endforeach()
    if(defaults)
        list(JOIN defaults " and " named)
        message(FATAL_ERROR "${named} at the public default: every board built so would share it with every "
            "other, and the default key is published. Configure your board's own: -DPELAGO_DEVEUI=<16 hex digits> "
            "-DPELAGO_DEVKEY=<32 hex digits> (and -DPELAGO_APPEUI=<16 hex digits>), e.g. with the board "
            "preset. For an image to run in the simulator only, allow the defaults by name: "
            "-DPELAGO_ALLOW_DEFAULT_KEYS=ON (the target preset does).")
    endif()
endfunction()
pelago_refuse_default_keys()

# EUIs are written most significant byte first and travel least significant
# first: the header holds them as they travel.
pelago_hex_bytes(PELAGO_APPEUI 16 "most significant byte first" PELAGO_APPEUI_BYTES)
pelago_hex_bytes(PELAGO_DEVEUI 16 "most significant byte first" PELAGO_DEVEUI_BYTES)
pelago_hex_bytes(PELAGO_DEVKEY 32 "first byte first" PELAGO_DEVKEY_BYTES)

set(PELAGO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pelago_provisioning.h.in ${PELAGO_GENERATED_DIR}/pelago_provisioning.h @ONLY)
