// The ELF program header walk and the two loader passes (reserve, load) over the fixture
// images and hand-made or damaged files.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include "elf.h"
#include "elf_image.h"
#include "elf_loader.h"
#include "test_platform.h"

namespace {

// One record type serves two sources: record() fills it from handler calls, regions_of() from the
// global regions list. Both can then be compared with a brace list of expected values, with order
// and length counting as well.
struct Seen
{
  // Holds SEG_ bits when it comes from a walk. From regions_of() it is the region's sub-type with
  // 0x100 added for the kip flag, so the two uses must not be compared with each other.
  uint32_t kind;
  uint64_t paddr, memsz;
  bool operator==(Seen const &o) const
  {
    return kind == o.kind && paddr == o.paddr && memsz == o.memsz;
  }
};
// googletest finds this by argument-dependent lookup and prints readable values when a comparison
// fails, so it has to stay in the namespace of Seen. It leaves the stream in hex mode.
std::ostream &operator<<(std::ostream &os, Seen const &s)
{
  return os << std::hex << "{kind 0x" << s.kind << ", 0x" << s.paddr << ", 0x" << s.memsz << "}";
}

// Derives from the context type the walk hands to its handler, so the results travel through that
// pointer and the handler needs no global state.
struct Record_context : Segment_context
{
  std::vector<Seen> seen;
  // Counts handler calls from 0. The default -1 matches no call, because record() compares after
  // its push, when the index is at least 0.
  int stop_at = -1;    // handler result 7 at this call
};

int record(Segment_context *c, uint64_t, uint64_t, uint64_t paddr, uint64_t, uint64_t memsz,
           uint64_t, uint32_t kind)
{
  // The downcast is valid because walk() passes a Record_context; record() must not be used as the
  // handler for another kind of context.
  Record_context *r = static_cast<Record_context *>(c);
  r->seen.push_back({kind, paddr, memsz});
  // The call is recorded before the stop is decided, so the stopping call is part of the result:
  // with stop_at 30 the list ends up with 31 entries.
  return int(r->seen.size()) - 1 == r->stop_at ? 7 : 0;
}

// A copy of everything a walk gives back, so one call can be checked from several sides after its
// context is gone. The error is a std::string so that comparisons go by text and not by pointer.
struct Walk
{
  int result;
  std::string error;
  uint64_t entry;
  std::vector<Seen> seen;
};

// Takes a bare pointer, which lets a test start the file at an odd address; the vector overload
// below forwards to it.
Walk walk(const uint8_t *file, size_t size, int stop_at = -1)
{
  Record_context c;
  c.module = Module{uint64_t(uintptr_t(file)), uint64_t(uintptr_t(file)) + size, "f", nullptr};
  c.stop_at = stop_at;
  // The preset text shows whether the walk wrote the error at all: a successful walk is expected
  // to leave an empty string, not "unset".
  const char *error = "unset";
  uint64_t entry = 0;
  int r = walk_elf_segments(record, &c, &error, &entry);
  return Walk{r, error, entry, c.seen};
}

Walk walk(std::vector<uint8_t> const &file, int stop_at = -1)
{
  return walk(file.data(), file.size(), stop_at);
}

// Keeps the order of the regions list, so expected values must be given in list order. A root task
// segment with sub-type 7 and the kip flag comes out as kind 0x107.
std::vector<Seen> regions_of(Region::Type type)
{
  std::vector<Seen> out;
  for (Region const &r : regions_list)
    if (r.type() == type)
      out.push_back({uint32_t(r.sub_type()) | (r.kip_flag() ? 0x100u : 0u), r.begin(), r.size()});
  return out;
}

// ---- walk_elf_segments

TEST(Elf_walk, Kinds_and_access_bits_of_the_fixtures)
{
  Walk k = walk(read_fixture("kernel.elf"));
  EXPECT_EQ(k.result, 0);
  EXPECT_EQ(k.error, "");
  EXPECT_EQ(k.entry, kernel_link);
  EXPECT_EQ(k.seen, (std::vector<Seen>{
                      {SEG_ALLOC | SEG_LOAD | SEG_READ | SEG_EXEC, kernel_link, 0x90},
                      {SEG_ALLOC | SEG_LOAD | SEG_READ | SEG_WRITE, kernel_kip, 0x3380},
                      {SEG_KIP | SEG_READ | SEG_WRITE, kernel_kip, 0x3000},
                      {SEG_KOPTS | SEG_READ | SEG_WRITE, kernel_kopts, 0x240},
                      {SEG_DYNAMIC | SEG_READ | SEG_WRITE, kernel_kopts + 0x240, 0x120},
                    }));

  // The kinds are written as numbers here, while the kernel's above use the names, so this also
  // pins the values of the constants. 0x300 is what a loadable segment has without any access
  // bits, as the next test shows.
  Walk t = walk(read_fixture("tessel.elf"));
  EXPECT_EQ(t.entry, tessel_text);
  EXPECT_EQ(t.seen, (std::vector<Seen>{
                      {0x305, tessel_text, 0x34},
                      {0x303, tessel_data, 0x1810},
                      {SEG_READ, tessel_text + 0x20, 0x14},   // a note: access bits only
                    }));
}

TEST(Elf_walk, Null_headers_are_skipped_and_a_handler_result_stops_the_walk)
{
  // The fields of each entry run type, flags, file offset, address, file size, memory size,
  // alignment; then come the size of the whole file and its entry point. Type 0 is an unused
  // header and type 1 a loadable segment.
  std::vector<uint8_t> f = make_elf({{0, 4, 0, 0x1000, 0, 0, 0},
                                     {1, 7, 0, 0x2000, 0x10, 0x10, 8},
                                     {1, 0, 0, 0x3000, 0, 0x20, 8}},
                                    0x100, 0x2004);
  Walk all = walk(f);
  EXPECT_EQ(all.seen, (std::vector<Seen>{{0x307, 0x2000, 0x10}, {0x300, 0x3000, 0x20}}));
  EXPECT_EQ(all.entry, 0x2004u);

  // Stopping at call 0 means the first used header, not the null header before it. The handler's 7
  // comes back unchanged and with an empty error, which tells a handler's stop from a refused file
  // with its -1.
  Walk stopped = walk(f, 0);
  EXPECT_EQ(stopped.result, 7);
  EXPECT_EQ(stopped.error, "");
  EXPECT_EQ(stopped.seen.size(), 1u);

  // An unused header's other fields are junk that no check may trip over.
  std::vector<uint8_t> junk = make_elf({{0, 7, ~0ull - 4, ~0ull - 8, ~0ull, 0x10, 0},
                                        {1, 7, 0, 0x2000, 0x10, 0x10, 8}},
                                       0x100, 0x2004);
  Walk w = walk(junk);
  EXPECT_EQ(w.result, 0) << w.error;
  EXPECT_EQ(w.seen, (std::vector<Seen>{{0x307, 0x2000, 0x10}}));
}

// The headers are read by 64-bit words where the file lies on an 8-byte boundary and byte by
// byte elsewhere: the same file gives the same walk at every byte offset.  A file with more
// used headers than are kept has the others read again: every one is handed on, in order, and
// a bad one among them still refuses the file before any handler call.
TEST(Elf_walk, Same_walk_at_every_byte_offset_and_past_the_kept_headers)
{
  std::vector<uint8_t> const k = read_fixture("kernel.elf");
  // The buffer of a vector comes from the allocator, which aligns it to 8 bytes or more on the
  // usual 64-bit hosts, so this walk is the aligned reference for the shifted ones.
  Walk const aligned = walk(k);
  ASSERT_EQ(aligned.seen.size(), 5u);
  // The 8 spare bytes leave room for the largest shift of 7. Shifts 1 to 7 cover every misaligned
  // position relative to an 8-byte boundary.
  std::vector<uint8_t> buf(k.size() + 8);
  for (unsigned shift = 1; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    memcpy(buf.data() + shift, k.data(), k.size());
    Walk const w = walk(buf.data() + shift, k.size());
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.entry, aligned.entry);
    EXPECT_EQ(w.seen, aligned.seen);
  }

