/* Keys that query code builds from bound values (query_keys_under_test.h):
 * an equality prefix is byte for byte the key the index stores for a row
 * with those values, and a NULL or cut value matches no row; for each bound
 * case, every sampled row that the WHERE condition accepts lies inside the
 * bound keys, compared the way a range scan compares them (over the bound's
 * own length). */
#include <float.h>
#include <math.h>
#include <string.h>

#include "check.h"
#include "fill_text.h"
#include "quil_internal.h"

/* What one bound case says about one row: the verdict of the condition, and what the built keys
   would do with that row. Only one direction is a rule: where must imply in_range and not no_rows.
   A row inside the range that the condition rejects is no failure, so bounds may be wider than the
   condition. */
typedef struct
{
    int where;
    int no_rows;
    int in_range;
} case_result_t;

typedef struct
{
    const char *condition;
    void (*run)(const quil_k_row_t *row, case_result_t *res);
    /* Fills the row from sample i and returns 0 once i is past the last sample, which is what ends
       the loop in check_bounds. */
    int (*set)(size_t i, quil_k_row_t *row);
    /* 0 or 1 is demanded of every sample; a negative value leaves no_rows unchecked. */
    int expect_no_rows;
} bound_case_t;

/* A bound shorter than the key acts as a prefix: with lower {2} and key {2, 7} the comparison
   gives 0, so an inclusive bound admits every key starting with 2 and an exclusive one shuts them
   all out. A side whose has_ flag is false is not compared. */
static int key_in_range(const void *key, size_t key_len, const void *lower, size_t lower_len,
                        bool lower_inclusive, bool has_lower, const void *upper,
                        size_t upper_len, bool upper_inclusive, bool has_upper)
{
    if (has_lower)
    {
        int c;
        CHECK(lower_len <= key_len);
        c = memcmp(key, lower, lower_len);
        if (c < 0 || (c == 0 && !lower_inclusive))
        {
            return 0;
        }
    }
    if (has_upper)
    {
        int c;
        CHECK(upper_len <= key_len);
        c = memcmp(key, upper, upper_len);
        if (c > 0 || (c == 0 && !upper_inclusive))
        {
            return 0;
        }
    }
    return 1;
}

/* Values on and beside the limits of the integer widths, and around 2^53, where a double stops
   holding every integer: 9007199254740993 has no double of its own. */
static const int64_t int_samples[] = {
    INT64_MIN, INT64_MIN + 1, -2147483649LL, -2147483647LL - 1, -70000, -32769, -32768,
    -2048, -1025, -1024, -129, -128, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 127, 128,
    254, 255, 256, 32767, 32768, 65530, 65531, 65535, 65536, 2147483647LL, 2147483648LL,
    4294967295LL, 4294967296LL, 5000000000LL, 9007199254740991LL, 9007199254740992LL,
    9007199254740993LL, INT64_MAX - 1, INT64_MAX};
#define INT_SAMPLE_COUNT (sizeof(int_samples) / sizeof(int_samples[0]))

/* The cast narrows instead of skipping values that do not fit, so each type gets the same number
   of samples, some repeated: for uint8_t, 256 becomes 0 and -1 becomes 255. */
#define INT_SAMPLE(name, T)                 \
    static int name(size_t i, T *out)       \
    {                                       \
        if (i >= INT_SAMPLE_COUNT)          \
        {                                   \
            return 0;                       \
        }                                   \
        *out = (T)int_samples[i];           \
        return 1;                           \
    }
INT_SAMPLE(sample_u8, uint8_t)
INT_SAMPLE(sample_i8, int8_t)
INT_SAMPLE(sample_u16, uint16_t)
INT_SAMPLE(sample_i16, int16_t)
INT_SAMPLE(sample_u32, uint32_t)
INT_SAMPLE(sample_i32, int32_t)
INT_SAMPLE(sample_u64, uint64_t)
INT_SAMPLE(sample_i64, int64_t)

static int sample_bool(size_t i, bool *out)
{
    *out = i == 1U;
    return i < 2U;
}

