// The desktop program's window is not built yet: say so plainly.
#include <cstdio>

int main()
{
    std::fprintf(stderr, "Norvex Kelvane: the program window is not built yet; "
                         "the libraries libfidolane.so, libpivora.so and libfidoprobe.so are.\n");
    return 2;
}