  std::vector<Test_phdr> many;
  std::vector<Seen> want;
  // Every seventh header, starting with index 0, is unused: 6 of the 40 are null and 34 are handed
  // on. The null ones are mixed in so that position in the table and number of the handler call
  // drift apart.
  for (uint64_t i = 0; i < 40; ++i) {
    many.push_back({i % 7 ? 1u : 0u, 4, 0, 0x100000 + 0x1000 * i, 0, 0x10, 8});
    if (i % 7)
      want.push_back({SEG_ALLOC | SEG_LOAD | SEG_READ, 0x100000 + 0x1000 * i, 0x10});
  }
  EXPECT_EQ(walk(make_elf(many, 0x1000)).seen, want);
  EXPECT_EQ(walk(make_elf(many, 0x1000), 30).seen.size(), 31u);
  // Header 37 is used, since 37 % 7 is 2, and it is the 32nd used one, so the fault sits late in
  // the table. Its 0x20 file bytes lie inside the file, which leaves the memory size of 0x10 as
  // the one rule it breaks.
  many[37].filesz = 0x20;   // more file bytes than memory
  Walk const bad = walk(make_elf(many, 0x1000));
  EXPECT_EQ(bad.result, -1);
  EXPECT_EQ(bad.error, "invalid binary");
  EXPECT_TRUE(bad.seen.empty());
}

