# The device's identity and root key, as build settings. They are checked
# here, at configure time, and turned into one generated header that both
# the firmware's application and the simulated network include, so the two
# can never disagree. The key's value is never printed.

set(PELAGO_APPEUI "70B3D57ED0000001" CACHE STRING
    "Application (join) EUI: 16 hex digits, most significant byte first")
set(PELAGO_DEVEUI "0004A30B001C0530" CACHE STRING
    "Device EUI: 16 hex digits, most significant byte first")
set(PELAGO_DEVKEY "2B7E151628AED2A6ABF7158809CF4F3C" CACHE STRING
    "Device root key (AES-128): 32 hex digits, first byte first")
mark_as_advanced(PELAGO_DEVKEY)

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

# EUIs are written most significant byte first and travel least significant
# first: the header holds them as they travel.
pelago_hex_bytes(PELAGO_APPEUI 16 "most significant byte first" PELAGO_APPEUI_BYTES)
pelago_hex_bytes(PELAGO_DEVEUI 16 "most significant byte first" PELAGO_DEVEUI_BYTES)
pelago_hex_bytes(PELAGO_DEVKEY 32 "first byte first" PELAGO_DEVKEY_BYTES)

set(PELAGO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pelago_provisioning.h.in ${PELAGO_GENERATED_DIR}/pelago_provisioning.h @ONLY)