/* Numbers around every bound of the cases, then the integer samples. */
static int sample_double(size_t i, double *out)
{
    const double values[] = {-INFINITY, -DBL_MAX, -1e300, -FLT_MAX, -1e30, -3.5, -2.5, -1.0,
                             -0.5, -0.0, 0.0, 0.1, (double)0.1f,
                             (double)nextafterf(0.1f, 0.0f), (double)nextafterf(0.1f, 1.0f), 0.5,
                             1.0, 2.5, 3.0, 1e30, FLT_MAX, 1e300, DBL_MAX, INFINITY, NAN};
    const size_t count = sizeof(values) / sizeof(values[0]);
    if (i < count)
    {
        *out = values[i];
        return 1;
    }
    /* The index runs on into the integers: i = 25, just after the 25 values above, gives
       INT64_MIN. */
    if (i - count < INT_SAMPLE_COUNT)
    {
        *out = (double)int_samples[i - count];
        return 1;
    }
    return 0;
}

static int sample_f64(size_t i, double *out) { return sample_double(i, out); }

static int sample_f32(size_t i, float *out)
{
    double d;
    if (!sample_double(i, &d))
    {
        return 0;
    }
    /* Converting a finite double beyond the range of float is undefined in C, so 1e300 is clamped
       to FLT_MAX first. Infinities and NaN have float forms and pass unchanged. */
    if (isfinite(d) && fabs(d) > FLT_MAX)
    {
        d = d > 0.0 ? FLT_MAX : -FLT_MAX;
    }
    *out = (float)d;
    return 1;
}

/* Several texts share a prefix and part at the third to sixth character, and lengths lie on both
   sides of the four characters that name holds. */
static const char *const text_samples[] = {"",     "a",     "ab",     "abc",    "abcd",
                                           "abce", "abcde", "abcdef", "abcdez", "abcdz",
                                           "abd",  "b",     "ba",     "\x01",   "\x7f\x7f"};
#define TEXT_SAMPLE_COUNT (sizeof(text_samples) / sizeof(text_samples[0]))

static int sample_text(size_t i, char *dst, size_t width)
{
    if (i >= TEXT_SAMPLE_COUNT)
    {
        return 0;
    }
    fill_text(dst, text_samples[i], width);
    return 1;
}

#include "query_keys_under_test.h"

/* A fixed seed makes each run draw the same rows, so a failure repeats. The state must not be
   zero, as the shifts and XORs would then yield only zeros. */
static uint64_t rng_state = 0x2545F4914F6CDD1DULL;

