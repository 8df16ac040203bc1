/* Index and reverse keys built by the generated statements in
 * keys_under_test.h (one build and one decode function per key column of
 * the KeyTypes table, and the index and reverse keys of whole rows). The
 * trees order keys by memcmp, so memcmp of two keys must order them as their
 * values are ordered: numbers numerically, floats with -0.0 equal to +0.0
 * and every NaN equal and above +infinity, char and array values element by
 * element, and NULL after every value. */
#include <float.h>
#include <math.h>
#include <string.h>

#include "check.h"
#include "keys_under_test.h"

/* The largest value is 8 bytes (u64, i64, f64, pair), and a nullable column puts one flag byte in
   front of it, so a key takes up to 9. A wider column in the table needs both limits raised,
   because key_of and its callers size their buffers by them. */
#define MAX_VALUE 8U
#define MAX_KEY 9U

/* A fixed start value makes every run draw the same sequence, so a failing pair comes back on the
   next run. It must not be zero, because the shifts and xors below would then yield zero forever. */
static uint64_t rng_state = 0x9E3779B97F4A7C15ULL;

static uint64_t rnd(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

/* memcmp promises only the sign of its result, not its size, so results are reduced to -1, 0 or 1
   before they are compared with an expected order. */
static int sign(int v) { return (v > 0) - (v < 0); }

/* Random bytes, often replaced by small or extreme values, where orders
 * change sign or carry into the next byte. */
static void random_bytes(void *v, size_t n)
{
    uint8_t *b = (uint8_t *)v;
    size_t i;
    /* The kind is drawn once per value, not per byte: 0 gives bytes out of 00, FF and 80, 1 gives
       bytes of 0 or 1, and 2 and 3 give uniform bytes, so about half of all values are uniform. */
    uint64_t pick = rnd() % 4U;
    for (i = 0; i < n; ++i)
    {
        uint64_t r = rnd();
        b[i] = pick == 0U ? (uint8_t)(r % 3U == 0U ? 0x00U : r % 3U == 1U ? 0xFFU : 0x80U)
             : pick == 1U ? (uint8_t)(r % 2U)
                          : (uint8_t)r;
    }
}

/* The values lie in plain byte buffers, so they are copied out rather than read through a cast
   pointer. Two comparisons replace a subtraction, which would overflow for pairs such as INT32_MIN
   and 1. The result is exactly -1, 0 or 1, as check_random_pairs needs. */
#define INT_COMPARE(name, T)                                  \
    static int name(const void *a, const void *b)             \
    {                                                         \
        T x;                                                  \
        T y;                                                  \
        memcpy(&x, a, sizeof(x));                             \
        memcpy(&y, b, sizeof(y));                             \
        return (x > y) - (x < y);                             \
    }
INT_COMPARE(cmp_u8, uint8_t)
INT_COMPARE(cmp_i8, int8_t)
INT_COMPARE(cmp_u16, uint16_t)
INT_COMPARE(cmp_i16, int16_t)
INT_COMPARE(cmp_u32, uint32_t)
INT_COMPARE(cmp_i32, int32_t)
INT_COMPARE(cmp_u64, uint64_t)
INT_COMPARE(cmp_i64, int64_t)

#define FLOAT_COMPARE(name, T)                                \
    static int name(const void *a, const void *b)             \
    {                                                         \
        T x;                                                  \
        T y;                                                  \
        memcpy(&x, a, sizeof(x));                             \
        memcpy(&y, b, sizeof(y));                             \
        if (isnan(x) || isnan(y))                             \
        {                                                     \
            return (int)(isnan(x) != 0) - (int)(isnan(y) != 0); \
        }                                                     \
        return (x > y) - (x < y);                             \
    }
FLOAT_COMPARE(cmp_f32, float)
FLOAT_COMPARE(cmp_f64, double)

static int cmp_flag(const void *a, const void *b)
{
    /* Both bytes are 0 or 1 here, since check_random_pairs masks them first, so the plain
       difference already is -1, 0 or 1. */
    return (int)*(const uint8_t *)a - (int)*(const uint8_t *)b;
}

/* memcmp compares unsigned bytes and does not stop at a NUL, so byte FF sorts above 'a' even where
   char is signed, and all four bytes count. */
static int cmp_name(const void *a, const void *b) { return sign(memcmp(a, b, 4)); }

/* The first unequal element decides and later ones are not looked at: {0, 256, 0} is below {1, 0,
   0}. Elements are compared as numbers, so a key that merely copied little-endian memory would
   disagree with this order. */
#define ARRAY_COMPARE(name, T, N, element)                                 \
    static int name(const void *a, const void *b)                          \
    {                                                                      \
        size_t i;                                                          \
        for (i = 0; i < (N); ++i)                                          \
        {                                                                  \
            int c = element((const T *)a + i, (const T *)b + i);            \
            if (c != 0)                                                    \
            {                                                              \
                return c;                                                  \
            }                                                              \
        }                                                                  \
        return 0;                                                          \
    }
ARRAY_COMPARE(cmp_vec, uint16_t, 3U, cmp_u16)
ARRAY_COMPARE(cmp_pair, int32_t, 2U, cmp_i32)

/* The form a value decodes to: +0.0 for -0.0, the quiet NaN for any NaN. */
static void canonical_f32(void *v)
{
    /* The comparison x == 0.0f holds for -0.0 too, so both zeros leave as +0.0. This matters
       because key_of compares the decoded value by its bytes, where the two zeros differ. */
    float x;
    memcpy(&x, v, sizeof(x));
    x = isnan(x) ? NAN : (x == 0.0f ? 0.0f : x);
    memcpy(v, &x, sizeof(x));
}

static void canonical_f64(void *v)
{
    double x;
    memcpy(&x, v, sizeof(x));
    x = isnan(x) ? (double)NAN : (x == 0.0 ? 0.0 : x);
    memcpy(v, &x, sizeof(x));
}

/* A bool holds 0 or 1. */
static void canonical_flag(void *v) { *(uint8_t *)v &= 1U; }

/* One key column under test: its sizes, the reference order of its values and its generated
   functions. The checks reach the functions only through these pointers, so a new column needs
   just a table entry, provided it fits MAX_VALUE and MAX_KEY. */
struct column_case
{
    const char *name;
    size_t value_size;
    /* Equals value_size plus one for the flag byte if the column is nullable, and value_size alone
       otherwise. */
    size_t key_size;
    bool nullable;
    /* Must return exactly -1, 0 or 1, because the result is tested for equality with a sign. */
    int (*compare)(const void *a, const void *b);
    /* NULL where a value must decode to the very bytes it was built from. */
    void (*canonical)(void *v);
    void (*build)(const void *value, bool is_null, uint8_t *out);
    void (*decode)(const uint8_t *key, void *out, bool *is_null);
};

static const struct column_case columns[] = {
    {"u8", 1, 2, true, cmp_u8, NULL, build_u8, decode_u8},
    {"i8", 1, 2, true, cmp_i8, NULL, build_i8, decode_i8},
    {"u16", 2, 3, true, cmp_u16, NULL, build_u16, decode_u16},
    {"i16", 2, 3, true, cmp_i16, NULL, build_i16, decode_i16},
    {"u32", 4, 5, true, cmp_u32, NULL, build_u32, decode_u32},
    {"i32", 4, 5, true, cmp_i32, NULL, build_i32, decode_i32},
    {"u64", 8, 9, true, cmp_u64, NULL, build_u64, decode_u64},
    {"i64", 8, 9, true, cmp_i64, NULL, build_i64, decode_i64},
    {"f32", 4, 5, true, cmp_f32, canonical_f32, build_f32, decode_f32},
    {"f64", 8, 9, true, cmp_f64, canonical_f64, build_f64, decode_f64},
    {"flag", 1, 2, true, cmp_flag, canonical_flag, build_flag, decode_flag},
    {"name", 4, 5, true, cmp_name, NULL, build_name, decode_name},
    {"vec", 6, 7, true, cmp_vec, NULL, build_vec, decode_vec},
    {"pair", 8, 9, true, cmp_pair, NULL, build_pair, decode_pair},
    {"nn_u8", 1, 1, false, cmp_u8, NULL, build_nn_u8, decode_nn_u8},
    {"nn_i16", 2, 2, false, cmp_i16, NULL, build_nn_i16, decode_nn_i16},
};
#define COLUMN_COUNT (sizeof(columns) / sizeof(columns[0]))

/* Counts printed failures apart from the total: after 20 messages the rest are still counted but
   no longer printed. */
static int failures_shown;

static void fail(const struct column_case *c, const char *what, const void *a, const void *b)
{
    size_t i;
    failures++;
    if (failures_shown++ >= 20)
    {
        return;
    }
    printf("FAIL %s: %s:", c->name, what);
    for (i = 0; i < c->value_size; ++i)
    {
        printf(" %02x", ((const uint8_t *)a)[i]);
    }
    if (b != NULL)
    {
        printf(" vs");
        for (i = 0; i < c->value_size; ++i)
        {
            printf(" %02x", ((const uint8_t *)b)[i]);
        }
    }
    printf("\n");
}

/* Builds the key of a value (or NULL), checks its decoding, returns it. */
static void key_of(const struct column_case *c, const void *value, bool is_null, uint8_t *key)
{
    uint8_t expected[MAX_VALUE];
    uint8_t decoded[MAX_VALUE];
    /* Starts as the opposite of the right answer, so a decode function that never writes the flag
       is caught. */
    bool decoded_null = !is_null;
    /* The fill gives bytes that build leaves unwritten a known value, and it covers MAX_KEY bytes
       whatever the column, so the caller's buffer must have that size. */
    memset(key, 0xEE, MAX_KEY);
    c->build(value, is_null, key);
    memset(decoded, 0xEE, sizeof(decoded));
    c->decode(key, decoded, &decoded_null);
    /* A NULL must decode to all zeros, so for NULL this buffer stays as it is; the EE fill of
       decoded exposes a decode that leaves the value untouched. */
    memset(expected, 0, sizeof(expected));
    if (!is_null)
    {
        memcpy(expected, value, c->value_size);
        if (c->canonical != NULL)
        {
            c->canonical(expected);
        }
    }
    if (decoded_null != is_null || memcmp(decoded, expected, c->value_size) != 0)
    {
        fail(c, is_null ? "NULL does not decode to NULL and zeros" : "decodes to another value",
             value, NULL);
    }
}

/* Keys of random pairs order as their values; NULL after every value. */
static void check_random_pairs(const struct column_case *c)
{
    int round;
    for (round = 0; round < 20000; ++round)
    {
        uint8_t a[MAX_VALUE];
        uint8_t b[MAX_VALUE];
        uint8_t ka[MAX_KEY];
        uint8_t kb[MAX_KEY];
        /* Around one value in eight is NULL. For a column that is not nullable the && skips the
           draw, and is_null stays false. */
        bool a_null = c->nullable && rnd() % 8U == 0U;
        bool b_null = c->nullable && rnd() % 8U == 0U;
        int expected;
        random_bytes(a, c->value_size);
        random_bytes(b, c->value_size);
        /* Any other byte would not be a valid bool, so the random byte is cut to 0 or 1 before it
           is built into a key. */
        if (c->canonical == canonical_flag)
        {
            a[0] &= 1U;
            b[0] &= 1U;
        }
        key_of(c, a, a_null, ka);
        key_of(c, b, b_null, kb);
        /* Two NULLs must give equal keys although a and b hold different random bytes, so build
           may not let the value under a NULL reach the key. */
        expected = a_null ? (b_null ? 0 : 1) : (b_null ? -1 : c->compare(a, b));
        if (sign(memcmp(ka, kb, c->key_size)) != expected)
        {
            fail(c, "keys order otherwise than values", a_null ? NULL : a, b_null ? NULL : b);
        }
    }
}

/* Values listed in ascending order (equal[i]: value i equals value i - 1)
 * give keys in ascending order, and NULL sorts after the largest. */
static void check_ascending(const char *name, const void *values, const bool *equal, size_t count)
{
    /* The name must be one in the columns table, since c is used below without a further test. */
    const struct column_case *c = NULL;
    uint8_t previous[MAX_KEY];
    uint8_t key[MAX_KEY];
    size_t i;
    for (i = 0; i < COLUMN_COUNT; ++i)
    {
        if (strcmp(columns[i].name, name) == 0)
        {
            c = &columns[i];
        }
    }
    for (i = 0; i < count; ++i)
    {
        const uint8_t *value = (const uint8_t *)values + i * c->value_size;
        key_of(c, value, false, key);
        /* Only neighbours are compared; as byte order is transitive, that settles the order of the
           whole list. The first value has no predecessor, so equal[0] is never read. */
        if (i > 0 && sign(memcmp(previous, key, c->key_size)) != (equal[i] ? 0 : -1))
        {
            fail(c, "listed values out of order", value - c->value_size, value);
        }
        memcpy(previous, key, sizeof(key));
    }
    if (c->nullable)
    {
        /* After the loop previous holds the key of the last, largest value, so the list must not
           be empty. The value pointer passed along with NULL is just the first list entry. */
        key_of(c, values, true, key);
        CHECK(memcmp(previous, key, c->key_size) < 0);
    }
}

/* The equal array is static and therefore all false, which demands that every listed value be
   strictly above the one before. Lists with equal neighbours call check_ascending directly. */
#define ASCENDING(name, T, ...)                                            \
    do                                                                     \
    {                                                                      \
        static const T list[] = {__VA_ARGS__};                             \
        static bool equal[sizeof(list) / sizeof(list[0])];                 \
        check_ascending(name, list, equal, sizeof(list) / sizeof(list[0])); \
    } while (0)

static void check_listed_values(void)
{
    ASCENDING("u8", uint8_t, 0, 1, 255);
    ASCENDING("i8", int8_t, INT8_MIN, -1, 0, 1, INT8_MAX);
    ASCENDING("u16", uint16_t, 0, 1, 255, 256, UINT16_MAX);
    /* The neighbours sit where a wrong encoding shows. Without the sign flip -1 (FF FF) would sort
       above 0 (00 00); flipped they are 7F FF and 80 00. With the low byte first, 256 (00 01)
       would sort below 255 (FF 00). */
    ASCENDING("i16", int16_t, INT16_MIN, -256, -1, 0, 1, 255, 256, INT16_MAX);
    ASCENDING("u32", uint32_t, 0, 1, 255, 256, UINT32_MAX);
    ASCENDING("i32", int32_t, INT32_MIN, -256, -1, 0, 1, 255, 256, INT32_MAX);
    ASCENDING("u64", uint64_t, 0, 1, 255, 256, UINT64_MAX);
    ASCENDING("i64", int64_t, INT64_MIN, -256, -1, 0, 1, 255, 256, INT64_MAX);
    ASCENDING("nn_i16", int16_t, INT16_MIN, -256, -1, 0, 1, 255, 256, INT16_MAX);
    ASCENDING("nn_u8", uint8_t, 0, 1, 255);
    {
        static const bool flags[] = {false, true};
        static bool equal[2];
        check_ascending("flag", flags, equal, 2);
    }
    {
        /* Bytes after a NUL take part in the order. */
        static const char names[][4] = {{0, 0, 0, 0}, {'a', 0, 0, 0}, {'a', 0, 0, 'b'},
                                        {'a', 'b', 0, 0}, {'b', 0, 'z', 'z'}, {(char)0xFF, 0, 0, 0}};
        static bool equal[6];
        check_ascending("name", names, equal, 6);
    }
    {
        static const uint16_t vecs[][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 256, 0},
                                           {1, 0, 0}, {UINT16_MAX, UINT16_MAX, UINT16_MAX}};
        static bool equal[6];
        check_ascending("vec", vecs, equal, 6);
    }
    {
        /* The second element falls from 5 to INT32_MIN while the first rises, so the order holds
           only if the first element decides. */
        static const int32_t pairs[][2] = {{INT32_MIN, 5}, {-1, INT32_MIN}, {-1, 0}, {0, -1}, {5, 0}};
        static bool equal[5];
        check_ascending("pair", pairs, equal, 5);
    }
    {
        const float floats[] = {-INFINITY, -FLT_MAX, -1.0f, -FLT_MIN, -FLT_TRUE_MIN, -0.0f, 0.0f,
                                FLT_TRUE_MIN, FLT_MIN, 1.0f, FLT_MAX, INFINITY, NAN, -NAN};
        /* The two true entries, at 6 and 13, are +0.0 after -0.0 and -NAN after NAN: each pair
           must share one key. The array must be kept in step with the list above it. */
        const bool equal[] = {false, false, false, false, false, false, true,
                              false, false, false, false, false, false, true};
        check_ascending("f32", floats, equal, 14);
    }
    {
        const double doubles[] = {-INFINITY, -DBL_MAX, -1.0, -DBL_MIN, -DBL_TRUE_MIN, -0.0, 0.0,
                                  DBL_TRUE_MIN, DBL_MIN, 1.0, DBL_MAX, INFINITY, NAN, -NAN};
        const bool equal[] = {false, false, false, false, false, false, true,
                              false, false, false, false, false, false, true};
        check_ascending("f64", doubles, equal, 14);
    }
}

