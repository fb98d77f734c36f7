// The korvid executable: everything it does is in the front-end library.
#include "krtools/korvid.h"

int main(int argc, char **argv)
{
    return transcoder_main(argc, argv);
}
