/* Checks of the generated block permutation and reference packing for the
 * device in foundation.h: the permutation is a bijection of [0, count) with
 * 0 fixed, ids at or beyond the count map to 0, and references pack to the
 * stated little-endian bytes for the device's block id width. */
#include "foundation.h"
#include "check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#define ENUMERATE_LIMIT UINT64_C(1048576)

static void check_bijection(void)
{
    uint64_t n = QUIL_BLOCK_COUNT;
    uint64_t id;
    uint8_t *seen;
    if (n > ENUMERATE_LIMIT)
    {
        return;
    }
    seen = calloc((size_t)n, 1);
    CHECK(seen != NULL);
    if (seen == NULL)
    {
        return;
    }
    for (id = 0; id < n; id++)
    {
        uint64_t p = quil_logical_to_physical_block(id);
        if (p >= n || seen[p])
        {
            printf("FAIL logical %llu maps to %llu: out of range or taken\n", (unsigned long long)id, (unsigned long long)p);
            failures++;
            break;
        }
        seen[p] = 1;
    }
    free(seen);
}

#if QUIL_BLOCK_PERM_BITS != 0
/* The low QUIL_BLOCK_PERM_BITS bits of id in reverse order, a bit at a time. */
static uint64_t reversed_bits(uint64_t id)
{
    uint64_t reversed = 0;
    uint32_t bit;
    for (bit = 0; bit < QUIL_BLOCK_PERM_BITS; bit++)
    {
        reversed |= ((id >> bit) & 1U) << (QUIL_BLOCK_PERM_BITS - 1U - bit);
    }
    return reversed;
}

static int reversal_holds(uint64_t id)
{
    if (quil_logical_to_physical_block(id) == reversed_bits(id))
    {
        return 1;
    }
    printf("FAIL logical %llu maps to %llu, not %llu\n", (unsigned long long)id, (unsigned long long)quil_logical_to_physical_block(id), (unsigned long long)reversed_bits(id));
    failures++;
    return 0;
}

/* A power-of-two count maps each id to its low QUIL_BLOCK_PERM_BITS bits in
 * reverse order, the layout every image on flash has; some other bijection,
 * such as the bytes reversed in the wrong order, passes check_bijection.
 * Past the enumeration limit, every single bit and a spread of ids across
 * the whole range stand in for the ids not enumerated. */
static void check_bit_reversal(void)
{
    uint64_t n = QUIL_BLOCK_COUNT < ENUMERATE_LIMIT ? QUIL_BLOCK_COUNT : ENUMERATE_LIMIT;
    uint64_t id;
    uint64_t x = UINT64_C(0x9E3779B97F4A7C15);
    uint32_t k;
    for (id = 0; id < n; id++)
    {
        if (!reversal_holds(id))
        {
            return;
        }
    }
    if (QUIL_BLOCK_COUNT <= n)
    {
        return;
    }
    for (k = 0; k < QUIL_BLOCK_PERM_BITS; k++)
    {
        if (!reversal_holds(UINT64_C(1) << k) || !reversal_holds((QUIL_BLOCK_COUNT - 1U) ^ (UINT64_C(1) << k)))
        {
            return;
        }
    }
    for (k = 0; k < 4096U; k++)
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (!reversal_holds(x & (QUIL_BLOCK_COUNT - 1U)))
        {
            return;
        }
    }
}
#endif

#if QUIL_BLOCK_PERM_BITS == 0 && QUIL_BLOCK_COUNT > ENUMERATE_LIMIT
__extension__ typedef unsigned __int128 wide_t;

