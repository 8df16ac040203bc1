/* Packed rows of the sample tables, checked against the generated
 * quil_tables.c, which this file includes for its file-local pack and unpack
 * functions. Every stored value under test sits in a heap block of exactly
 * its length, so the sanitizer catches any read behind it. */
#include "quil_tables.c"

#include <stdlib.h>

#include "check.h"

/* A varbinary length to store: empty, full, or above the maximum (packed
 * as the maximum). */
enum { LEN_EMPTY, LEN_FULL, LEN_OVER };

/* Maps a LEN_ kind to the length a test writes into a row. With max 100 the results are 0, 100 and
   1100; the last is larger than the column, so only a packer that clamps it keeps within the
   column's bytes. */
static uint64_t stored_len(int kind, uint64_t max)
{
    return kind == LEN_EMPTY ? 0U : kind == LEN_FULL ? max : max + 1000U;
}

/* Returns a block the caller must free, or NULL when the allocation fails. A zero length still
   asks for one byte because malloc(0) may return NULL, which callers would take for a failure. */
static uint8_t *heap_copy(const uint8_t *bytes, uint32_t len)
{
    uint8_t *copy = (uint8_t *)malloc(len == 0U ? 1U : len);
    if (copy != NULL && len > 0U)
    {
        memcpy(copy, bytes, len);
    }
    return copy;
}

