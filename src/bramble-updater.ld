/* The updater image: loaded by the earlier boot stage into SRAM at
 * 0x20000000 and run from there.
 *
 *   0x20000000  vector table, code, read-only data, data   (the .bin file)
 *               zero-initialised data                      (cleared by the reset code)
 *   __heap_start__  the heap: __heap_size__ bytes from the end of the image
 *               (unused room, when the image is smaller than its share)
 *   0x2026FC00  the main stack (start-up code, interrupt handlers), 1024 bytes
 *   0x20270000  top of SRAM, the main stack's initial pointer
 *
 * The heap's size is fixed, so the image may take only what the heap and
 * the main stack leave: the link fails when the heap would reach into the
 * main stack. The whole image is loaded where it runs, so data needs no
 * copy from a load address.
 */

ENTRY(Reset_Handler)

MEMORY
{
    SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x270000
}

__main_stack_size__ = 1024;
__heap_size__ = 2097824;
__main_stack_top__ = ORIGIN(SRAM) + LENGTH(SRAM);
__main_stack_bottom__ = __main_stack_top__ - __main_stack_size__;
/* Backup SRAM: the boot record shared with the device's other images. */
__bkp_start__ = 0x40036400;

PHDRS
{
    text PT_LOAD FLAGS(5);  /* read, execute */
    data PT_LOAD FLAGS(6);  /* read, write */
    bss PT_LOAD FLAGS(6);
}

SECTIONS
{
    .isr_vector ORIGIN(SRAM) :
    {
        KEEP(*(.isr_vector))
    } > SRAM :text

    .text :
    {
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        KEEP(*(.init))
        KEEP(*(.fini))
    } > SRAM :text

    .rodata :
    {
        *(.rodata .rodata.* .gnu.linkonce.r.*)
    } > SRAM :text

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > SRAM :text
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > SRAM :text

    /* Static constructors, run by the reset code before main. */
    .preinit_array :
    {
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } > SRAM :text
    .init_array :
    {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > SRAM :text
    .fini_array :
    {
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
    } > SRAM :text

    .data : ALIGN(8)
    {
        _sdata = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        _edata = .;
    } > SRAM :data
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(8)
    {
        _sbss = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > SRAM :bss

    . = ALIGN(8);
    __heap_start__ = .;
    __heap_end__ = __heap_start__ + __heap_size__;

    /* Debug sections stay in the ELF file only. */
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(ADDR(.isr_vector) == 0x20000000, "the vector table must start the image at 0x20000000")
ASSERT(__heap_end__ <= __main_stack_bottom__,
       "image too large: code, data and zero-initialised data leave no room for the heap below the main stack")