/* The exact bytes of a few keys: the flag byte, then big-endian values with
 * the sign bit flipped (integers) or folded in (floats). */
static void check_exact_bytes(void)
{
    uint8_t key[MAX_KEY];
    int16_t i16 = 258;
    float zero = -0.0f;
    uint8_t small = 7U;
    /* 258 is 0x0102; flipping the top bit of the high byte gives 81 02 after the flag byte 00. */
    build_i16(&i16, false, key);
    CHECK(key[0] == 0x00 && key[1] == 0x81 && key[2] == 0x02);
    /* The same 258 is passed with is_null set, and none of it may show: flag 01, then zeros. */
    build_i16(&i16, true, key);
    CHECK(key[0] == 0x01 && key[1] == 0x00 && key[2] == 0x00);
    build_f32(&zero, false, key);
    /* Negative zero is keyed as +0.0, whose bits are all clear, and setting the sign bit leaves 80
       00 00 00. */
    CHECK(key[0] == 0x00 && key[1] == 0x80 && key[2] == 0x00 && key[3] == 0x00 && key[4] == 0x00);
    build_nn_u8(&small, false, key);
    CHECK(key[0] == 7U);
}

/* Any nonzero flag byte reads as NULL with a zeroed value. */
static void check_flag_bytes(void)
{
    const uint8_t key[5] = {0x7F, 1, 2, 3, 4};
    /* Both outputs start with wrong answers, so the check passes only if decode_u32 writes both of
       them. */
    uint32_t value = 0xFFFFFFFFU;
    bool is_null = false;
    decode_u32(key, &value, &is_null);
    CHECK(is_null && value == 0U);
}

