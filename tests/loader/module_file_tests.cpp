// The image loader module as a file: what being loaded with dlopen asks of it.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// A library opened with dlopen has its thread-local variables in a block the C library allocates
// with malloc on a thread's first use, and GCC 12's leak checker misreads such a block that starts
// 16 bytes past a page boundary: it scans an unmapped range and the process dies at its exit
// ("Tracer caught signal 11"), after a refused source, one layout in 64. So the module holds none.
TEST(LoaderModuleFile, HoldsNoThreadLocalStorage)
{
    std::ifstream in(TESSARO_LOADER_MODULE, std::ios::binary);
    ASSERT_TRUE(in) << TESSARO_LOADER_MODULE;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Elf64_Ehdr header{};
    ASSERT_GE(bytes.size(), sizeof header);
    std::memcpy(&header, bytes.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
    ASSERT_LE(header.e_phoff + std::size_t{header.e_phnum} * sizeof(Elf64_Phdr), bytes.size());
    ASSERT_GT(header.e_phnum, 0);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_TLS)) << "segment " << i << " is thread-local storage";
    }
}

}  // namespace
