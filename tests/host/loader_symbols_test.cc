// The exception report's symbol lookup (loader_symbols.h) at both ends of a table and between
// its functions: an address is named by the function that holds it, by none below the first,
// in a gap, or behind the last.
#include <gtest/gtest.h>

#include "loader_symbols.h"

namespace {

// Three functions: [0x100, 0x140), [0x140, 0x1a0), a gap, [0x200, 0x210) the last.
const Loader_symbol table[] = {{0x100, 0x40, 0}, {0x140, 0x60, 10}, {0x200, 0x10, 20}};

TEST(LoaderSymbols, EachAddressByTheFunctionThatHoldsIt)
{
  struct Case { uint64_t offset; int entry; } const cases[] = {
    {0x0, -1},   {0xff, -1},  {0x100, 0},  {0x13f, 0},  {0x140, 1},  {0x19f, 1},
    {0x1a0, -1}, {0x1ff, -1}, {0x200, 2},  {0x20f, 2},  {0x210, -1}, {0xffffffff, -1},
    {0x100000200, -1},
  };
  for (auto const &c : cases) {
    const Loader_symbol *s = symbol_holding(table, 3, c.offset);
    EXPECT_EQ(s ? int(s - table) : -1, c.entry) << std::hex << c.offset;
  }
  EXPECT_EQ(symbol_holding(table, 0, 0x100), nullptr);
  EXPECT_EQ(symbol_holding(table, 1, 0x200), nullptr);
}

} // namespace
