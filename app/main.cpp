/*
 * Passes the command line to orva_main, whose return value becomes the exit status.
 */
#include "core/orva_main.h"

int main(int argc, char **argv)
{
    return orva_main(argc, argv);
}
