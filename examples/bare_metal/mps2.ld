/* The MPS2 boards' memory map as the emulator models it (AN385, AN386):
   code in the 4 MiB SSRAM at 0, the stack, data and heap in the 4 MiB SSRAM
   at 0x20000000. On a part of your own, give its flash and RAM here and the
   stack the size docs/sizing.md works out for your schema.

   The vector table comes first, where the core reads its initial stack
   pointer and reset address. The stack comes first in RAM, so that a stack
   that grows past its end leaves RAM, where the access faults, instead of
   overwriting the data below it. */
MEMORY
{
    CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

/* The database's bound at --max-stack 52k and what the application's own
   calls (printf among them) add; a link may give another size with
   -Wl,--defsym=STACK_SIZE=<bytes>. */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 56K;

ENTRY(board_reset)

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text*)
        *(.rodata*)
        . = ALIGN(4);
    } > CODE

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > CODE

    .stack (NOLOAD) :
    {
        . = ALIGN(8);
        __stack_limit__ = .;
        . += STACK_SIZE;
        . = ALIGN(8);
        __stack_top__ = .;
    } > RAM

    .data :
    {
        . = ALIGN(4);
        __data_start__ = .;
        *(.data*)
        . = ALIGN(4);
        __data_end__ = .;
    } > RAM AT > CODE
    __data_load__ = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start__ = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(8);
        __bss_end__ = .;
    } > RAM

    /* The heap runs from the end of the data to the end of RAM. */
    end = .;
    __heap_start__ = .;
    __heap_end__ = ORIGIN(RAM) + LENGTH(RAM);
}