static uint64_t rnd(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

static float random_float(void)
{
    uint32_t bits;
    float f;
    /* About half the draws come from the 25 special values of sample_double, NaN included; keep
       the 25 in step with that array. The rest are arbitrary bit patterns. */
    if (rnd() % 2U == 0U && sample_f32((size_t)(rnd() % 25U), &f))
    {
        return f;
    }
    bits = (uint32_t)rnd();
    memcpy(&f, &bits, sizeof(f));
    return f;
}

/* A text that fills its width has no NUL, so the count must stop at width. */
static size_t text_len(const char *text, size_t width)
{
    size_t n = 0U;
    while (n < width && text[n] != '\0')
    {
        ++n;
    }
    return n;
}

static void check_prefix_identity(void)
{
    int round;
    for (round = 0; round < 3000; ++round)
    {
        quil_k_row_t row;
        uint8_t stored[16];
        uint8_t built[16];
        uint8_t len;
        bool any_null;
        const char *text = text_samples[rnd() % TEXT_SAMPLE_COUNT];
        char param[6];
        size_t n;
        bool no_rows;

        /* From the row's own columns, NULL among them. */
        memset(&row, 0, sizeof(row));
        row.i16 = (int16_t)rnd();
        row.f32 = random_float();
        fill_text(row.name, text, 4U);
        /* Each column is NULL in one round of five, which leaves about half the rounds (64 of 125)
           without a NULL and so with a key to compare. */
        if (rnd() % 5U == 0U) quil_k_set_null_i16(&row);
        if (rnd() % 5U == 0U) quil_k_set_null_name(&row);
        if (rnd() % 5U == 0U) quil_k_set_null_f32(&row);
        any_null = quil_k_is_null_i16(&row) || quil_k_is_null_name(&row) ||
                   quil_k_is_null_f32(&row);
        len = mix_row_key(&row, stored);
        no_rows = mix_from_row(&row, built);
        /* NaN equals nothing, so a NaN f32 must yield no rows just as a NULL does. */
        CHECK(no_rows == (any_null || isnan(row.f32)));
        if (!no_rows)
        {
            CHECK(memcmp(stored, built, len) == 0);
        }

        /* From parameters of two, four and six chars, and a literal. */
        memset(&row, 0, sizeof(row));
        row.i16 = (int16_t)rnd();
        row.f32 = random_float();
        mix_from_params2_iter.a = row.i16;
        mix_from_params2_iter.c = row.f32;
        mix_from_params4_iter.a = row.i16;
        mix_from_params4_iter.c = row.f32;
        mix_from_params6_iter.a = row.i16;
        mix_from_params6_iter.c = row.f32;
        mix_from_literal_iter.a = row.i16;
        mix_from_literal_iter.c = row.f32;
        /* The widths must ascend: name is all zero after the memset, and width 2 writes only its
           first two bytes. For "abcd" the names are "ab", then "abcd" twice; starting with 4 would
           leave "cd" behind the "ab". */
        for (n = 2U; n <= 6U; n += 2U)
        {
            bool (*build)(const quil_k_row_t *, uint8_t *) =
                n == 2U ? mix_from_params2 : n == 4U ? mix_from_params4 : mix_from_params6;
            char *field = n == 2U ? mix_from_params2_iter.b
                        : n == 4U ? mix_from_params4_iter.b
                                  : mix_from_params6_iter.b;
            fill_text(param, text, n);
            memcpy(field, param, n);
            fill_text(row.name, param, n < 4U ? n : 4U);
            len = mix_row_key(&row, stored);
            /* Overwrites the key of the previous builder, so that a byte this one fails to write
               cannot match by being left over. */
            memset(built, 0xA5, sizeof(built));
            no_rows = build(&row, built);
            /* Only width 6 can exceed four characters: "abcde" has length 5 there and can equal no
               stored name, while at width 4 it is read as "abcd" and gets a key. */
            CHECK(no_rows == (text_len(param, n) > 4U || isnan(row.f32)));
            if (!no_rows)
            {
                CHECK(memcmp(stored, built, len) == 0);
            }
        }
        fill_text(row.name, "ab", 4U);
        len = mix_row_key(&row, stored);
        no_rows = mix_from_literal(&row, built);
        CHECK(no_rows == (bool)isnan(row.f32));
        if (!no_rows)
        {
            CHECK(memcmp(stored, built, len) == 0);
        }
    }
}

static void check_bounds(void)
{
    size_t c;
    for (c = 0U; c < sizeof(bound_cases) / sizeof(bound_cases[0]); ++c)
    {
        const bound_case_t *bc = &bound_cases[c];
        quil_k_row_t row;
        size_t i;
        for (i = 0U; bc->set(i, &row); ++i)
        {
            case_result_t res;
            bc->run(&row, &res);
            /* A row accepted by the condition but outside the keys is one a range scan would lose. */
            if (res.where && (res.no_rows || !res.in_range))
            {
                printf("FAIL '%s' sample %zu: accepted by WHERE, no_rows=%d in_range=%d\n",
                       bc->condition, i, res.no_rows, res.in_range);
                failures++;
            }
            if (bc->expect_no_rows >= 0 && res.no_rows != bc->expect_no_rows)
            {
                printf("FAIL '%s': no_rows=%d, expected %d\n", bc->condition, res.no_rows,
                       bc->expect_no_rows);
                failures++;
                /* The expectation belongs to the case, not the sample, so one report is enough;
                   the failure above is reported for each sample. */
                break;
            }
        }
    }
}

int main(void)
{
    check_prefix_identity();
    check_bounds();
    return check_report();
}
