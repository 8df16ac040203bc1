#include "ram_flash.h"

#include <string.h>

/* A call that reaches past its block is a fault of the caller, never
   something to wrap around: report it as a device error. */
static int in_block(uint64_t block_id, uint32_t offset, uint32_t len)
{
    return block_id < QUIL_PHYSICAL_BLOCK_COUNT && offset <= QUIL_PHYSICAL_BLOCK_SIZE &&
           len <= QUIL_PHYSICAL_BLOCK_SIZE - offset;
}

void ram_flash_init(ram_flash_t *flash)
{
    memset(flash->bytes, 0xFF, sizeof(flash->bytes));
    flash->erases = 0;
    flash->programs = 0;
}

quil_status_t ram_flash_read(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx)
{
    ram_flash_t *flash = (ram_flash_t *)ctx;
    if (!in_block(block_id, offset, len)) {
        return QUIL_ERR_IO;
    }
    memcpy(buf, &flash->bytes[block_id][offset], len);
    return QUIL_OK;
}

quil_status_t ram_flash_erase(uint64_t block_id, void *ctx)
{
    ram_flash_t *flash = (ram_flash_t *)ctx;
    if (block_id >= QUIL_PHYSICAL_BLOCK_COUNT) {
        return QUIL_ERR_IO;
    }
    memset(flash->bytes[block_id], 0xFF, QUIL_PHYSICAL_BLOCK_SIZE);
    flash->erases++;
    return QUIL_OK;
}

/* One page program as a NOR part's Page Program command does it: at most a
   page, programmed where the address says, and bytes past the page's end
   wrap round to its start instead of going on into the next page. */
static void page_program(ram_flash_t *flash, uint64_t block_id, uint32_t offset, const uint8_t *in,
                         uint32_t len)
{
    const uint32_t page = offset - offset % RAM_FLASH_NOR_PAGE;
    uint32_t i;
    /* Programming clears bits and never sets one, as on NOR flash. */
    for (i = 0; i < len; i++) {
        flash->bytes[block_id][page + (offset - page + i) % RAM_FLASH_NOR_PAGE] &= in[i];
    }
}

quil_status_t ram_flash_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                              void *ctx)
{
    ram_flash_t *flash = (ram_flash_t *)ctx;
    const uint8_t *in = (const uint8_t *)data;
    if (!in_block(block_id, offset, len)) {
        return QUIL_ERR_IO;
    }
#if QUIL_PROGRAM_PAGE_SIZE > 0
    /* A page-aware build programs whole pages only. */
    if (offset % QUIL_PROGRAM_PAGE_SIZE != 0 || len % QUIL_PROGRAM_PAGE_SIZE != 0) {
        return QUIL_ERR_IO;
    }
#endif
    /* A write crosses page boundaries wherever its record falls: one page
       program for each page it touches. */
    while (len > 0) {
        const uint32_t room = RAM_FLASH_NOR_PAGE - offset % RAM_FLASH_NOR_PAGE;
        const uint32_t part = len < room ? len : room;
        page_program(flash, block_id, offset, in, part);
        offset += part;
        in += part;
        len -= part;
    }
    flash->programs++;
    return QUIL_OK;
}
