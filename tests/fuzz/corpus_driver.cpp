// Runs a fuzz target's entry over every file of its corpus, for builds
// without libFuzzer: the corpus becomes a regression test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Runs the target's entry once for each file named on the command line or found at any depth under
// a directory named there. All inputs share one process, so state the target keeps carries over
// between them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv)
{
    // A target without an initializer leaves this weak symbol null, and calling it would crash.
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t n = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (auto &e : std::filesystem::recursive_directory_iterator(argv[i]))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (auto &f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++n;
        }
    }
    // Directories holding no files must fail the test, not pass with nothing run.
    if (n == 0) {
        fprintf(stderr, "no corpus files\n");
        return 1;
    }
    printf("%zu inputs ran\n", n);
    return 0;
}