// Every damaged file is refused before a handler sees any of its headers.
TEST(Elf_walk, Malformed_files_are_refused_before_any_handler_call)
{
  // The second segment ends at 0xC0 + 0x40 = 0x100, exactly the end of the file. The bounds are
  // therefore tight: moving its contents or cutting the file by a few bytes is enough to break
  // them.
  std::vector<uint8_t> good = make_elf({{1, 5, 0x80, 0x1000, 0x40, 0x80, 8},
                                        {1, 6, 0xC0, 0x2000, 0x40, 0x40, 8}},
                                       0x100);
  // Without this check a refusal in the cases below could come from the base file and prove
  // nothing about the damage.
  ASSERT_EQ(walk(good).result, 0);
  // A segment without file bytes reads nothing, so its offset may point anywhere.
  EXPECT_EQ(walk(make_elf({{1, 6, 0x10000, 0x3000, 0, 0x40, 8}}, 0x100)).result, 0);
  // The offsets poked below are those of the 64-bit ELF layout: 18 is the machine, 32 the program
  // header offset, 54 the entry size and 56 the count. The headers start at 64 and take 56 bytes
  // each, with the file offset at 8, the physical address at 24 and the memory size at 40. So 64 +
  // 56 + 40 is the memory size of the second segment.
  struct Case
  {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing. The wrapping cases
    // pick values whose sum looks small: ~0 - 0x10 plus a file size of 0x40 gives 0x2F, which a
    // check of the sum alone would accept.
    void (*damage)(std::vector<uint8_t> &);
    const char *error;
  } const cases[] = {
    {"magic byte wrong", [](std::vector<uint8_t> &f) { f[1] = 'e'; }, "no ELF executable"},
    {"shorter than the magic", [](std::vector<uint8_t> &f) { f.resize(3); }, "no ELF executable"},
    {"32-bit class", [](std::vector<uint8_t> &f) { f[4] = 1; }, "wrong ELF architecture"},
    {"big-endian", [](std::vector<uint8_t> &f) { f[5] = 2; }, "wrong ELF architecture"},
    {"x86-64 machine", [](std::vector<uint8_t> &f) { poke<uint16_t>(f, 18, 62); },
     "wrong ELF architecture"},
    {"file ends inside the ELF header", [](std::vector<uint8_t> &f) { f.resize(40); },
     "invalid binary"},
    {"program headers start past the end", [](std::vector<uint8_t> &f) { poke<uint64_t>(f, 32, 0x1000); },
     "invalid binary"},
    {"program header offset wraps", [](std::vector<uint8_t> &f) { poke<uint64_t>(f, 32, ~0ull - 8); },
     "invalid binary"},
    {"header count runs past the end", [](std::vector<uint8_t> &f) { poke<uint16_t>(f, 56, 5); },
     "invalid binary"},
    {"entry size smaller than a header", [](std::vector<uint8_t> &f) { poke<uint16_t>(f, 54, 32); },
     "invalid binary"},
    {"second segment's contents past the end",
     [](std::vector<uint8_t> &f) { poke<uint64_t>(f, 64 + 56 + 8, 0xF0); }, "invalid binary"},
    {"segment offset wraps with its size",
     [](std::vector<uint8_t> &f) { poke<uint64_t>(f, 64 + 8, ~0ull - 0x10); }, "invalid binary"},
    {"loadable segment holds more file than memory",
     [](std::vector<uint8_t> &f) { poke<uint64_t>(f, 64 + 56 + 40, 0x20); }, "invalid binary"},
    {"memory range wraps the address space",
     [](std::vector<uint8_t> &f) { poke<uint64_t>(f, 64 + 24, ~0ull - 0x10); }, "invalid binary"},
    {"file truncated inside a segment", [](std::vector<uint8_t> &f) { f.resize(0xF0); },
     "invalid binary"},
  };
  for (Case const &c : cases) {
    std::vector<uint8_t> f = good;
    c.damage(f);
    Walk w = walk(f);
    EXPECT_EQ(w.result, -1) << c.what;
    EXPECT_EQ(w.error, c.error) << c.what;
    EXPECT_TRUE(w.seen.empty()) << c.what;
  }
}

// Gives these tests their own suite name on top of the shared fixture. reserve_binary and
// load_binary work on global region lists, so tests that loop over cases call SetUp() or reset the
// lists before each case.
struct Elf_ram : Loader_ram
{
};

// ---- reserve_binary

