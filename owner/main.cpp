/*
 * Hands the process to owner_main and exits with its result.
 */
#include "owner.h"

int main()
{
    return owner_main();
}
