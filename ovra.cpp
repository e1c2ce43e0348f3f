/* ovra: the command-line front end. */
#include <stdio.h>
#include <string.h>

#include "ovra.h"

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "--version")) {
        printf("ovra\n");
        return 0;
    }
    fprintf(stderr, "ovra [error]: the encoder is not built yet\n");
    return 1;
}
