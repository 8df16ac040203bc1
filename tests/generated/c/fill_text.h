/* A char value as rows and parameter copies hold it: up to its NUL, zero
 * filled to the width. */
#ifndef FILL_TEXT_H
#define FILL_TEXT_H

#include <stddef.h>

static inline void fill_text(char *dst, const char *text, size_t width)
{
    size_t i = 0U;
    for (; i < width && text[i] != '\0'; ++i)
    {
        dst[i] = text[i];
    }
    for (; i < width; ++i)
    {
        dst[i] = '\0';
    }
}

#endif
