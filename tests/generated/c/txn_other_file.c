/* The writer-thread test as another .c file of the application calls it. */
#include "quil_internal.h"

bool other_file_in_writer_thread(const quil_db_t *handle);

bool other_file_in_writer_thread(const quil_db_t *handle)
{
    return quil_in_writer_thread_(handle);
}
