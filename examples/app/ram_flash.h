/*
 * A flash driver over RAM, written the way docs/porting.md describes a
 * port: the three callbacks of the generated database over a device of
 * QUIL_PHYSICAL_BLOCK_COUNT blocks of QUIL_PHYSICAL_BLOCK_SIZE bytes that
 * behaves like NOR flash: an erase sets a whole block to 0xFF, a program
 * can only clear bits, and a page program wraps at the end of its page of
 * RAM_FLASH_NOR_PAGE bytes, as the Page Program command of SPI NOR parts
 * does. A real port replaces the memory accesses with the part's erase,
 * program and read commands.
 */
#ifndef RAM_FLASH_H
#define RAM_FLASH_H

#include <stdint.h>

#include "quil.h"

/* The page of the part's page program: 256 bytes on most SPI NOR parts. */
#define RAM_FLASH_NOR_PAGE 256U

typedef struct {
    uint8_t bytes[QUIL_PHYSICAL_BLOCK_COUNT][QUIL_PHYSICAL_BLOCK_SIZE];
    uint32_t erases;
    uint32_t programs;
} ram_flash_t;

/* A new part: every block erased. */
void ram_flash_init(ram_flash_t *flash);

quil_status_t ram_flash_read(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx);
quil_status_t ram_flash_erase(uint64_t block_id, void *ctx);
quil_status_t ram_flash_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                              void *ctx);

#endif /* RAM_FLASH_H */