static uint64_t gcd(uint64_t a, uint64_t b)
{
    while (b != 0)
    {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

/* Too many blocks to enumerate: an exact product shows the multiplication never wraps; a stride
 * coprime with the count then makes the mapping a bijection. */
static void check_wide_stride(void)
{
    static const uint64_t fixed[] = {1, 2, 3, 0xFFFFFFFFU, UINT64_C(0x100000000), QUIL_BLOCK_COUNT / 2, QUIL_BLOCK_COUNT - 2, QUIL_BLOCK_COUNT - 1};
    uint64_t x = UINT64_C(0x9E3779B97F4A7C15);
    size_t i;
    CHECK(gcd(QUIL_BLOCK_PERM_STRIDE, QUIL_BLOCK_COUNT) == 1);
    CHECK((wide_t)QUIL_BLOCK_PERM_STRIDE * (QUIL_BLOCK_COUNT - 1) > (wide_t)UINT64_MAX);
    for (i = 0; i < 10000 + sizeof(fixed) / sizeof(fixed[0]); i++)
    {
        uint64_t id;
        if (i < sizeof(fixed) / sizeof(fixed[0]))
        {
            id = fixed[i];
        }
        else
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            id = x % QUIL_BLOCK_COUNT;
        }
        CHECK(quil_logical_to_physical_block(id) == (uint64_t)(((wide_t)QUIL_BLOCK_PERM_STRIDE * id) % QUIL_BLOCK_COUNT));
    }
}
#endif

static void check_reference_bytes(void)
{
    quil_block_ref_t ref;
    quil_block_ref_t back;
    uint8_t buf[64];
#if QUIL_DISK_BLOCK_ID_BYTES == 2
    static const uint8_t expected[] = {0x11, 0x00, 0x22, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const uint64_t ids[2] = {0x0011, 0x0122};
#elif QUIL_DISK_BLOCK_ID_BYTES == 4
    static const uint8_t expected[] = {0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x01, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const uint64_t ids[2] = {0x11223344, 0x00010001};
#else
    static const uint8_t expected[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const uint64_t ids[2] = {UINT64_C(0x0002334455667788), UINT64_C(0x0000000100000001)};
#endif
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = ids[0];
    ref.replicas[1] = ids[1];
    ref.tag = UINT64_C(0x0102030405060708);
    memset(buf, 0xEE, sizeof(buf));
    CHECK(sizeof(expected) == QUIL_BLOCK_REF_BYTES(2));
    CHECK(quil_block_ref_pack(&ref, 2, buf) == sizeof(expected));
    CHECK(memcmp(buf, expected, sizeof(expected)) == 0 && buf[sizeof(expected)] == 0xEE);
    memset(&back, 0x5A, sizeof(back));
    quil_block_ref_unpack(buf, 2, &back);
    CHECK(back.replicas[0] == ids[0] && back.replicas[1] == ids[1] && back.replicas[2] == 0 && back.replicas[3] == 0);
    CHECK(back.tag == ref.tag && quil_block_ref_eq(&ref, &back, 4));
}

int main(void)
{
    CHECK(quil_logical_to_physical_block(0) == 0);
    CHECK(quil_logical_to_physical_block(QUIL_BLOCK_COUNT) == 0);
    CHECK(quil_logical_to_physical_block(UINT64_MAX) == 0);
#if QUIL_BLOCK_COUNT == 1024
    CHECK(quil_logical_to_physical_block(1) == 512);
    CHECK(quil_logical_to_physical_block(3) == 768);
    CHECK(quil_logical_to_physical_block(1023) == 1023);
#endif
#if QUIL_BLOCK_COUNT == 1000
    CHECK(QUIL_BLOCK_PERM_STRIDE == 257 && quil_logical_to_physical_block(1) == 257);
#endif
#if QUIL_BLOCK_COUNT > 1
    CHECK(quil_logical_to_physical_block(1) != 1 || QUIL_BLOCK_COUNT == 2);
#endif
    check_bijection();
#if QUIL_BLOCK_PERM_BITS != 0
    check_bit_reversal();
#endif
#if QUIL_BLOCK_PERM_BITS == 0 && QUIL_BLOCK_COUNT > ENUMERATE_LIMIT
    check_wide_stride();
#endif
    check_reference_bytes();
    return check_report();
}