/* Unpacking any proper prefix of a packed value fails. */
#define CHECK_EVERY_TRUNCATION_REFUSED(table, packed, full_len)                 \
    do                                                                          \
    {                                                                           \
        uint32_t cut;                                                           \
        for (cut = 0U; cut < (full_len); ++cut)                                 \
        {                                                                       \
            quil_##table##_row_t out;                                           \
            uint8_t *value = heap_copy((packed), cut);                          \
            CHECK(value != NULL && !quil_##table##_unpack_row_(value, cut, &out)); \
            free(value);                                                        \
        }                                                                       \
    } while (0)

struct item_case
{
    /* Printed when the round trip differs, to tell which case failed. */
    const char *name;
    uint8_t null_bits[2];
    /* A LEN_ kind, turned into a length by stored_len, not a length itself. */
    int note;
};

static const struct item_case item_cases[] = {
    {"no null bits set, empty note", {0x00U, 0x00U}, LEN_EMPTY},
    {"bits in both null bytes, full note", {0x81U, 0x01U}, LEN_FULL},
    {"every null bit set, note over its maximum", {0xFFU, 0x01U}, LEN_OVER},
};

/* Packs each case, unpacks it from a heap copy and compares the whole struct with the expected
   row, then tries every shorter length. */
static void check_order_items(void)
{
    size_t i;
    for (i = 0; i < sizeof(item_cases) / sizeof(item_cases[0]); ++i)
    {
        const struct item_case *c = &item_cases[i];
        quil_order_items_row_t row;
        quil_order_items_row_t expected;
        quil_order_items_row_t out;
        uint8_t packed[sizeof(quil_order_items_row_t)];
        /* The length that survives packing: 0, 100, and 100 again for the stored 1100. */
        uint64_t kept = stored_len(c->note, 100U) > 100U ? 100U : stored_len(c->note, 100U);
        uint32_t len;
        uint8_t *value;
        /* Zeroes the padding too, since the rows are later compared with memcmp over their full
           size. */
        memset(&row, 0, sizeof(row));
        memcpy(row._null_bits, c->null_bits, 2);
        row.id = UINT64_C(0x0102030405060708);
        row.customer_id = 77U;
        row.qty = -12;
        row.price = 2.5;
        row.code[0] = 'x';
        row.tags[3] = 0xBEEFU;
        row.done = true;
        row.ratio = -0.25f;
        row.note_len = stored_len(c->note, 100U);
        /* Fills the note whatever its length, so bytes past the kept length are nonzero in the
           source and must come back as zero. */
        memset(row.note, 0xA5, sizeof(row.note));
        row.delta = INT64_MIN;
        row.last_byte = -1;
        /* A byte copy carries the padding along, which a struct assignment need not do. */
        memcpy(&expected, &row, sizeof(row));
        expected.note_len = kept;
        memset(expected.note + kept, 0, sizeof(expected.note) - (size_t)kept);

        len = quil_order_items_pack_row_(&row, packed);
        /* Only the note varies in size, so the packed length is the fixed minimum plus the kept
           bytes. */
        CHECK(len == QUIL_TABLE_ORDERITEMS_MIN_PACKED_SIZE + (uint32_t)kept);
        CHECK(memcmp(packed, c->null_bits, 2) == 0);
        value = heap_copy(packed, len);
        CHECK(value != NULL && quil_order_items_unpack_row_(value, len, &out));
        free(value);
        /* out starts uninitialised, so a match needs unpacking to set every byte, padding and the
           unused end of the note included. */
        if (memcmp(&out, &expected, sizeof(out)) != 0)
        {
            printf("round trip differs: %s\n", c->name);
            failures++;
        }
        CHECK_EVERY_TRUNCATION_REFUSED(order_items, packed, len);
    }
}

/* Two NOT NULL varbinary columns and no null bitmap: every combination of
 * empty, full and too long. */
static void check_sensor_log(void)
{
    int blob;
    int tail;
    for (blob = LEN_EMPTY; blob <= LEN_OVER; ++blob)
    {
        for (tail = LEN_EMPTY; tail <= LEN_OVER; ++tail)
        {
            quil_sensor_log_row_t row;
            quil_sensor_log_row_t out;
            uint8_t packed[sizeof(quil_sensor_log_row_t)];
            /* Full and too long both keep 16 bytes, as both keep 3 for the tail. */
            uint64_t blob_kept = blob == LEN_EMPTY ? 0U : 16U;
            uint64_t tail_kept = tail == LEN_EMPTY ? 0U : 3U;
            uint32_t len;
            uint8_t *value;
            memset(&row, 0, sizeof(row));
            row.seq = -300;
            row.blob_len = stored_len(blob, 16U);
            memset(row.blob, 0x11, sizeof(row.blob));
            row.tail_len = stored_len(tail, 3U);
            memset(row.tail, 0x22, sizeof(row.tail));

            len = quil_sensor_log_pack_row_(&row, packed);
            /* Two bytes of seq, then an 8-byte length before each value's bytes. A full blob with
               an empty tail gives 2 + 8 + 16 + 8 + 0 = 34. */
            CHECK(len == 2U + 8U + (uint32_t)blob_kept + 8U + (uint32_t)tail_kept);
            value = heap_copy(packed, len);
            CHECK(value != NULL && quil_sensor_log_unpack_row_(value, len, &out));
            free(value);
            CHECK(out.seq == -300 && out.blob_len == blob_kept && out.tail_len == tail_kept);
            CHECK(blob_kept == 0U || (out.blob[0] == 0x11 && out.blob[15] == 0x11));
            /* The source blob held 0x11 even when its length was 0, so a zero here shows that the
               unused bytes were not carried over. */
            CHECK(blob_kept != 0U || out.blob[0] == 0);
            CHECK(tail_kept == 0U || out.tail[2] == 0x22);
            CHECK(tail_kept != 0U || out.tail[0] == 0);
            CHECK_EVERY_TRUNCATION_REFUSED(sensor_log, packed, len);
        }
    }
}

/* A stored length above the column's maximum is damage, also when the
 * value is long enough to hold that many bytes. */
static void check_stored_length_over_maximum(void)
{
    quil_sensor_log_row_t row;
    quil_sensor_log_row_t out;
    uint8_t packed[sizeof(quil_sensor_log_row_t)];
    /* One more than the blob's maximum of 16. */
    uint64_t too_long = 17U;
    uint32_t len;
    uint8_t *value;
    memset(&row, 0, sizeof(row));
    row.blob_len = 16U;
    row.tail_len = 3U;
    len = quil_sensor_log_pack_row_(&row, packed);
    /* Offset 2 is the blob's length, right after seq. The value is 37 bytes long and a 17-byte
       blob would end at byte 27, so a lack of bytes cannot explain the refusal. */
    memcpy(packed + 2, &too_long, 8);
    value = heap_copy(packed, len);
    CHECK(value != NULL && !quil_sensor_log_unpack_row_(value, len, &out));
    free(value);
}

int main(void)
{
    check_order_items();
    check_sensor_log();
    check_stored_length_over_maximum();
    return check_report();
}