/* An index key built from a row equals the one built from lookup
 * parameters holding the same values. */
static void check_row_and_parameter_keys(void)
{
    int nulls;
    /* Bit 0 of nulls makes i16 NULL and bit 1 makes name NULL, so the four rounds cover every
       combination. */
    for (nulls = 0; nulls < 4; ++nulls)
    {
        quil_key_types_row_t row;
        uint8_t from_row[16];
        uint8_t from_params[16];
        uint32_t row_len;
        uint32_t param_len;
        memset(&row, 0, sizeof(row));
        row.i16 = -2;
        /* The octal escape ends at z, so the four bytes are 'a', NUL, 'z', 'b'; bytes after the
           NUL must reach the key too. */
        memcpy(row.name, "a\0zb", 4);
        if ((nulls & 1) != 0)
        {
            quil_key_types_set_null_i16(&row);
        }
        if ((nulls & 2) != 0)
        {
            quil_key_types_set_null_name(&row);
        }
        row_len = build_row_index(&row, from_row);
        param_len = build_param_index(row.i16, (nulls & 1) != 0, row.name, (nulls & 2) != 0,
                                      from_params);
        /* The 8 bytes are a flag and 2 bytes for i16, then a flag and 4 bytes for name, which puts
           the second flag at offset 3. */
        CHECK(row_len == 8U && param_len == 8U && memcmp(from_row, from_params, 8) == 0);
        CHECK(from_row[0] == ((nulls & 1) != 0 ? 1U : 0U));
        CHECK(from_row[3] == ((nulls & 2) != 0 ? 1U : 0U));
    }
}

