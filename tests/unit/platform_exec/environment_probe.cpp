// A process for the environment tests: writes its DOS environment block to
// standard output, up to and with the empty text that ends it.
#include <cstdio>
#include <cstring>

#include "platform/machine.h"

int main(int argc, char** argv) {
    dos::start_program(argc, argv, dos::StartKind::tool);
    const char* block = dos::environment_block();
    size_t size = 0;
    while (block[size] != '\0') size += std::strlen(block + size) + 1;
    std::fwrite(block, 1, size + 1, stdout);
    std::fflush(stdout);
    dos::terminate(0);
}
