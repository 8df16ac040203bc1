/*
 * Startup of a bare-metal program on the MPS2 boards that the emulator
 * models (AN385 with a Cortex-M3, AN386 with a Cortex-M4): the vector table,
 * the reset handler that lays out RAM and runs main, and a fault handler.
 * Output and the exit status go to the host through semihosting (newlib's
 * librdimon). mps2.ld beside it places the sections and names the symbols
 * used here.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern uint32_t __data_load__[];
extern uint32_t __data_start__[];
extern uint32_t __data_end__[];
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
extern uint32_t __stack_top__[];

int main(void);
void initialise_monitor_handles(void);
void mps2_reset(void);

/* A fault (a bad address, an undefined instruction) ends the run with its
   own status instead of leaving the core to spin until a time-out. */
static void mps2_fault(void)
{
    static const char message[] = "mps2: fault\n";
    (void)write(2, message, sizeof(message) - 1U);
    _exit(3);
}

/* newlib's exit runs the finalisers through _fini, which the start files
   that this program leaves out (-nostartfiles) would supply; C has none. */
void _fini(void);
void _fini(void)
{
}

void mps2_reset(void)
{
    memcpy(__data_start__, __data_load__,
           (size_t)((uintptr_t)__data_end__ - (uintptr_t)__data_start__));
    memset(__bss_start__, 0, (size_t)((uintptr_t)__bss_end__ - (uintptr_t)__bss_start__));
    initialise_monitor_handles();
    exit(main());
}

/* The initial stack pointer, then reset, NMI, hard fault, memory
   management, bus and usage faults; the rest are unused here. */
typedef struct {
    uint32_t *stack_top;
    void (*handlers[15])(void);
} mps2_vectors_t;

__attribute__((section(".vectors"), used)) static const mps2_vectors_t mps2_vectors = {
    __stack_top__,
    {mps2_reset, mps2_fault, mps2_fault, mps2_fault, mps2_fault, mps2_fault}};