/* Reverse keys: the parent key's bytes, then the child's; children of one
 * parent are one run, in child-key order. */
static void check_reverse_keys(void)
{
    static const uint32_t parents[] = {0U, 1U, 256U, 0x80000000U, UINT32_MAX};
    static const uint64_t children[] = {0U, 1U, 255U, 256U, UINT64_MAX};
    uint8_t previous[12];
    size_t p;
    size_t k;
    bool first = true;
    for (p = 0; p < 5; ++p)
    {
        for (k = 0; k < 5; ++k)
        {
            quil_key_types_row_t row;
            uint8_t key[12];
            uint8_t prefix[4];
            uint64_t child = 0U;
            memset(&row, 0, sizeof(row));
            row.id = children[k];
            row.parent_id = parents[p];
            /* 4 bytes of parent and 8 of child make 12, with no room for a flag byte. */
            CHECK(build_reverse(&row, key) == 12U);
            build_prefix(parents[p], prefix);
            CHECK(memcmp(key, prefix, 4) == 0);
            reverse_child(key, &child);
            CHECK(child == children[k]);
            /* Both lists ascend and the child loop is the inner one, so each key must be strictly
               above the last, also across parents: (0, UINT64_MAX) comes before (1, 0). */
            CHECK(first || memcmp(previous, key, 12) < 0);
            memcpy(previous, key, 12);
            first = false;
        }
    }
}

int main(void)
{
    size_t i;
    for (i = 0; i < COLUMN_COUNT; ++i)
    {
        /* All columns draw from the one random sequence, so adding or moving a column changes the
           pairs that later columns see. */
        check_random_pairs(&columns[i]);
    }
    check_listed_values();
    check_exact_bytes();
    check_flag_bytes();
    check_row_and_parameter_keys();
    check_reverse_keys();
    return check_report();
}