TEST_F(Elf_ram, File_that_fits_stays_at_its_linked_place)
{
  // The usual order is to place the file in memory, enter its storage in the regions list, reserve
  // the segments and finally load them. Each later step depends on the list the earlier ones
  // built.
  Module m = place_module(test_module_addr, read_fixture("tessel.elf"), "rom/tessel");
  reserve_module_data(m);
  // Starts at 1 so that the 0 expected below proves the function wrote it.
  uint64_t offset = 1;
  std::string out = capture_stdout([&] { reserve_binary(m, Region::Tessel, &offset, 0, 0); });
  EXPECT_EQ(out, "  Scanning rom/tessel\n");
  EXPECT_EQ(offset, 0u);
  // The note segment takes no memory of its own; root pager regions carry the kip flag.
  EXPECT_EQ(regions_of(Region::Tessel),
            (std::vector<Seen>{{0x100, tessel_text, 0x34}, {0x100, tessel_data, 0x1810}}));
  for (Region const &r : regions_list)
    EXPECT_STREQ(r.name(), r.type() == Region::Tessel ? "rom/tessel" : module_region_name);

  // A root task: sub-type 7; a file without a name gets ".[Unknown]".
  Fresh_region_lists::reset();
  // The reset also drops the RAM entry, so it has to be added again before anything can be
  // reserved. The end of a region is its last byte, hence the - 1.
  ram_list.add(Region(test_ram_base, test_ram_base + test_ram_size - 1, ".ram", Region::Ram));
  Module anon = m;
  anon.name = nullptr;
  capture_stdout([&] { reserve_binary(anon, Region::Root, &offset, 0, 0); });
  EXPECT_EQ(regions_of(Region::Root),
            (std::vector<Seen>{{0x107, tessel_text, 0x34}, {0x107, tessel_data, 0x1810}}));
  // The file's storage was not entered again after the reset, so the first entry is one of the
  // root task's own segments.
  EXPECT_STREQ(regions_list.begin()->name(), ".[Unknown]");
}

// Where a kernel with a dynamic segment goes when its linked place [0x4000_0000, ...] is
// taken by a reserved range [0x4000_0000, 0x4000_ffff].
TEST_F(Elf_ram, Kernel_with_dynamic_segment_moves_when_its_place_is_taken)
{
  // The first free byte after the blocker is 0x4001_0000. Rounded up to 4 KiB it stays there,
  // giving offset 0x10000; rounded up to 2 MiB it becomes 0x4020_0000, giving 0x200000.
  struct Case
  {
    uint64_t min_align;
    uint64_t offset;
  } const cases[] = {
    {kernel_min_align, 0x200000},   // the kernel: at least 2 MiB alignment
    {0, 0x10000},                   // others: the segments' own 4 KiB alignment
  };
  std::vector<uint8_t> file = read_fixture("kernel.elf");
  for (Case const &c : cases) {
    SetUp();
    regions_list.add(Region(test_ram_base, test_ram_base + 0xFFFF, ".blocker", Region::Arch));
    Module m = place_module(test_module_addr, file, "rom/kernel");
    reserve_module_data(m);
    uint64_t offset = 0;
    capture_stdout([&] { reserve_binary(m, Region::Kern, &offset, 0, c.min_align); });
    EXPECT_EQ(offset, c.offset);
    // Both segments move by the same offset, so their distance from each other is kept. Kernel
    // regions have sub-type 0 and no kip flag, unlike those of the root pager and root task.
    EXPECT_EQ(regions_of(Region::Kern),
              (std::vector<Seen>{{0, kernel_link + c.offset, 0x90},
                                 {0, kernel_kip + c.offset, 0x3380}}));
  }
}

TEST_F(Elf_ram, Kernel_outside_ram_moves_to_the_lowest_free_block)
{
  // RAM starts 16 MiB above the linked place: the kernel goes to the RAM's start.
  Fresh_region_lists::reset();
  ram_list.add(Region(test_ram_base + 0x1000000, test_ram_base + test_ram_size - 1, ".ram",
                      Region::Ram));
  Module m = place_module(test_module_addr, read_fixture("kernel.elf"), "k");
  reserve_module_data(m);
  uint64_t offset = 0;
  capture_stdout([&] { reserve_binary(m, Region::Kern, &offset, 0, kernel_min_align); });
  // RAM begins at 0x4100_0000, which is already a multiple of 2 MiB, so alignment adds nothing to
  // the 16 MiB distance.
  EXPECT_EQ(offset, 0x1000000u);
}

