/* Memory layout of the STM32F303xC image: code and constants in flash, the
 * vector table first; data, zeroed data, then the reserved stack in SRAM,
 * the stack growing down from the top. The symbols _sidata, _sdata,
 * _edata, _sbss, _ebss and _estack are what the start-up code uses
 * (startup_stm32f303xc.cpp). */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH  (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
    RAM    (rwx) : ORIGIN = 0x20000000, LENGTH = 40K
    /* Core-coupled RAM: data bus only, no DMA. Nothing is placed there yet;
     * the start-up code neither copies nor zeroes it. */
    CCMRAM (rw)  : ORIGIN = 0x10000000, LENGTH = 8K
}

/* The stack starts at the top of SRAM. */
_estack = ORIGIN(RAM) + LENGTH(RAM);

/* Room the link keeps free for the stack above the static data. The
 * image on the emulated core (pelago-sim --image) measures the stack's
 * high-water mark, exception frames included: 368 bytes on the default,
 * hostile, lossy and silent networks alike. The reserve is twice that,
 * rounded up to 256 bytes: the simulated networks do not drive every path
 * (FSK downlinks, the dormant Class B code, a fault handler), and one more
 * call chain of a few frames must still fit. The emulated core reports a
 * stack that goes below the reserve as a fault.
 * No heap: nothing allocates (scripts/check-image fails on any allocator
 * linked), so none is reserved. */
_Min_Stack_Size = 0x300;

SECTIONS
{
    /* Read by the core at reset: it must be the first thing in flash. */
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        /* The C library's _init and _fini frames, run by __libc_init_array. */
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        . = ALIGN(4);
    } > FLASH

    /* Unwind tables: the firmware is built without exceptions, but objects
     * of the C run-time may still carry "cannot unwind" entries. */
    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > FLASH

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Static initialisers, run by __libc_init_array before main. */
    .preinit_array :
    {
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array*))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } > FLASH

    .init_array :
    {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array*))
        PROVIDE_HIDDEN(__init_array_end = .);
    } > FLASH

    .fini_array :
    {
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array*))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > FLASH

    /* Initialised data: runs in RAM, its image is kept in flash right after
     * the code and copied over by the start-up code. */
    _sidata = LOADADDR(.data);
    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT> FLASH

    /* Zero-initialised data, cleared by the start-up code. */
    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _sbss = .;
        __bss_start__ = _sbss;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
        __bss_end__ = _ebss;
    } > RAM

    /* The reserved stack: a section that overflows RAM when the static
     * data leaves less than the minimum. */
    .stack_reserve (NOLOAD) :
    {
        . = ALIGN(8);
        PROVIDE(end = .);
        PROVIDE(_end = .);
        . = . + _Min_Stack_Size;
        . = ALIGN(8);
    } > RAM

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(g_pfnVectors == ORIGIN(FLASH), "the vector table must start the flash")
ASSERT(SIZEOF(.isr_vector) == (16 + 82) * 4, "the vector table must hold all 98 vectors of the STM32F303xC")
ASSERT(_ebss + _Min_Stack_Size <= _estack, "static data leaves less RAM than the reserved stack")
