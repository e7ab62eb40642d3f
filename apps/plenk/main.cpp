#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("plenk %s\n", PLENK_VERSION);
        return 0;
    }
    std::fputs("usage: plenk <command>\n", stderr);
    return 2;
}
