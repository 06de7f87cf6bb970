/*
 * Hands the command line to ryxmMain and returns its exit status.
 */
#include "ryxmprogram.h"

int main(int argc, char **argv)
{
    return ryxmMain(argc, argv);
}
