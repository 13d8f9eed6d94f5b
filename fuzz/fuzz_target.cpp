// One libFuzzer target; CORVANE_FUZZ_ENTRY names the entry point it drives.
#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvane::fuzz::CORVANE_FUZZ_ENTRY(data, size);
    return 0;
}
