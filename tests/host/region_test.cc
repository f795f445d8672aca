// Regions and region lists: insertion order and overlap, limits, cutting, merging, free-space
// search and the printed forms.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "region.h"
#include "test_platform.h"

namespace {

// Checks regions, lists of them and the RAM search built on two lists, mostly through tables whose
// rows pair an input with its expected outcome. Addresses are inclusive at both ends, so this
// constant, the last 64-bit address, is a valid end, and rows near it probe where end + 1 or a
// size would wrap to 0. Test_list brings a list with its own storage, fill() loads it, and
// ranges() reduces the result to address pairs that gtest can compare and print. Console text is
// gathered with capture_stdout(), while calls that must end in a panic or failed assertion go
// through run_to_exit() under a Test_platform_scope.
constexpr uint64_t top = ~0ull;

struct Range
{
  uint64_t begin, end;
  bool operator==(Range const &o) const { return begin == o.begin && end == o.end; }
};

std::ostream &operator<<(std::ostream &os, Range const &r)
{
  return os << std::hex << "[0x" << r.begin << ", 0x" << r.end << "]";
}

// Keeps the list's own order instead of sorting, so comparing the result with an expected vector
// also checks where each entry was placed. Names and types are left out and need checks of their
// own.
std::vector<Range> ranges(Region_list &list)
{
  std::vector<Range> out;
  for (Region const &r : list)
    out.push_back({ r.begin(), r.end() });
  return out;
}

// A list over test-owned storage, so that no test depends on another.
struct Test_list
{
  // Eight entries bound the capacity a test may pass to the constructor; a larger number would let
  // the list run past this array.
  Region storage[8];
  Region_list list;
  explicit Test_list(unsigned capacity = 8, uint64_t max_size = Region_list::none,
                     uint64_t address_limit = Region_list::none, const char *name = "test")
  {
    list.init(storage, capacity, name, max_size, address_limit);
  }
  // Adds every range silently; named and typed alike, so neighbours may merge.
  void fill(std::vector<Range> const &rs, const char *name = ".r")
  {
    // One call hands the same name pointer to each region. Merging compares that pointer and not
    // the text, so entries that must stay apart are added by separate calls with different names.
    for (Range const &r : rs)
      list.add_nolimitcheck(Region(r.begin, r.end, name, Region::Boot));
  }
};

TEST(Region, Invariant_assertions)
{
  Test_platform_scope scope;
  struct Case
  {
    const char *what;
    void (*make)();
    const char *expression;
  } const cases[] = {
    { "begin above end", [] { Region(2, 1); }, "_begin <= _end" },
    { "zero size", [] { Region::start_size(0x1000, 0); }, "size > 0" },
    { "range wraps past the top", [] { Region::start_size(top - 0xfff, 0x2000); },
      "_begin <= _end" },
    { "end set below begin", [] { Region(0x10, 0x20).end(0xf); }, "_begin <= _end" },
    { "begin set above end", [] { Region(0x10, 0x20).begin(0x21); }, "_begin <= _end" },
  };
  // The wrapping row starts at top - 0xfff with size 0x2000: begin + size - 1 passes 2^64 and
  // comes out as 0xfff, far below begin, so the ordinary begin/end assertion catches the overflow.
  for (Case const &c : cases) {
    int code = 0;
    std::string out = run_to_exit(c.make, &code);
    // A find() result of 0 means the output starts with this prefix. Only the prefix and the
    // assertion text are fixed; what is printed between them may change without breaking the test.
    EXPECT_EQ(0u, out.find("region:")) << c.what << "\n" << out;
    EXPECT_NE(std::string::npos,
              out.find(std::string("Assertion `") + c.expression + "' failed.\nAssertion\n"))
      << c.what << "\n" << out;
    EXPECT_EQ(1, code) << c.what;
  }
  // The last byte of the address space is a valid end.
  EXPECT_EQ(top, Region::start_size(top - 0xfff, 0x1000).end());
}

TEST(Region, Print_line)
{
  char long_name[80];
  memset(long_name, 'a', 10);
  memset(long_name + 10, 'b', 56);
  // The two memset() calls leave the buffer unterminated; this copy adds the NUL. 10 + 56 + 10
  // characters and the terminator take 77 of the 80 bytes.
  strcpy(long_name + 66, " arg1 arg2");
  struct Case
  {
    // The rows fix how a name is shortened for printing: a leading dot goes, and so does
    // everything from the first space on. With long_name the a's are missing too, so a name that
    // is too long loses its front and keeps its end.
    Region r;
    const char *line;
  } const cases[] = {
    { Region(0x1000, 0x1fff), "    [     1000,      1fff] {     1000} Gap    \n" },
    { Region(0x200000, 0x2fffff, ".bootstrap", Region::Boot),
      "    [   200000,    2fffff] {   100000} Boot   bootstrap\n" },
    { Region(0x0, 0xfff, "rom/roottask -x", Region::Root, 7),
      "    [        0,       fff] {     1000} Root   rom/roottask\n" },
    { Region(0x10, 0x1f, long_name, Region::Tessel),
      "    [       10,        1f] {       10} Tessel "
      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n" },
    { Region(0x123456789a, 0x123456789a, ".x", Region::Info),
      "    [123456789a, 123456789a] {        1} Info   x\n" },
    // The whole address space: its size, 2^64, is printed in full.
    { Region(0, top, ".all", Region::Ram),
      "    [        0, ffffffffffffffff] {10000000000000000} Ram    all\n" },
  };
  for (Case const &c : cases)
    EXPECT_EQ(c.line, capture_stdout([&] { c.r.print(); }));
  // Kern and Arch have no row in the table above. Type names are padded to six characters, the
  // length of "Tessel", which keeps the name column aligned.
  EXPECT_STREQ("Kern  ", Region::type_print_name(Region::Kern));
  EXPECT_STREQ("Arch  ", Region::type_print_name(Region::Arch));
}

TEST(Region_list, Insertion_order)
{
  struct Case
  {
    const char *what;
    std::vector<Range> added;
    std::vector<Range> expected;
  } const cases[] = {
    { "ascending", { { 0x1000, 0x1fff }, { 0x3000, 0x3fff } },
      { { 0x1000, 0x1fff }, { 0x3000, 0x3fff } } },
    { "descending", { { 0x3000, 0x3fff }, { 0x1000, 0x1fff } },
      { { 0x1000, 0x1fff }, { 0x3000, 0x3fff } } },
    { "into the middle", { { 0x1000, 0x1fff }, { 0x5000, 0x5fff }, { 0x3000, 0x3fff } },
      { { 0x1000, 0x1fff }, { 0x3000, 0x3fff }, { 0x5000, 0x5fff } } },
    { "ending one below an entry", { { 0x2000, 0x2fff }, { 0x1000, 0x1fff } },
      { { 0x1000, 0x1fff }, { 0x2000, 0x2fff } } },
    { "beginning one above the last", { { 0x1000, 0x1fff }, { 0x2000, 0x2fff } },
      { { 0x1000, 0x1fff }, { 0x2000, 0x2fff } } },
    { "up to the last address", { { 0x1000, 0x1fff }, { top - 0xfff, top }, { 0x0, 0xfff } },
      { { 0x0, 0xfff }, { 0x1000, 0x1fff }, { top - 0xfff, top } } },
  };
  // Since ends are inclusive, 0x1fff and 0x2000 are neighbours and not an overlap. In the last row
  // an entry ends at the top address, where end + 1 would be 0, so placing another region must not
  // depend on that sum.
  for (Case const &c : cases) {
    Test_list t;
    std::string out = capture_stdout([&] { t.fill(c.added); });
    EXPECT_EQ("", out) << c.what;
    EXPECT_EQ(c.expected, ranges(t.list)) << c.what;
  }
}

// A run of ascending regions goes in at once where single adds would put each; one-byte
// regions are left out as single adds leave them out, an entry between overlaps.
TEST(Region_list, Sorted_run)
{
  Test_platform_scope scope;
  struct Case
  {
    const char *what;
    std::vector<Range> before, run, expected;
    // Growth of the combined size, counting just the regions that go in. In the first row that is
    // 0x1000 for 0x3000-0x3fff plus 0x700 for 0x4100-0x47ff; the two one-byte regions add nothing.
    uint64_t added_size;
  } const cases[] = {
    { "into the middle", { { 0x1000, 0x1fff }, { 0x9000, 0x9fff } },
      { { 0x3000, 0x3fff }, { 0x4000, 0x4000 }, { 0x4100, 0x47ff }, { 0x6000, 0x6000 } },
      { { 0x1000, 0x1fff }, { 0x3000, 0x3fff }, { 0x4100, 0x47ff }, { 0x9000, 0x9fff } }, 0x1700 },
    { "behind the last", { { 0x1000, 0x1fff } }, { { 0x2000, 0x2fff }, { 0x5000, 0x5fff } },
      { { 0x1000, 0x1fff }, { 0x2000, 0x2fff }, { 0x5000, 0x5fff } }, 0x2000 },
    { "in front of the first", { { 0x8000, 0x8fff } }, { { 0x6000, 0x6000 }, { 0x7000, 0x7fff } },
      { { 0x7000, 0x7fff }, { 0x8000, 0x8fff } }, 0x1000 },
    { "only one-byte regions", { { 0x8000, 0x8fff } }, { { 0x6000, 0x6000 } },
      { { 0x8000, 0x8fff } }, 0 },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Test_list t;
    t.fill(c.before, ".a");
    uint64_t const size = t.list.combined_size();
    // The run is not passed as an array: the list gets a count and a callback that builds region k
    // on request. The callback must deliver the regions in ascending order.
    t.list.add_sorted_run(unsigned(c.run.size()), [&](unsigned k) {
      return Region(c.run[k].begin, c.run[k].end, ".b", Region::Boot);
    });
    EXPECT_EQ(c.expected, ranges(t.list));
    EXPECT_EQ(size + c.added_size, t.list.combined_size());
  }

  Test_list t;
  t.fill({ { 0x1000, 0x1fff }, { 0x5000, 0x5fff } }, ".a");
  // The first region fits into the gap, the second reaches from 0x4000 into the entry at 0x5000.
  // The report must therefore name the second one, which shows that later members of a run are
  // checked as well.
  std::vector<Range> const run = { { 0x3000, 0x3fff }, { 0x4000, 0x57ff } };
  std::string out = run_to_exit([&] {
    t.list.add_sorted_run(2, [&](unsigned k) {
      return Region(run[k].begin, run[k].end, "new", Region::Kern);
    });
  });
  EXPECT_EQ(0u, out.find("  New region for list test:\t    [     4000,      57ff] {     1800} Kern"
                         "   new\n  overlaps with:         \t    [     5000,      5fff]"))
      << out;

  // A list too full for the run makes room by merging neighbours, as single adds do.
  Test_list mergeable(3);
  mergeable.fill({ { 0x1000, 0x1fff }, { 0x2000, 0x2fff } }, ".a");
  // Two entries plus a run of two exceed the three slots, so 0x1000-0x1fff and 0x2000-0x2fff must
  // join first. The two new regions end and begin on neighbouring pages and would merge too; that
  // they stay separate shows that room is made before they go in.
  mergeable.list.add_sorted_run(2, [](unsigned k) {
    return Region(0x5000 + 0x1000 * k, 0x57ff + 0x1000 * k, ".b", Region::Boot);
  });
  EXPECT_EQ((std::vector<Range>{ { 0x1000, 0x2fff }, { 0x5000, 0x57ff }, { 0x6000, 0x67ff } }),
            ranges(mergeable.list));

  Test_list full(3);
  full.fill({ { 0x1000, 0x1fff } }, ".a");
  // The different name and the distance between the two entries rule out a merge, so a run of two
  // cannot fit into the one slot left.
  full.fill({ { 0x8000, 0x8fff } }, ".c");
  out = run_to_exit([&] {
    full.list.add_sorted_run(2, [](unsigned k) {
      return Region(0x3000 + 0x1000 * k, 0x37ff + 0x1000 * k, ".b", Region::Boot);
    });
  });
  EXPECT_EQ(0u, out.find("Bootstrap: add_nolimitcheck: Region overflow\n\n")) << out;
}

TEST(Region_list, Ignored_regions)
{
  Test_list t;
  t.fill({ { 0x1000, 0x1fff } });
  uint64_t const size = t.list.combined_size();
  // A one-byte region is dropped without a word, also when it would overlap.
  EXPECT_EQ("", capture_stdout([&] {
              t.list.add(Region(0x5000, 0x5000));
              t.list.add(Region(0x1800, 0x1800));
            }));
  // Begin and end both 0 stand for an invalid region. By inclusive ends it is one byte long like
  // the two above, yet it has to be told apart from them and reported.
  EXPECT_EQ("  WARNING: trying to add invalid region to test list.\n",
            capture_stdout([&] { t.list.add(Region(0, 0)); }));
  EXPECT_EQ(1u, t.list.count());
  EXPECT_EQ(size, t.list.combined_size());
}

TEST(Region_list, Overlap_panics)
{
  Test_platform_scope scope;
  struct Case
  {
    const char *what;
    Range added;
  } const cases[] = {
    { "single shared first address", { 0x0, 0x1000 } },
    { "single shared last address", { 0x1fff, 0x2800 } },
    { "inside", { 0x1100, 0x1200 } },
    { "covering", { 0x0, 0x8000 } },
  };
  for (Case const &c : cases) {
    Test_list t;
    // The covering row hits both entries, and the expected report names the one at 0x1000, so the
    // lowest conflict is the one shown.
    t.fill({ { 0x1000, 0x1fff }, { 0x4000, 0x4fff } });
    std::string out = run_to_exit([&] {
      t.list.add(Region(c.added.begin, c.added.end, "new", Region::Kern));
    });
    char expected[512];
    // The size column is worked out from inclusive ends: 0x1fff to 0x2800 gives 0x802. The list
    // printed below the conflict holds just the two old entries, which means that the overlap is
    // detected before anything is inserted.
    snprintf(expected, sizeof expected,
             "  New region for list test:\t    [%9llx, %9llx] {%9llx} Kern   new\n"
             "  overlaps with:         \t    [     1000,      1fff] {     1000} Boot   r\n"
             "Regions of list 'test'\n"
             "    [     1000,      1fff] {     1000} Boot   r\n"
             "    [     4000,      4fff] {     1000} Boot   r\n"
             "region overlap\n",
             (unsigned long long)c.added.begin, (unsigned long long)c.added.end,
             (unsigned long long)(c.added.end - c.added.begin + 1));
    EXPECT_EQ(0u, out.find(expected)) << c.what << "\n" << out;
  }

  // Entries that may overlap are simply placed by the order rule.
  Test_list t;
  t.fill({ { 0x1000, 0x1fff } });
  // An entry stays in front of a new region only if it ends below the new begin. Here 0x1fff is
  // not below 0x1800, so the new region goes first although it begins higher; with this flag a
  // list is not necessarily sorted by begin.
  t.list.add(Region(0x1800, 0x27ff), true);
  EXPECT_EQ((std::vector<Range>{ { 0x1800, 0x27ff }, { 0x1000, 0x1fff } }), ranges(t.list));
}

TEST(Region_list, Full_list)
{
  Test_platform_scope scope;
  // Neighbours that merge make room.
  Test_list mergeable(2);
  // The third region finds both slots used. Joining the first two into 0x1000-0x2fff frees one for
  // it.
  mergeable.fill({ { 0x1000, 0x1fff }, { 0x2000, 0x2fff }, { 0x8000, 0x8fff } });
  EXPECT_EQ((std::vector<Range>{ { 0x1000, 0x2fff }, { 0x8000, 0x8fff } }),
            ranges(mergeable.list));

  Test_list full(2);
  full.fill({ { 0x1000, 0x1fff } }, ".a");
  // The regions are adjacent, but the other name keeps them from merging, so the next add has no
  // way to gain a slot.
  full.fill({ { 0x2000, 0x2fff } }, ".b");
  std::string out = run_to_exit([&] { full.fill({ { 0x8000, 0x8fff } }); });
  EXPECT_EQ(0u, out.find("Bootstrap: add_nolimitcheck: Region overflow\n\n")) << out;
}

TEST(Region_list, Address_limit)
{
  // The limit is the first address that is not allowed: a region may end at 0x3fffffff, while one
  // beginning at 0x40000000 is dropped whole. One that straddles the limit keeps its lower part.
  Test_list t(8, Region_list::none, 0x40000000, "RAM");
  std::string out = capture_stdout([&] {
    t.list.add(Region(0x3ff00000, 0x400fffff));
    t.list.add(Region(0x40000000, 0x40000fff));
    t.list.add(Region(0x1000, 0x1fff));
  });
  EXPECT_EQ("  Limiting 'RAM' region   [ 3ff00000,  400fffff] {   200000} to "
            "  [ 3ff00000,  3fffffff] {   100000} due to 1024 MB address limit\n"
            "  Dropping 'RAM' region   [ 40000000,  40000fff] {     1000} due to 1024 MB "
            "address limit\n",
            out);
  EXPECT_EQ((std::vector<Range>{ { 0x1000, 0x1fff }, { 0x3ff00000, 0x3fffffff } }),
            ranges(t.list));
}

TEST(Region_list, Size_limit)
{
  // This limit applies to the sum of sizes and not to addresses. After 15 MB just 1 MB is left, so
  // the 2 MB region is halved even though it begins at 16 MB, and the region after it finds
  // nothing left.
  Test_list t(8, 0x1000000, Region_list::none, "RAM");
  t.list.add(Region::start_size(0, 0xf00000));
  std::string out = capture_stdout([&] {
    t.list.add(Region::start_size(0x1000000, 0x200000));
    t.list.add(Region::start_size(0x2000000, 0x1000));
  });
  EXPECT_EQ("  Limiting 'RAM' region   [  1000000,   11fffff] {   200000} to "
            "  [  1000000,   10fffff] {   100000} due to 16 MB size limit\n"
            "  Dropping 'RAM' region   [  2000000,   2000fff] {     1000} due to 16 MB size "
            "limit\n",
            out);
  EXPECT_EQ((std::vector<Range>{ { 0, 0xefffff }, { 0x1000000, 0x10fffff } }), ranges(t.list));

  // The whole address space is more than any limit holds.
  Test_list all(8, 0x1000000, Region_list::none, "RAM");
  // The size of this region is 2^64, which becomes 0 in 64 bits. A limit check on the wrapped
  // value would let the region through uncut.
  out = capture_stdout([&] { all.list.add(Region(0, top)); });
  EXPECT_EQ("  Limiting 'RAM' region   [        0, ffffffffffffffff] {10000000000000000} to "
            "  [        0,    ffffff] {  1000000} due to 16 MB size limit\n",
            out);

  // Without a limit the running total saturates instead of wrapping to a small number.
  Test_list unlimited;
  unlimited.list.add(Region(0, top));
  // The first region covers every address, so this one can only be added with overlap allowed. It
  // pushes the total past what 64 bits can hold.
  unlimited.list.add(Region(0x1000, 0x1fff), true);
  EXPECT_EQ(top, unlimited.list.combined_size());
}

TEST(Region_list, Combined_size_never_falls)
{
  Test_platform_scope scope;
  Test_list t(8, 0x4000, Region_list::none, "RAM");
  // The sizes 0x1000, 0x1000 and 0x2000 add up to exactly the limit of 0x4000, so nothing remains
  // for a later add().
  t.fill({ { 0x0, 0xfff }, { 0x1000, 0x1fff }, { 0x4000, 0x5fff } });
  EXPECT_EQ(0x4000u, t.list.combined_size());
  t.list.optimize();
  EXPECT_TRUE(t.list.sub(Region(0x4000, 0x4fff)));
  t.list.remove(0);
  // Merging, cutting and removing have left just 0x5000-0x5fff in the list, but the total still
  // stands at 0x4000. It counts what was ever added and not what is stored now.
  EXPECT_EQ(0x4000u, t.list.combined_size());
  // Still at the limit: nothing more gets in, and a split's upper part is dropped.
  std::string out = capture_stdout([&] {
    t.list.add(Region(0x10000, 0x10fff));
    t.list.add(Region(0x20000, 0x2ffff));
    // The cut leaves 0x5000-0x50ff in place and has to add 0x5200-0x5fff as a new entry, which the
    // exhausted limit refuses. The call still returns true because the requested range is gone.
    EXPECT_TRUE(t.list.sub(Region(0x5100, 0x51ff)));
  });
  // The limit is printed in whole megabytes, so 0x4000 bytes show up as 0 MB.
  EXPECT_EQ("  Dropping 'RAM' region   [    10000,     10fff] {     1000} due to 0 MB size limit\n"
            "  Dropping 'RAM' region   [    20000,     2ffff] {    10000} due to 0 MB size limit\n"
            "  Dropping 'RAM' region   [     5200,      5fff] {      e00} due to 0 MB size limit\n",
            out);
  EXPECT_EQ((std::vector<Range>{ { 0x5000, 0x50ff } }), ranges(t.list));
}

TEST(Region_list, Sub)
{
  struct Case
  {
    const char *what;
    Range cut;
    // True only if a single entry holds the whole cut. Otherwise nothing is removed, not even the
    // part that does overlap, as the rows for two entries and for a cut sticking out show.
    bool found;
    std::vector<Range> expected;
  } const cases[] = {
    { "equal", { 0x1000, 0x1fff }, true, { { 0x4000, 0x7fff } } },
    { "head", { 0x4000, 0x4fff }, true, { { 0x1000, 0x1fff }, { 0x5000, 0x7fff } } },
    { "tail", { 0x7000, 0x7fff }, true, { { 0x1000, 0x1fff }, { 0x4000, 0x6fff } } },
    { "middle", { 0x5000, 0x5fff }, true,
      { { 0x1000, 0x1fff }, { 0x4000, 0x4fff }, { 0x6000, 0x7fff } } },
    { "spanning two entries", { 0x1000, 0x4fff }, false,
      { { 0x1000, 0x1fff }, { 0x4000, 0x7fff } } },
    { "sticking out", { 0x3fff, 0x4fff }, false, { { 0x1000, 0x1fff }, { 0x4000, 0x7fff } } },
    { "in no entry", { 0x2000, 0x2fff }, false, { { 0x1000, 0x1fff }, { 0x4000, 0x7fff } } },
  };
  for (Case const &c : cases) {
    Test_list t;
    t.fill({ { 0x1000, 0x1fff }, { 0x4000, 0x7fff } });
    EXPECT_EQ(c.found, t.list.sub(Region(c.cut.begin, c.cut.end))) << c.what;
    EXPECT_EQ(c.expected, ranges(t.list)) << c.what;
  }

  // A split keeps the attributes in both parts and counts the upper part again.
  Test_list t;
  t.list.add(Region(0x4000, 0x7fff, ".k", Region::Root, 7, true));
  ASSERT_TRUE(t.list.sub(Region(0x5000, 0x5fff)));
  // The upper part 0x6000-0x7fff is added as a new entry and counted a second time, giving 0x6000,
  // although the two remaining parts together hold just 0x3000 bytes.
  EXPECT_EQ(0x4000u + 0x2000u, t.list.combined_size());
  Region const &upper = t.list.begin()[1];
  EXPECT_STREQ(".k", upper.name());
  EXPECT_EQ(Region::Root, upper.type());
  EXPECT_EQ(7, upper.sub_type());
  EXPECT_TRUE(upper.kip_flag());
}

TEST(Region_list, Optimize)
{
  // Named arrays are used because two equal string literals may share one address, whereas two
  // distinct arrays cannot.
  static const char name_a[] = ".same";
  static const char name_b[] = ".same";  // equal text, other address
  struct Entry
  {
    Range r;
    const char *name;
    // The defaults let a row spell out attributes only up to the one in which its entries differ.
    Region::Type type = Region::Boot;
    int16_t sub_type = 0;
    bool kip = false;
  };
  struct Case
  {
    const char *what;
    std::vector<Entry> entries;
    std::vector<Range> expected;
  } const cases[] = {
    { "adjacent", { { { 0x1000, 0x1fff }, name_a }, { { 0x2000, 0x2fff }, name_a } },
      { { 0x1000, 0x2fff } } },
    { "touching pages with a gap between",
      { { { 0x1000, 0x1001 }, name_a }, { { 0x2fff, 0x3fff }, name_a } }, { { 0x1000, 0x3fff } } },
    { "one page apart", { { { 0x1000, 0x1fff }, name_a }, { { 0x3000, 0x3fff }, name_a } },
      { { 0x1000, 0x1fff }, { 0x3000, 0x3fff } } },
    { "equal text, other pointer",
      { { { 0x1000, 0x1fff }, name_a }, { { 0x2000, 0x2fff }, name_b } },
      { { 0x1000, 0x1fff }, { 0x2000, 0x2fff } } },
    { "other type",
      { { { 0x1000, 0x1fff }, name_a }, { { 0x2000, 0x2fff }, name_a, Region::Root } },
      { { 0x1000, 0x1fff }, { 0x2000, 0x2fff } } },
    { "other sub-type",
      { { { 0x1000, 0x1fff }, name_a }, { { 0x2000, 0x2fff }, name_a, Region::Boot, 1 } },
      { { 0x1000, 0x1fff }, { 0x2000, 0x2fff } } },
    { "other flag",
      { { { 0x1000, 0x1fff }, name_a }, { { 0x2000, 0x2fff }, name_a, Region::Boot, 0, true } },
      { { 0x1000, 0x1fff }, { 0x2000, 0x2fff } } },
    { "a run of three and a stranger",
      { { { 0x1000, 0x1fff }, name_a }, { { 0x2000, 0x2fff }, name_a },
        { { 0x3000, 0x3fff }, name_a }, { { 0x4000, 0x4fff }, name_b } },
      { { 0x1000, 0x3fff }, { 0x4000, 0x4fff } } },
    { "on the last page",
      { { { top - 0xfff, top - 0xff0 }, name_a }, { { top - 0xf, top }, name_a } },
      { { top - 0xfff, top } } },
  };
  // Nearness is judged by page. An end at 0x1001 and a begin at 0x2fff lie on pages 1 and 2, so
  // the entries merge and the gap between them is swallowed; pages 1 and 3 do not touch. In the
  // last row both entries share the topmost page, behind which the next page address would wrap to
  // 0.
  for (Case const &c : cases) {
    Test_list t;
    for (Entry const &e : c.entries)
      t.list.add_nolimitcheck(Region(e.r.begin, e.r.end, e.name,
                                     e.type, e.sub_type, e.kip));
    t.list.optimize();
    EXPECT_EQ(c.expected, ranges(t.list)) << c.what;
  }

  // Overlapping entries placed by the order rule merge into a region that covers both.
  Test_list t;
  t.list.add(Region(0x1000, 0x1fff, name_a, Region::Kern));
  // The order rule puts this entry in front of the one beginning at 0x1000. A merge therefore has
  // to take the lower begin from the second entry and the higher end from the first.
  t.list.add(Region(0x1500, 0x8000, name_a, Region::Kern), true);
  t.list.optimize();
  EXPECT_EQ((std::vector<Range>{ { 0x1000, 0x8000 } }), ranges(t.list));
}

TEST(Region_list, Find_and_contains)
{
  Test_list t;
  t.fill({ { 0x1000, 0x1fff }, { 0x2000, 0x2fff } });
  // The query touches the last byte of one entry and the first byte of the next; the earlier entry
  // is returned.
  EXPECT_EQ(t.list.begin(), t.list.find(Region(0x1fff, 0x2000)));
  EXPECT_EQ(t.list.begin() + 1, t.list.find(Region(0x2fff, 0x5000)));
  EXPECT_EQ(nullptr, t.list.find(Region(0x3000, 0x5000)));
  EXPECT_EQ(t.list.begin() + 1, t.list.contains(Region(0x2000, 0x2fff)));
  // The two entries together cover this range, but contains() wants one entry that covers all of
  // it.
  EXPECT_EQ(nullptr, t.list.contains(Region(0x1fff, 0x2000)));
}

TEST(Region_list, Find_conflict_ignores_module_regions)
{
  // An array of its own has an address different from module_region_name. Its entry is reported as
  // a conflict, while the one carrying module_region_name is passed over.
  static const char other_module[] = ".Module";
  Test_list t;
  t.list.add(Region(0x1000, 0x1fff, module_region_name, Region::Boot));
  t.list.add(Region(0x2000, 0x2fff, other_module, Region::Boot));
  EXPECT_EQ(nullptr, t.list.find_conflict(Region(0x1000, 0x1fff)));
  EXPECT_EQ(t.list.begin() + 1, t.list.find_conflict(Region(0x1000, 0x2000)));
}

TEST(Region_list, Find_free)
{
  struct Case
  {
    const char *what;
    std::vector<Range> taken;
    Range area;
    uint64_t size;
    // Number of low address bits that must be zero: 12 asks for a multiple of 0x1000, 0 accepts
    // any address.
    unsigned align_bits;
    // 0 means that no place was found.
    uint64_t expected;
  } const cases[] = {
    { "behind an entry, aligned", { { 0x0, 0x2fff } }, { 0x8, 0xffff }, 0x1000, 12, 0x3000 },
    { "area begin rounded up", {}, { 0x8, 0xffff }, 0x1000, 12, 0x1000 },
    { "unaligned", { { 0x0, 0x2fff } }, { 0x8, 0xffff }, 0x10, 0, 0x3000 },
    { "gap too small", { { 0x1000, 0x1fff }, { 0x2800, 0x3fff } }, { 0x1000, 0x7fff }, 0x1000,
      12, 0x4000 },
    { "gap fits exactly", { { 0x1000, 0x1fff }, { 0x3000, 0x3fff } }, { 0x1000, 0x7fff },
      0x1000, 12, 0x2000 },
    { "block would end beyond the area", { { 0x0, 0x2fff } }, { 0x0, 0x3ffe }, 0x1000, 12, 0 },
    { "ends at the area's last byte", { { 0x0, 0x2fff } }, { 0x0, 0x3fff }, 0x1000, 12, 0x3000 },
    { "last page free", {}, { top - 0xfff, top }, 0x1000, 12, top - 0xfff },
    { "block would wrap past the top", {}, { top - 0xfff, top }, 0x2000, 12, 0 },
    // An entry at 0 shows a search that wrapped to the bottom of the address space.
    { "entry up to the last address", { { 0x0, 0xfff }, { top - 0xfff, top } },
      { top - 0x1fff, top }, 0x1001, 12, 0 },
    { "alignment beyond the last page", { { 0x0, 0xfff }, { top - 0x1fff, top - 0x7ff } },
      { top - 0x1fff, top }, 0x100, 12, 0 },
    { "area begin cannot be aligned", { { 0x0, 0xfff } }, { top - 0xff, top }, 0x10, 12, 0 },
    { "zero size", {}, { 0x1000, 0x1fff }, 0, 0, 0 },
  };
  // Several rows make the next candidate wrap. With an entry ending at top - 0x7ff the search
  // continues at top - 0x7fe, and rounding that up to a page gives 2^64, which is 0 in 64 bits.
  // That has to end the search instead of restarting it at the bottom.
  for (Case const &c : cases) {
    Test_list t;
    t.fill(c.taken);
    EXPECT_EQ(c.expected,
              t.list.find_free(Region(c.area.begin, c.area.end), c.size, c.align_bits))
      << c.what;
  }
}

TEST(Boot_memory, Find_free_ram)
{
  Test_platform_scope scope;  // a failed assertion ends the test instead of spinning
  struct Case
  {
    const char *what;
    // The first list says where memory exists, the second what is already in use. A block must lie
    // inside an entry of the first and clear of the second.
    std::vector<Range> ram, taken;
    // Both bounds are inclusive and apply to the whole block. With max_addr 0x1ffe the first
    // aligned candidate is 0x1000, but its last byte would be 0x1fff, so the search fails.
    uint64_t size, min_addr, max_addr;
    unsigned align_bits;
    uint64_t expected;
  } const cases[] = {
    { "never below 8", { { 0x0, 0xffff } }, {}, 0x10, 0, top, 0, 8 },
    { "never below 8, aligned", { { 0x0, 0xffff } }, {}, 0x10, 0, top, 3, 8 },
    { "min_addr inside RAM", { { 0x0, 0xffff } }, {}, 0x1000, 0x2001, top, 12, 0x3000 },
    { "RAM begins above min_addr", { { 0x10000, 0x1ffff } }, {}, 0x1000, 0x100, top, 12,
      0x10000 },
    { "first RAM entry taken", { { 0x0, 0xffff }, { 0x20000, 0x2ffff } },
      { { 0x0, 0xffff } }, 0x1000, 0, top, 12, 0x20000 },
    { "first RAM entry too small", { { 0x0, 0xfff }, { 0x20000, 0x2ffff } }, {}, 0x1000, 0,
      top, 12, 0x20000 },
    { "min_addr above all RAM", { { 0x0, 0xffff } }, {}, 0x10, 0x10000, top, 0, 0 },
    { "nothing free", { { 0x0, 0xffff } }, { { 0x0, 0xffff } }, 0x10, 0, top, 0, 0 },
    { "max_addr bounds the area", { { 0x0, 0xffff } }, {}, 0x1000, 0, 0x1ffe, 12, 0 },
    { "min_addr above max_addr", { { 0x0, 0xffff } }, {}, 0x10, 0x2000, 0x1000, 0, 0 },
  };
  for (Case const &c : cases) {
    Test_list ram, regions;
    ram.fill(c.ram);
    regions.fill(c.taken);
    // Holds just the addresses of the two lists, which must outlive it.
    Boot_memory memory{ &ram.list, &regions.list };
    EXPECT_EQ(c.expected,
              memory.find_free_ram(c.size, c.min_addr, c.max_addr, c.align_bits, -1))
      << c.what;
  }
}

TEST(Region_list, Dump_in_address_order)
{
  Test_list t;
  t.fill({ { 0x1000, 0x1fff }, { 0x3000, 0x3fff }, { 0x5000, 0x5fff } });
  // Changed in place by a caller: the list itself is no longer sorted.
  t.list.begin()[0].end(0x8fff);
  // The end has to be raised first: with the old end of 0x1fff, a begin of 0x8000 would break the
  // rule that begin never exceeds end.
  t.list.begin()[0].begin(0x8000);
  t.list.begin()[0].name(".moved");
  // The changed entry still sits in slot 0 but is printed last, so dump() goes by address and not
  // by position.
  EXPECT_EQ("Regions of list 'test'\n"
            "    [     3000,      3fff] {     1000} Boot   r\n"
            "    [     5000,      5fff] {     1000} Boot   r\n"
            "    [     8000,      8fff] {     1000} Boot   moved\n",
            capture_stdout([&] { t.list.dump(); }));

  // Entries sharing a begin (they may overlap), one moved in place onto a shared begin, one at
  // the last address: each printed once, in address order, those with one begin in list order.
  Test_list o;
  o.list.add(Region(0x1000, 0x1fff, ".a"), true);
  o.list.add(Region(0x1000, 0x17ff, ".b"), true);
  o.list.add(Region(0x2000, 0x2fff, ".c"), true);
  o.list.add(Region(0x800, 0xfff, ".d"), true);
  o.list.add(Region(0x2000, 0x20ff, ".e"), true);
  o.list.add_nolimitcheck(Region(~0ull - 0xff, ~0ull, ".f"));
  std::string listed;
  for (Region const &r : o.list)
    listed += r.name();
  // Confirms the starting order that the ties below rely on: b went in front of a and e in front
  // of c, because the older entry did not end below the new begin.
  ASSERT_EQ(listed, ".d.b.a.e.c.f");
  o.list.begin()[0].end(0x27ff);   // d, first in the list, moved onto e's and c's begin
  o.list.begin()[0].begin(0x2000);
  // d comes before e and c because it is still in slot 0; for the same reason b comes before a.
  EXPECT_EQ("Regions of list 'test'\n"
            "    [     1000,      17ff] {      800} Gap    b\n"
            "    [     1000,      1fff] {     1000} Gap    a\n"
            "    [     2000,      27ff] {      800} Gap    d\n"
            "    [     2000,      20ff] {      100} Gap    e\n"
            "    [     2000,      2fff] {     1000} Gap    c\n"
            "    [ffffffffffffff00, ffffffffffffffff] {      100} Gap    f\n",
            capture_stdout([&] { o.list.dump(); }));

  Test_list empty;
  EXPECT_EQ("Regions of list 'test'\n", capture_stdout([&] { empty.list.dump(); }));
}

TEST(Region_list, Dump_ram)
{
  Test_list t(8, Region_list::none, Region_list::none, "RAM");
  t.fill({ { 0x0, 0x3b3fffff }, { 0x40000000, 0xfbffffff }, { 0x100000000, 0x1000803ff } });
  // The total is rounded down to whole megabytes: 948 MB and 3008 MB make 3956, and the 513 kB of
  // the last entry do not show.
  EXPECT_EQ("  RAM: 0000000000000000 - 000000003b3fffff: 970752kB\n"
            "  RAM: 0000000040000000 - 00000000fbffffff: 3080192kB\n"
            "  RAM: 0000000100000000 - 00000001000803ff: 513kB\n"
            "  Total RAM: 3956MB\n",
            capture_stdout([&] { t.list.dump_ram(true); }));
  EXPECT_EQ("  RAM: 0000000000000000 - 000000003b3fffff: 970752kB\n"
            "  RAM: 0000000040000000 - 00000000fbffffff: 3080192kB\n"
            "  RAM: 0000000100000000 - 00000001000803ff: 513kB\n",
            capture_stdout([&] { t.list.dump_ram(false); }));

  // Sub-MiB parts add up to whole MiB in the total; the whole space is 2^44 MiB.
  Test_list halves(8, Region_list::none, Region_list::none, "RAM");
  // Rounding each 512 kB entry to megabytes before adding would give 0, so the sum has to be kept
  // in a finer unit.
  halves.fill({ { 0x0, 0x7ffff }, { 0x100000, 0x17ffff } }, ".a");
  EXPECT_EQ("  RAM: 0000000000000000 - 000000000007ffff: 512kB\n"
            "  RAM: 0000000000100000 - 000000000017ffff: 512kB\n"
            "  Total RAM: 1MB\n",
            capture_stdout([&] { halves.list.dump_ram(true); }));
  Test_list all;
  // 2^64 bytes are 2^54 kB. The byte count itself does not fit into 64 bits, so neither printed
  // figure can come from a plain end - begin + 1.
  all.list.add(Region(0, top));
  EXPECT_EQ("  RAM: 0000000000000000 - ffffffffffffffff: 18014398509481984kB\n"
            "  Total RAM: 17592186044416MB\n",
            capture_stdout([&] { all.list.dump_ram(true); }));
}

} // namespace
