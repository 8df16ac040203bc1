/* The failure counter and CHECK macro shared by the C check programs: every
 * failed check prints its line; check_report prints the verdict the test
 * looks for and gives the exit status. */
#ifndef CHECK_H
#define CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(cond)                                                        \
    do                                                                     \
    {                                                                      \
        if (!(cond))                                                       \
        {                                                                  \
            printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);         \
            failures++;                                                    \
        }                                                                  \
    } while (0)

static int check_report(void)
{
    if (failures != 0)
    {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("checks passed\n");
    return 0;
}

#endif
