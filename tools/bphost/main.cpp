// Not built yet.
#include <cstdio>
int main() {
    std::fputs("bphost: not built yet\n", stderr);
    return 255;
}