TEST_F(Elf_ram, Reloc_attribute_with_a_value_moves_a_kernel_whose_place_is_free)
{
  // Attribute entries behind "ATTR": header 0x80 (1-byte lengths), key length, value length.
  static const uint8_t with_value[] = {0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', '1', 0};
  // The key is present but its value has length 0, which does not count as a request to move.
  static const uint8_t empty_value[] = {0x80, 5, 0, 'r', 'e', 'l', 'o', 'c', 0};
  // Starts with the same five letters, so a comparison that ignored the key's length would wrongly
  // take it for a match.
  static const uint8_t longer_key[] = {0x80, 6, 1, 'r', 'e', 'l', 'o', 'c', 's', '1', 0};
  struct Case
  {
    const uint8_t *attrs;
    bool moved;
  } const cases[] = {{with_value, true}, {empty_value, false}, {longer_key, false}, {nullptr, false}};
  std::vector<uint8_t> file = read_fixture("kernel.elf");
  for (Case const &c : cases) {
    SetUp();
    // Module data at the linked place does not make the kernel move, but a moved kernel
    // cannot go there.
    regions_list.add(Region(test_ram_base, test_ram_base + 0xFFFF, module_region_name,
                            Region::Root));
    Module m = place_module(test_module_addr, file, "k", c.attrs);
    reserve_module_data(m);
    uint64_t offset = 0;
    capture_stdout([&] { reserve_binary(m, Region::Kern, &offset, 0, kernel_min_align); });
    // A moved kernel must avoid the module data at [0x4000_0000, 0x4000_ffff] and keep 2 MiB
    // alignment, which leads to 0x4020_0000. The failure text gives the key length of the case, or
    // -1 for no attributes.
    EXPECT_EQ(offset, c.moved ? 0x200000u : 0u) << (c.attrs ? int(c.attrs[1]) : -1);
  }
}

TEST_F(Elf_ram, File_without_dynamic_segment_is_never_moved)
{
  // Blocks one page of the data segment. With no dynamic segment there is no other place to try,
  // so entering the segment must collide and end the boot.
  regions_list.add(Region(tessel_data, tessel_data + 0xFFF, ".blocker", Region::Arch));
  Module m = place_module(test_module_addr, read_fixture("tessel.elf"), "rom/tessel");
  reserve_module_data(m);
  uint64_t offset = 0;
  // run_to_exit catches the end of the boot and gives back what was printed; before_exit cuts this
  // down to the part before the exit path's own output.
  std::string out = before_exit(
      run_to_exit([&] { reserve_binary(m, Region::Tessel, &offset, 0, 0); }));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(out.rfind("  Scanning rom/tessel\n  New region for list regions:\t", 0), 0u) << out;
  EXPECT_NE(out.find("  overlaps with:         \t"), std::string::npos) << out;
  EXPECT_NE(out.find("Regions of list 'regions'\n"), std::string::npos) << out;
  // 15 is the length of the expected tail, including its newline.
  EXPECT_EQ(out.substr(out.size() - 15), "\nregion overlap") << out;
}

// A linked place that ends on the last byte of RAM fits; one byte more and the binary moves.
TEST_F(Elf_ram, Linked_place_must_lie_in_ram_up_to_its_last_byte)
{
  // The segment covers 0x4100_0000 to 0x4100_0FFF. The second header, type 2, is a dynamic segment
  // and makes the file movable; without it the case with too little RAM would end the boot instead
  // of moving.
  std::vector<uint8_t> file = make_elf({{1, 6, 0x100, 0x41000000, 0x40, 0x1000, 0x1000},
                                        {2, 6, 0x100, 0x41000000, 0x10, 0x10, 8}},
                                       0x200, 0x41000000);
  struct Case
  {
    uint64_t ram_last;
    bool moves;
  } const cases[] = {{0x41000FFF, false}, {0x41000FFE, true}};
  for (Case const &c : cases) {
    Fresh_region_lists::reset();
    ram_list.add(Region(test_ram_base, c.ram_last, ".ram", Region::Ram));
    Module m = place_module(test_module_addr, file, "k");
    uint64_t offset = 1;
    capture_stdout([&] { reserve_binary(m, Region::Root, &offset, 0, 0); });
    // Whether the binary moved is all that matters here, so the new place itself is left open.
    EXPECT_EQ(offset != 0, c.moves) << std::hex << c.ram_last << ": offset " << offset;
  }
}

TEST_F(Elf_ram, Reserve_failures)
{
  struct Case
  {
    const char *what;
    std::vector<uint8_t> file;
    bool fill_ram;
    const char *tail;
  } const cases[] = {
    {"not an ELF file", std::vector<uint8_t>(0x100, 0), false,
     "\nCould not gather load section infos (no ELF executable)"},
    {"program headers past the end", [] {
       // The lambda is called on the spot to build a damaged copy. 0xFFFF headers of 56 bytes
       // would need 3669960 bytes.
       std::vector<uint8_t> f = read_fixture("tessel.elf");
       poke<uint16_t>(f, 56, 0xFFFF);
       return f;
     }(), false, "\nCould not gather load section infos (invalid binary)"},
    {"no room for a moved kernel", read_fixture("kernel.elf"), true,
     "Not enough free memory to load binary"},
  };
  for (Case const &c : cases) {
    SetUp();
    Module m = place_module(test_module_addr, c.file, "k");
    reserve_module_data(m);
    // With all of RAM taken, the linked place is blocked and the search for another one finds
    // nothing, which leads to the third message.
    if (c.fill_ram)
      regions_list.add(Region(test_ram_base, test_ram_base + test_ram_size - 1, ".all",
                              Region::Arch), true);
    uint64_t offset = 0;
    std::string out = before_exit(
        run_to_exit([&] { reserve_binary(m, Region::Kern, &offset, 0, kernel_min_align); }));
    EXPECT_EQ(out, std::string("  Scanning k\n") + c.tail) << c.what;
  }
}

// The entry must be an instruction the file brings: anything else would be jumped into
// (kernel) or handed on in the kernel info page (root pager, root task) without a word.
TEST_F(Elf_ram, Entry_outside_the_file_contents_of_a_loadable_segment_stops_the_boot)
{
  // File bytes [0x4100_0000, 0x4100_0040), zero-filled up to 0x4100_0080.
  Test_phdr const text{1, 5, 0x80, 0x41000000, 0x40, 0x80, 8};
  struct Case
  {
    const char *what;
    // An entry of all ones is both misaligned and outside the segment, and the expected text names
    // the alignment, so that check must come first.
    uint64_t entry;
    uint32_t type;   // of the one loadable segment
    const char *tail;  // "" when the file is accepted
    // Applies where a case leaves it out. An instruction at 0x4100_003C needs four bytes up to
    // 0x4100_003F: 0x40 file bytes just hold it, while 0x3E cut it in half and the entry is
    // refused although its first byte is in the file.
    uint64_t file_size = 0x40;  // of that segment
  } const cases[] = {
    {"first instruction", 0x41000000, 1, ""},
    {"last instruction of the file bytes", 0x4100003C, 1, ""},
    {"0", 0, 1, "Entry point 0 of e lies outside the file contents of its loadable segments"},
    {"all ones", ~0ull, 1, "Entry point ffffffffffffffff of e is not 4-byte aligned"},
    {"odd", 0x41000002, 1, "Entry point 41000002 of e is not 4-byte aligned"},
    {"device address", 0x3F215040, 1,
     "Entry point 3f215040 of e lies outside the file contents of its loadable segments"},
    {"in the zero-filled rest", 0x41000040, 1,
     "Entry point 41000040 of e lies outside the file contents of its loadable segments"},
    {"past the segment", 0x41000080, 1,
     "Entry point 41000080 of e lies outside the file contents of its loadable segments"},
    {"only loadable segment damaged into a note", 0x41000000, 4,
     "Entry point 41000000 of e lies outside the file contents of its loadable segments"},
    {"instruction cut short by the end of the file bytes", 0x4100003C, 1,
     "Entry point 4100003c of e lies outside the file contents of its loadable segments", 0x3E},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Test_phdr ph = text;
    ph.type = c.type;
    ph.filesz = c.file_size;
    Module m = place_module(test_module_addr, make_elf({ph}, 0x100, c.entry), "e");
    reserve_module_data(m);
    uint64_t offset = 0;
    // Accepted files return normally, so they are run without run_to_exit and leave the loop body
    // here.
    if (!*c.tail) {
      EXPECT_EQ(capture_stdout([&] { reserve_binary(m, Region::Root, &offset, 0, 0); }),
                "  Scanning e\n");
      continue;
    }
    std::string out = run_to_exit([&] { reserve_binary(m, Region::Root, &offset, 0, 0); });
    EXPECT_EQ(before_exit(out), std::string("  Scanning e\n") + c.tail);
    // Refused before any of its segments was reserved.
    for (Region const &r : regions_list)
      EXPECT_STREQ(r.name(), module_region_name);
  }
}

// ---- load_binary

TEST_F(Elf_ram, Load_copies_segments_zero_fills_and_releases_the_file)
{
  std::vector<uint8_t> file = read_fixture("tessel.elf");
  // The pattern makes both mistakes visible: zero fill that was left out, and writes that go
  // beyond the segment.
  memset(ram.ptr(tessel_text), 0xAA, 0x3000);
  Module m = place_module(test_module_addr, file, "rom/tessel");
  reserve_module_data(m);
  uint64_t offset = 1;
  capture_stdout([&] { reserve_binary(m, Region::Tessel, &offset, 0, 0); });
  // The store hands out the record again after the move, with the name it now has.
  m.name = "rom/tessel arg";
  uint64_t entry = 0;
  std::string out = capture_stdout([&] { entry = load_binary(m, "[TESSEL]", 0); });
  EXPECT_EQ(out, "  Loading rom/tessel\n");
  EXPECT_EQ(entry, tessel_text);

  // The text segment's bytes start at offset 0x1000 in the file. The data segment brings 0x10
  // bytes and is zeroed for another 0x1800, which together make its memory size of 0x1810.
  EXPECT_EQ(memcmp(ram.ptr(tessel_text), file.data() + 0x1000, 0x34), 0);
  EXPECT_EQ(memcmp(ram.ptr(tessel_data), "TESSEL-DATA.....", 16), 0);
  std::vector<uint8_t> bss(ram.ptr(tessel_data + 0x10), ram.ptr(tessel_data + 0x1810));
  EXPECT_EQ(bss, std::vector<uint8_t>(0x1800, 0));
  EXPECT_EQ(*ram.ptr(tessel_data + 0x1810), 0xAA);   // behind p_memsz: untouched

  unsigned tessel_regions = 0;
  // The regions were entered as "rom/tessel" and must now carry the module's present name, so
  // loading renames them. The count afterwards guards against a loop that met no such region and
  // so checked nothing.
  for (Region const &r : regions_list) {
    EXPECT_NE(r.name(), module_region_name) << "the file's storage is still reserved";
    if (r.type() == Region::Tessel) {
      EXPECT_STREQ(r.name(), "rom/tessel arg");
      ++tessel_regions;
    }
  }
  EXPECT_EQ(tessel_regions, 2u);
}

TEST_F(Elf_ram, Load_honours_the_offset_and_any_source_alignment)
{
  // Loadable segments at 0x4100_0000 (file bytes 0x40, memory 0x48) and a note and an empty
  // loadable segment aimed at 0x4200_0000, which must stay untouched.
  std::vector<uint8_t> file = make_elf({{1, 5, 0xB0, 0x41000000, 0x43, 0x48, 8},
                                        {4, 4, 0xB0, 0x42000000, 0x10, 0x10, 8},
                                        {1, 6, 0xB0, 0x42000000, 0, 0, 8}},
                                       0x100, 0x41000010);
  struct Case
  {
    uint64_t module_addr;   // + 1: neither side 8-byte aligned
    // Signed, so that a move downwards can be written as such. It is converted to uint64_t for the
    // call, and the unsigned addition wraps to the lower address: 0x4100_0000 - 0x100000 =
    // 0x40F0_0000.
    int64_t offset;
    const char *printed;
  } const cases[] = {
    {test_module_addr, 0x200000, "  Loading [ROOTTASK] (offset +0x200000)\n"},
    {test_module_addr + 1, -0x100000, "  Loading [ROOTTASK] (offset -0x100000)\n"},
  };
  for (Case const &c : cases) {
    SetUp();
    // The range up to 0x4140_0000 covers both destinations, 0x4120_0000 and 0x40F0_0000, with room
    // on either side.
    memset(ram.ptr(0x40E00000), 0xAA, 0x600000);
    memset(ram.ptr(0x42000000 + c.offset), 0xAA, 0x10);
    // Without a name the title given to load_binary is printed instead.
    Module m = place_module(c.module_addr, file, nullptr);
    uint64_t dest = 0x41000000 + c.offset;
    // load_binary looks up the region of each segment it loads and gives up when there is none. As
    // reserve_binary is not run here, the region is entered by hand, over the full memory size of
    // 0x48 bytes.
    regions_list.add(Region(dest, dest + 0x47, ".[Unknown]", Region::Root, 7, true));
    uint64_t entry = 0;
    EXPECT_EQ(capture_stdout([&] { entry = load_binary(m, "[ROOTTASK]", uint64_t(c.offset)); }),
              c.printed);
    EXPECT_EQ(entry, 0x41000010 + c.offset);
    // 0x43 is not a multiple of 8, so the copy ends and the zero fill of 5 bytes begins in the
    // middle of a word; a loop working by words must get this edge right.
    EXPECT_EQ(memcmp(ram.ptr(dest), file.data() + 0xB0, 0x43), 0);
    EXPECT_EQ(std::vector<uint8_t>(ram.ptr(dest + 0x43), ram.ptr(dest + 0x48)),
              std::vector<uint8_t>(5, 0));
    EXPECT_EQ(*ram.ptr(dest + 0x48), 0xAA);
    EXPECT_EQ(*ram.ptr(0x42000000 + c.offset), 0xAA);
  }
}

TEST_F(Elf_ram, Load_failures)
{
  std::vector<uint8_t> file = make_elf({{1, 5, 0x80, 0x41000000, 0x40, 0x40, 8}}, 0x100);
  Module m = place_module(test_module_addr, file, "root");

  // Target outside RAM: the RAM lines without the total.
  Fresh_region_lists::reset();
  // RAM stops on the byte just before the segment. Its 16 MiB are the 16384kB in the expected
  // output.
  ram_list.add(Region(test_ram_base, 0x40FFFFFF, ".ram", Region::Ram));
  EXPECT_EQ(before_exit(run_to_exit([&] { load_binary(m, "[ROOTTASK]", 0); })),
            "  Loading root\n"
            "To be loaded binary region is out of memory region.\n"
            " Binary region: 41000000 - 41000040\n"
            "  RAM: 0000000040000000 - 0000000040ffffff: 16384kB\n"
            "Binary outside memory");

  // The target's region has vanished from the regions list.
  SetUp();
  // RAM is complete again, so the memory check passes and the lookup of the segment's region is
  // what fails.
  std::string out = before_exit(run_to_exit([&] { load_binary(m, "[ROOTTASK]", 0); }));
  EXPECT_EQ(out, "  Loading root\ncould not find 41000000\nRegions of list 'regions'\n"
                 "Oops: region for module not found\n");

  // A file that does not fit its module.
  Module cut = m;
  // 0xA0 bytes still hold the ELF header and the one program header, which end at 0x78, but not
  // the contents, which end at 0xC0.
  cut.end = cut.start + 0xA0;
  EXPECT_EQ(before_exit(run_to_exit([&] { load_binary(cut, "[ROOTTASK]", 0); })),
            "  Loading root\nCan't load module (invalid binary)\n");
}

// A segment may be loaded up to the last byte of RAM, not one byte further.
TEST_F(Elf_ram, Load_needs_ram_up_to_the_segments_last_byte)
{
  std::vector<uint8_t> file = make_elf({{1, 5, 0x80, 0x41000000, 0x40, 0x40, 8}}, 0x100);
  Module m = place_module(test_module_addr, file, "root");
  // The segment's last byte is 0x4100_003F. RAM ends are inclusive, so that value must be accepted
  // and one less refused.
  struct Case
  {
    uint64_t ram_last;
    bool loads;
  } const cases[] = {{0x4100003F, true}, {0x4100003E, false}};
  for (Case const &c : cases) {
    Fresh_region_lists::reset();
    ram_list.add(Region(test_ram_base, c.ram_last, ".ram", Region::Ram));
    regions_list.add(Region(0x41000000, 0x4100003F, "root", Region::Root, 7, true));
    if (c.loads) {
      capture_stdout([&] { load_binary(m, "[ROOTTASK]", 0); });
      EXPECT_EQ(memcmp(ram.ptr(0x41000000), file.data() + 0x80, 0x40), 0);
    } else {
      std::string out = before_exit(run_to_exit([&] { load_binary(m, "[ROOTTASK]", 0); }));
      EXPECT_EQ(out.substr(out.size() - 21), "Binary outside memory") << out;
    }
  }
}

TEST_F(Elf_ram, Release_of_the_file_storage_reserved_exactly)
{
  std::vector<uint8_t> file = make_elf({{1, 5, 0x80, 0x41000000, 0x40, 0x40, 8}}, 0x100);
  Module m = place_module(test_module_addr, file, "root");
  regions_list.add(Region(0x41000000, 0x4100003F, "root", Region::Root, 7, true));
  // Entered with exactly the module's bounds instead of through reserve_module_data, so releasing
  // it must remove the entry as a whole and leave no remainder.
  regions_list.add(Region(m.start, m.end - 1, ".mod", Region::Root));
  capture_stdout([&] { load_binary(m, "[ROOTTASK]", 0); });
  // Stops the test before begin() is dereferenced on an unexpected list. The one region left must
  // be the loaded segment, not the storage.
  ASSERT_EQ(regions_list.count(), 1u);
  EXPECT_EQ(regions_list.begin()->begin(), 0x41000000u);
}

TEST(Elf_print_module_name, First_word_at_most_56_characters)
{
  // The name has 1 + 30 + 1 + 40 = 72 characters, of which the last 56 are printed: 15 of the a's,
  // the slash and all 40 b's. The string must outlive the cases, which point into it.
  std::string long_name = "/" + std::string(30, 'a') + "/" + std::string(40, 'b');
  // The fallback title is for a null command line; an empty one prints nothing. Arguments after
  // the first space are dropped.
  struct Case
  {
    const char *cmdline;
    const char *printed;
  } const cases[] = {
    {nullptr, "[KERNEL]"},
    {"rom/kernel -serial_esc", "rom/kernel"},
    {"", ""},
    {long_name.c_str(), long_name.c_str() + long_name.size() - 56},
  };
  for (Case const &c : cases)
    EXPECT_EQ(capture_stdout([&] { print_module_name(c.cmdline, "[KERNEL]"); }), c.printed);
}

} // namespace
