/*
 * Hands the whole CGI request to quillhorn_main and returns its result.
 */
#include "quillhorn.h"

int main()
{
    return quillhorn_main();
}
