/*
 * The startup of a bare-metal program on a Cortex-M core: the vector table,
 * the reset handler that lays out RAM and runs main, and a fault handler.
 * It is written for the MPS2 boards as the emulator models them (AN385 with
 * a Cortex-M3, AN386 with a Cortex-M4); mps2.ld beside it places the
 * sections and names the symbols used here. The test suite builds the
 * example application (examples/app) with them as docs/porting.md says and
 * runs it on the emulator, where output and the exit status reach the host
 * through semihosting (newlib's librdimon). On a board of your own, take
 * your part's memory map into the linker script, send the output to your
 * UART, and let main run for ever.
 *
 * The stack lies at the bottom of RAM, below the data and the database's
 * handle (mps2.ld), and the reset handler fills it with a pattern. A core
 * without a stack-limit register (ARMv6-M and ARMv7-M: Cortex-M0, M0+, M3,
 * M4, M7) does not notice a stack that grows past its end: below the
 * stack, an overflow leaves RAM and faults instead of overwriting the
 * handle. ARMv8-M Mainline cores (Cortex-M33, M55, M85) have the register:
 * the reset handler sets it, and an overflow faults where it starts. When
 * main returns, the pattern still in place says how deep the stack went.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern uint32_t __data_load__[];
extern uint32_t __data_start__[];
extern uint32_t __data_end__[];
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
extern uint32_t __stack_limit__[];
extern uint32_t __stack_top__[];
extern char __heap_start__[];
extern char __heap_end__[];

int main(void);
void initialise_monitor_handles(void);
void board_reset(void);

#define STACK_PAINT 0x5AC3A55CU

/* A fault (a bad address, an undefined instruction, the stack past its
   end) ends the run with its own status instead of leaving the core to spin
   until a time-out. */
void board_fault(void);
void board_fault(void)
{
    static const char message[] = "board: fault\n";
    (void)write(2, message, sizeof(message) - 1U);
    _exit(3);
}

/* The fault may be the stack's: the core could not push its frame, and the
   handler's own first push would fault again, which locks the core up. The
   run ends here, so the handler takes the top of the stack afresh. */
static void __attribute__((naked)) board_hard_fault(void)
{
    __asm__ volatile(
        "ldr r0, =__stack_top__\n"
        "mov sp, r0\n"
        "ldr r0, =board_fault\n"
        "bx r0\n");
}

/* newlib's exit runs the finalisers through _fini, which the start files
   that this program leaves out (-nostartfiles) would supply; C has none. */
void _fini(void);
void _fini(void)
{
}

/* newlib's malloc, which its stdio may call, takes its heap from here: the
   RAM above the data (mps2.ld). newlib's own version wants the heap below
   the stack, which lies at the bottom of RAM here. The database itself
   allocates nothing. */
void *_sbrk(ptrdiff_t increment);
void *_sbrk(ptrdiff_t increment)
{
    static char *heap_end = NULL;
    char *previous;
    if (heap_end == NULL) {
        heap_end = __heap_start__;
    }
    if (increment > __heap_end__ - heap_end) {
        errno = ENOMEM;
        return (void *)-1;
    }
    previous = heap_end;
    heap_end += increment;
    return previous;
}

/* Paints the stack from its limit up to a little below this function's own
   frame, which the reset handler's call is running on. */
static void __attribute__((noinline)) paint_stack(void)
{
    volatile uint32_t here = 0U;
    uint32_t *word = __stack_limit__;
    uint32_t *const end = (uint32_t *)((uintptr_t)&here - 64U);
    while (word < end) {
        *word++ = STACK_PAINT;
    }
    (void)here;
}

/* The bytes of the stack the run has written: from its top down to the
   lowest word that no longer holds the pattern. */
static size_t stack_used(void)
{
    const uint32_t *word = __stack_limit__;
    while (word < __stack_top__ && *word == STACK_PAINT) {
        ++word;
    }
    return (size_t)((uintptr_t)__stack_top__ - (uintptr_t)word);
}

void board_reset(void)
{
    int status;
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
    /* The main stack's limit: a push below it faults. */
    __asm__ volatile("msr msplim, %0" : : "r"(__stack_limit__));
#endif
    memcpy(__data_start__, __data_load__,
           (size_t)((uintptr_t)__data_end__ - (uintptr_t)__data_start__));
    memset(__bss_start__, 0, (size_t)((uintptr_t)__bss_end__ - (uintptr_t)__bss_start__));
    paint_stack();
    initialise_monitor_handles();
    status = main();
    printf("stack: %lu of %lu bytes used\n", (unsigned long)stack_used(),
           (unsigned long)((uintptr_t)__stack_top__ - (uintptr_t)__stack_limit__));
    exit(status);
}

/* The initial stack pointer, then reset, NMI, hard fault, memory
   management, bus and usage faults; the rest are unused here. */
typedef struct {
    uint32_t *stack_top;
    void (*handlers[15])(void);
} board_vectors_t;

__attribute__((section(".vectors"), used)) static const board_vectors_t board_vectors = {
    __stack_top__,
    {board_reset, board_fault, board_hard_fault, board_fault, board_fault, board_fault}};
