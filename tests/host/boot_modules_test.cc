// The module store: reading the boot image, node membership, reserving, packing the modules and
// building the module info block.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "boot_image_builder.h"
#include "boot_modules.h"
#include "bootimage.h"
#include "fresh_region_lists.h"
#include "mapped_ram.h"
#include "region.h"
#include "test_platform.h"

namespace {

using Boot_image::Mod_info;

// What a stop prints behind its own message. The tests compare a stop's output as a whole, so this
// text has to match the exit path byte for byte, blank lines and escape sequences included.
const std::string exit_text = "\n\e[1mKey press reboots...\e[m\nRebooting.\n\n";

// Formats an address as the loader's messages print it: hexadecimal, lower case, no 0x and no
// leading zeros. 0x1000 gives "1000" and 0 gives "0". Messages that carry a 0x prefix have it
// added by the caller.
std::string hex(uint64_t v)
{
  // A 64-bit value takes at most 16 hex digits and the NUL, so 32 bytes cannot overflow.
  char b[32];
  snprintf(b, sizeof b, "%lx", (unsigned long)v);
  return b;
}

// The complete output of a stop with the message msg. The newline is added here, so a message that
// ends with one of its own, like the MBI memory one further down, is expected with an empty line
// behind it.
std::string panic_text(std::string const &msg) { return msg + "\n" + exit_text; }

// Builds module bytes that a test can compute again instead of storing. Byte i is seed + 7 * i
// modulo 256, so seed 3 gives 3, 10, 17 and so on. Two different seeds differ at every index,
// which shows up a module that was copied to another module's place.
std::vector<uint8_t> contents(size_t size, uint8_t seed)
{
  std::vector<uint8_t> c(size);
  for (size_t i = 0; i < size; ++i)
    c[i] = uint8_t(seed + i * 7);
  return c;
}

// Describes one module whose command line equals its name; a test that needs them to differ sets
// cmdline afterwards. The kind is stored as the whole flags word, so bits above the kind can be
// passed too. The default content is one byte and not none, because reserve stops on a module of
// size zero.
Test_module mod(uint64_t kind, std::string const &name, std::vector<uint8_t> attrs = {},
                std::vector<uint8_t> data = {0x5a})
{
  Test_module m;
  m.flags = kind;
  m.name = m.cmdline = name;
  m.attrs = std::move(attrs);
  m.contents = std::move(data);
  return m;
}

// An attribute block with "nodes" as its one entry. The value is a std::string and not a C string,
// so that the cases with a NUL inside the value keep the bytes behind it.
std::vector<uint8_t> nodes_block(std::string const &value)
{
  return attr_block({attr_entry("nodes", value)});
}

// Common ground of the tests here: a test platform, the module store that is part of it, and empty
// region lists. A test builds a Test_image, may damage its bytes, calls init on it and then asks
// the store. Damage to the info block or the header has to come before init, which reads them.
class Boot_modules : public testing::Test
{
protected:
  Test_platform_scope scope;
  // Refers to the platform inside scope, so scope has to be declared first: members are
  // initialised in the order of their declaration.
  Boot_modules_image_mode &store = scope.platform;

  // The region lists are global and keep their entries from one test to the next, so each test
  // starts by emptying them.
  void SetUp() override { Fresh_region_lists::reset(); }

  // Under the raw entry the boot image must lie in RAM: one RAM region over the whole image.
  static void ram_over(Test_image const &img)
  {
    // A region's end is its last byte and not the address behind it, hence the - 1.
    ram_list.add(Region(img.base(), img.end() - 1, ".ram", Region::Ram));
  }

  // Copies of the modules' regions in list order, which is ascending by address. The names are
  // compared as pointers, so only regions entered with module_region_name itself count, not ones
  // whose name merely reads the same. Being copies, they stay valid when the list changes.
  std::vector<Region> module_regions()
  {
    std::vector<Region> out;
    for (Region const &r : regions_list)
      if (r.name() == module_region_name)
        out.push_back(r);
    return out;
  }
};

// ---------------------------------------------------------------------------- image start --

TEST_F(Boot_modules, Unprocessed_image_stops_the_boot)
{
  // Each case zeroes one field of the info block, given by its offset and its width in bytes: the
  // mark is a 4-byte field, the others have 8. All of them must lead to the same message.
  struct Case
  {
    const char *what;
    unsigned field, width;
    uint64_t value;
  } const cases[] = {
    {"processed mark 0", Boot_image::info_processed_mark_off, 4, 0},
    {"module header offset 0", Boot_image::info_module_header_offset_off, 8, 0},
    {"appended start 0 after the move", Boot_image::info_appended_start_off, 8, 0},
    {"loader end 0 after the move", Boot_image::info_loader_end_off, 8, 0},
  };
  // Every case gets an image of its own, because init writes the moved addresses back into the
  // info block.
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Test_image img({mod(1, "k")});
    // With link_base equal to the run-time base, a 0 stays 0 after the move.
    Test_image::put(img.info() + Boot_image::info_link_base_off, 8, img.base());
    // Written after link_base, so that the value under test is the last thing changed before init
    // reads the block.
    Test_image::put(img.info() + c.field, c.width, c.value);
    int code = 0;
    std::string out = run_to_exit([&] { img.init(); }, &code);
    EXPECT_EQ(panic_text("bootstrap ELF file post-processing did not run"), out);
    EXPECT_EQ(1, code);
  }
}

// init adds the difference between the run-time base and link_base to the addresses in the info
// block. Linked at 0x40000, the extra address 0x40020 becomes base + 0x20. The module header's
// field is an offset into the image and holds wherever the image lies, so adding the difference to
// it would point outside.
TEST_F(Boot_modules, Link_base_delta_moves_addresses_not_the_header_offset)
{
  uint64_t const link_base = 0x40000;
  Test_image img({mod(1, "k")}, "bootstrap -modaddr 0x01100000", nullptr, link_base);
  Test_image::put(img.info() + Boot_image::info_extra_address_off, 8, link_base + 0x20);
  img.init();

  // Reads the info block in the image itself, since init is expected to store the moved values
  // there and not only to use them.
  auto word = [&](unsigned off) { return Boot_image::read_le(img.info() + off, 8); };
  EXPECT_EQ(img.base(), word(Boot_image::info_link_base_off));
  EXPECT_EQ(img.appended(), word(Boot_image::info_loader_end_off));
  EXPECT_EQ(img.appended(), word(Boot_image::info_appended_start_off));
  EXPECT_EQ(img.base() + 0x20, word(Boot_image::info_extra_address_off));
  EXPECT_EQ(Test_image::header_off, word(Boot_image::info_module_header_offset_off));
  EXPECT_EQ(img.header(), reinterpret_cast<uint64_t>(mod_header));
  EXPECT_STREQ("bootstrap -modaddr 0x01100000", loader_cmdline());
}

// Offsets count modulo 2^64: a header that lies behind its records and its command line reads
// them as well (the addresses are formed without wrapping pointer arithmetic), and reserves
// them with it.
TEST_F(Boot_modules, Header_behind_its_records_and_command_line)
{
  // The test copies the header to a place above its records and its command line, then corrects
  // everything that depends on where the header lies: its two offsets and the info block's pointer
  // to it.
  Test_image img({mod(1, "kernel", {}, contents(100, 3))}, "bootstrap -x");
  uint64_t const new_off = Test_image::appended_off + 0x800;  // padding before the contents
  auto *h = reinterpret_cast<Boot_image::Mod_header *>(img.at(new_off));
  memcpy(h, img.at(Test_image::header_off), sizeof(*h));
  // Both offsets count from the header's own address. The header goes up by this much, so they
  // have to shrink by the same amount to reach the same bytes. Where the target now lies below the
  // header the result wraps: a target 0x10 below it has the offset 2^64 - 0x10.
  uint64_t const moved = new_off - Test_image::header_off;
  h->records_offset -= moved;
  h->cmdline_offset -= moved;
  Test_image::put(img.info() + Boot_image::info_module_header_offset_off, 8, new_off);
  img.init();
  EXPECT_STREQ("bootstrap -x", loader_cmdline());
  EXPECT_STREQ("kernel", store.module(0).name);
  EXPECT_EQ(img.module_start(0), store.module(0).start);

  // The records and strings in front of the header are reserved with it: they are read again
  // after the modules moved (command lines, attribute blocks), so nothing may be packed there.
  ram_over(img);
  store.reserve();
  // The list is sorted by address, and the module contents lie above the records and strings, so
  // the first entry is the module info area.
  Region const &modinfo = *regions_list.begin();
  EXPECT_STREQ(".modinfo", modinfo.name());
  EXPECT_EQ(img.record_addr(0), modinfo.begin());
  EXPECT_EQ(img.base() + new_off + sizeof(*h) - 1, modinfo.end());   // the header comes last
}

// Here the base differs from link_base, so an extra address moved without a look at its value
// would turn from 0 into base - 0x40000. The field has to stay 0.
TEST_F(Boot_modules, Zero_extra_address_is_not_moved)
{
  Test_image img({mod(1, "k")}, "bootstrap", nullptr, 0x40000);
  img.init();
  EXPECT_EQ(0u, Boot_image::read_le(img.info() + Boot_image::info_extra_address_off, 8));
}

// The offset is 4 too large, which keeps the header inside the image but off the 8-byte boundary.
// The alignment therefore has to be what stops the boot, and the message gives the address in
// memory, not the offset.
TEST_F(Boot_modules, Misaligned_module_header_stops_the_boot_with_its_reason)
{
  Test_image img({mod(1, "k")});
  Test_image::put(img.info() + Boot_image::info_module_header_offset_off, 8,
                  Test_image::header_off + 4);
  std::string out = run_to_exit([&] { img.init(); });
  EXPECT_EQ(panic_text("Boot image: module header at " + hex(img.header() + 4) +
                       " is not 8-byte aligned"), out);
}

// Whatever the records say, reading stays inside [appended start, image end).
TEST_F(Boot_modules, Records_pointing_outside_the_image_stop_the_boot)
{
  // Each case damages one field and builds the message that must follow from it. The function is
  // handed the image end through a pointer and may lower it, as the first case does; init then
  // gets that end, and the message must name the same one.
  struct Case
  {
    const char *what;
    // Corrupts the image; returns the image end to check against and the expected message.
    std::string (*corrupt)(Test_image &img, uint64_t *end);
  } const cases[] = {
    {"name without NUL before the image end",
     [](Test_image &img, uint64_t *end) {
       // The module's contents fill its page completely: no NUL up to the end.
       uint64_t const s = img.module_start(0);
       // Offsets in a record count from the record's own address, so a target address is turned
       // into an offset by subtracting record_addr. The same subtraction is used in the cases
       // below.
       img.put_field(0, offsetof(Mod_info, name_offset), 8, s - img.record_addr(0));
       *end = s + 4096;
       return "Boot image: module 0: name at " + hex(s) + " does not end inside the image [" +
              hex(img.appended()) + "-" + hex(*end) + ")";
     }},
    {"command line before the appended area",
     [](Test_image &img, uint64_t *end) {
       // The image base lies below the record, so the difference wraps modulo 2^64. Added to the
       // record's address it gives the base again, an address in front of the appended area.
       img.put_field(1, offsetof(Mod_info, cmdline_offset), 8, img.base() - img.record_addr(1));
       return "Boot image: module 1: command line at " + hex(img.base()) +
              " does not end inside the image [" + hex(img.appended()) + "-" + hex(*end) + ")";
     }},
    {"digest offset far past the end",
     [](Test_image &img, uint64_t *end) {
       img.put_field(1, offsetof(Mod_info, md5_offset), 8, 1ull << 40);
       uint64_t const s = img.record_addr(1) + (1ull << 40);
       return "Boot image: module 1: digest at " + hex(s) + " does not end inside the image [" +
              hex(img.appended()) + "-" + hex(*end) + ")";
     }},
    {"module one byte longer than the image",
     [](Test_image &img, uint64_t *end) {
       uint64_t const s = img.module_start(1);
       // With a size of end - s the module would end exactly at the image end, which is allowed.
       // One more byte puts its end at end + 1, the smallest excess there is.
       img.put_field(1, offsetof(Mod_info, size), 4, *end - s + 1);
       return "Boot image: module 1: contents [" + hex(s) + "-" + hex(*end + 1) +
              ") outside the image [" + hex(img.appended()) + "-" + hex(*end) + ")";
     }},
    {"module start wrapping below the image",
     [](Test_image &img, uint64_t *end) {
       // The offset is the negated record address, so the start comes out as address 0. Module 0
       // holds 4096 bytes, which gives the range [0-1000) in the message.
       img.put_field(0, offsetof(Mod_info, start_offset), 8, uint64_t(0) - img.record_addr(0));
       return "Boot image: module 0: contents [0-1000) outside the image [" + hex(img.appended()) +
              "-" + hex(*end) + ")";
     }},
    {"attribute block outside",
     [](Test_image &img, uint64_t *end) {
       // Two bytes before the end there is no room for the four bytes of "ATTR", so the block must
       // be refused before its magic is compared.
       uint64_t const a = *end - 2;
       img.put_field(0, offsetof(Mod_info, attrs_offset), 8, a - img.record_addr(0));
       return "Boot image: module 0: attribute block at " + hex(a) + " outside the image [" +
              hex(img.appended()) + "-" + hex(*end) + ")";
     }},
    {"attribute entry whose key length runs past the end",
     [](Test_image &img, uint64_t *end) {
       // Module 1's block: "ATTR", an entry with an 8-byte key length of 2^63.
       uint64_t const a = img.record_addr(1) + img.get_field(1, offsetof(Mod_info, attrs_offset), 8);
       // The first entry begins behind the four bytes of "ATTR". In its first byte the two low
       // bits give the width of the key length as a power of two: 0x83 has 3 there, so 2^3 = 8
       // bytes follow. A length of 2^63 added to an address must not slip past the end check by
       // wrapping.
       uint8_t *p = reinterpret_cast<uint8_t *>(a) + 4;
       p[0] = 0x83;
       Test_image::put(p + 1, 8, 1ull << 63);
       return "Boot image: module 1: attribute block at " + hex(a) + " runs past the image end " +
              hex(*end);
     }},
    {"more records than the image holds",
     [](Test_image &img, uint64_t *end) {
       // The record count is checked as a whole before the records are read: the image cannot hold
       // this many, and a loop over them would run far behind it.
       reinterpret_cast<Boot_image::Mod_header *>(img.header())->num_mods = 0xffffffffu;
       return "Boot image: 4294967295 module records at " + hex(img.record_addr(0)) +
              " do not fit in the image [" + hex(img.appended()) + "-" + hex(*end) + ")";
     }},
    {"module header inside the loader",
     [](Test_image &img, uint64_t *end) {
       // The offset lies inside the file, but in front of the appended area. The lower bound of
       // the accepted range is the appended start and not the image base.
       Test_image::put(img.info() + Boot_image::info_module_header_offset_off, 8, 0x800);
       return "Boot image: module header at " + hex(img.base() + 0x800) +
              " outside the image [" + hex(img.appended()) + "-" + hex(*end) + ")";
     }},
    {"loader command line past the end",
     [](Test_image &img, uint64_t *end) {
       auto *h = reinterpret_cast<Boot_image::Mod_header *>(img.header());
       // The command line starts exactly at the image end, the first address that no longer
       // belongs to the image, so not even its first byte may be read.
       h->cmdline_offset = *end - img.header();
       return "Boot image: loader command line at " + hex(*end) +
              " does not end inside the image [" + hex(img.appended()) + "-" + hex(*end) + ")";
     }},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    // Module 0 fills one page without a NUL, which the first case needs. Module 1 carries an
    // attribute block, which the key length case damages.
    Test_image img({mod(1, "k", {}, std::vector<uint8_t>(4096, 'A')),
                    mod(2, "p", attr_block({attr_entry("nodes", "")}))});
    uint64_t end = img.end();
    std::string expected = c.corrupt(img, &end);
    int code = 0;
    std::string out = run_to_exit([&] { img.init(end); }, &code);
    EXPECT_EQ(panic_text(expected), out);
  }
}

TEST_F(Boot_modules, Module_reads_record_fields)
{
  // The second module has 5000 bytes, more than a page and no multiple of one, so that its end
  // must come from the recorded size and not from a rounded one.
  Test_image img({mod(1, "kernel", {}, contents(100, 3)),
                  mod(0, "data", attr_block({attr_entry("reloc", "y")}), contents(5000, 9))});
  img.init();
  ASSERT_EQ(2u, store.num_modules());
  Module const m0 = store.module(0);
  Module const m1 = store.module(1);
  EXPECT_EQ(img.module_start(0), m0.start);
  EXPECT_EQ(m0.start + 100, m0.end);
  EXPECT_STREQ("kernel", m0.name);
  EXPECT_EQ(nullptr, m0.attrs);  // attrs_offset 0 points at the record's own magic
  EXPECT_EQ(m1.start + 5000, m1.end);
  EXPECT_EQ(0u, m1.start % 4096);
  ASSERT_NE(nullptr, m1.attrs);
  EXPECT_EQ(0x80, m1.attrs[0]);  // the entry behind "ATTR"
  EXPECT_EQ(0, memcmp(contents(5000, 9).data(), reinterpret_cast<void *>(m1.start), 5000));
}

// ------------------------------------------------------------------------------ attributes --

TEST_F(Boot_modules, Attribute_entries_are_skipped_by_their_widths)
{
  // 300 characters do not fit a 1-byte length, so this key needs the 2-byte width. The reader has
  // to step over it by the right number of bytes to find the entries behind it.
  std::string const long_key(300, 'k');
  auto const block = attr_block({
    attr_entry(long_key, "v1", 0x81),          // 2-byte key length
    attr_entry("nodesX", "9", 0x80),           // longer key, not "nodes"
    attr_entry("reloc", "", 0x8f),             // 8-byte lengths, empty value
    attr_entry("nodes", "2", 0x84),            // 2-byte value length
    attr_entry("nodes", "7", 0x80),            // a later duplicate is never seen
  });
  Test_image img({mod(2, "p", block)});
  img.init();
  Module const m = store.module(0);

  const uint8_t *value = nullptr;
  // Starts at a length that no entry here has, so the 2 compared below must have been written by
  // find_attr.
  uint64_t len = 99;
  ASSERT_TRUE(find_attr(m.attrs, long_key.data(), unsigned(long_key.size()), &value, &len));
  EXPECT_EQ(std::string("v1"), std::string(reinterpret_cast<const char *>(value), len));
  ASSERT_TRUE(find_attr(m.attrs, "reloc", 5, &value, &len));
  EXPECT_EQ(0u, len);
  ASSERT_TRUE(find_attr(m.attrs, "nodes", 5, &value, &len));
  EXPECT_EQ(std::string("2"), std::string(reinterpret_cast<const char *>(value), len));
  // "node" is the beginning of a key that is present. It must not match, so key lengths have to be
  // equal as well as the characters.
  EXPECT_FALSE(find_attr(m.attrs, "node", 4, &value, &len));
  EXPECT_FALSE(find_attr(nullptr, "nodes", 5, &value, &len));

  // The node look-up has to read the same first "nodes" entry. Node 7 stands only in the later
  // duplicate and node 9 only under the key "nodesX", so neither may find the module.
  EXPECT_EQ(0, store.find_module(2, 2));
  EXPECT_EQ(-1, store.find_module(2, 7));
  EXPECT_EQ(-1, store.find_module(2, 9));
}

TEST_F(Boot_modules, Nodes_values)
{
  // The rules behind the table: items are separated by ':' and are a number A or a range A-B with
  // both ends included. They are read from left to right up to the first one that holds the node.
  // So "1:x" is silent for node 1 but prints the bad item for node 2, and a bad item ends the
  // search with "not a member". A range such as 2-1 holds no node.
  struct Case
  {
    std::string value;
    unsigned node;
    bool member;
    const char *printed;
  } const cases[] = {
    {"", 5, true, ""},
    {"0", 0, true, ""},
    {"0", 1, false, ""},
    {"1-3", 1, true, ""},
    {"1-3", 3, true, ""},
    {"1-3", 0, false, ""},
    {"1-3", 4, false, ""},
    {"0:4-6", 0, true, ""},
    {"0:4-6", 5, true, ""},
    {"0:4-6", 1, false, ""},
    {"2-1", 1, false, ""},
    {"2-1", 2, false, ""},
    {"1:x", 1, true, ""},
    {"1:x", 2, false, "Invalid 'nodes' range: x\n"},
    {"1x-3", 1, false, "Invalid 'nodes' range: 1x-3\n"},
    {"1x-3", 2, false, "Invalid 'nodes' range: 1x-3\n"},
    {"x:1", 1, false, "Invalid 'nodes' range: x\n"},   // later items are not looked at
    {"1-2-3", 2, false, "Invalid 'nodes' range: 1-2-3\n"},
    {"-2", 0, true, ""},                                  // -B is 0-B
    {"3-", 3, false, ""},                                 // A- is A-0
    {"4::7", 0, true, ""},                                // an empty item is node 0
    {"4:", 0, true, ""},                                  // so is the one behind a last ':'
    {"4:", 5, false, ""},
    {"4294967295", 4294967295u, true, ""},
    {std::string("1:\0" "9", 4), 9, false, ""},           // NUL behind ':' ends the list
    {std::string("1\0", 2), 1, false, "Invalid 'nodes' range: 1\n"},  // any other NUL: malformed
  };
  for (Case const &c : cases) {
    SCOPED_TRACE("value '" + c.value + "' node " + std::to_string(c.node));
    Test_image img({mod(3, "r", nodes_block(c.value))});
    img.init();
    // The image has one module, so the result is index 0 for a member and -1 otherwise. What was
    // printed is compared too, since a refused value must be reported and a good one must not be.
    int found = 0;
    std::string out = capture_stdout([&] { found = store.find_module(3, c.node); });
    EXPECT_EQ(c.member ? 0 : -1, found);
    EXPECT_EQ(c.printed, out);
  }
}

TEST_F(Boot_modules, Find_module_by_kind_and_node)
{
  Test_image img({
    mod(3, "roottask"),
    mod(2, "pager-1-3", nodes_block("1-3")),
    mod(1, "kernel-a"),
    mod(1, "kernel-b"),
    mod(2, "pager-0", nodes_block("0")),
    mod(0x14, "kind4"),                                         // kind 4, a higher bit set
    mod(2, "pager-bad", nodes_block("5x")),
    mod(2, "pager-any", attr_block({attr_entry("other", "1")})),  // no "nodes": every node
  });
  img.init();

  // Of two modules that fit, the one with the lower index wins: kernel-a at index 2 hides kernel-b
  // at index 3.
  EXPECT_EQ(2, store.find_module(1, 0));
  EXPECT_EQ(2, store.find_module(1, 6));
  EXPECT_EQ(1, store.find_module(2, 2));
  EXPECT_EQ(4, store.find_module(2, 0));
  EXPECT_EQ(0, store.find_module(3, 7));
  // The record's flags are 0x14. Only the low bits name the kind, so the module at index 5 is
  // found as kind 4 although a higher bit is set.
  EXPECT_EQ(5, store.find_module(4, 0));
  EXPECT_EQ(-1, store.find_module(0, 0));
  EXPECT_EQ(-1, store.find_module(6, 0));
  // For node 5 the search passes index 1 (1-3) and index 4 (0), reports index 6 for its malformed
  // value and goes on to index 7, which has no "nodes" entry. A bad value rules out its own module
  // but does not end the search.
  std::string out = capture_stdout([&] { EXPECT_EQ(7, store.find_module(2, 5)); });
  EXPECT_EQ("Invalid 'nodes' range: 5x\n", out);
}

TEST_F(Boot_modules, Block_without_attr_magic_means_every_node)
{
  Test_image img({mod(2, "p", nodes_block("3"))});
  // The block says "nodes" = "3", so with its magic intact node 0 would find nothing. Finding the
  // module for node 0 shows that the block is ignored as a whole once the magic is broken.
  uint64_t const a = img.record_addr(0) + img.get_field(0, offsetof(Mod_info, attrs_offset), 8);
  reinterpret_cast<uint8_t *>(a)[0] = 'X';  // "XTTR"
  img.init();
  EXPECT_EQ(nullptr, store.module(0).attrs);
  EXPECT_EQ(0, store.find_module(2, 0));
}

// ----------------------------------------------------------------------------------- reserve --

TEST_F(Boot_modules, Reserve_enters_module_info_area_and_modules)
{
  Test_image img({mod(1, "k", {}, contents(10, 1)), mod(0, "f", {}, contents(8192, 2))});
  img.init();
  ram_over(img);
  store.reserve();

  ASSERT_EQ(3u, regions_list.count());
  Region const *r = regions_list.begin();
  // The string area ends with the last record's digest: 32 digits and the NUL.
  uint64_t const digest = img.record_addr(1) + img.get_field(1, offsetof(Mod_info, md5_offset), 8);
  uint64_t const string_end = digest + 33;
  EXPECT_STREQ(".modinfo", r[0].name());
  EXPECT_EQ(Region::Boot, r[0].type());
  EXPECT_EQ(img.header(), r[0].begin());
  EXPECT_EQ(string_end - 4, r[0].end());
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Module const m = store.module(i);
    EXPECT_EQ(module_region_name, r[1 + i].name());
    EXPECT_EQ(Region::Boot, r[1 + i].type());
    // At this stage the sub-type carries the module's index in the image. After move_modules the
    // regions are entered anew with type Root and other sub-types.
    EXPECT_EQ(i, r[1 + i].sub_type());
    EXPECT_EQ(m.start, r[1 + i].begin());
    EXPECT_EQ(m.end - 1, r[1 + i].end());
  }
}

// A region is stored with its last byte, and a module without contents has none: its end - 1 would
// lie in front of its start. reserve therefore stops and names the module by index and name.
TEST_F(Boot_modules, Empty_module_stops_reserve)
{
  Test_image img({mod(1, "k"), mod(0, "empty", {}, {})});
  img.init();
  ram_over(img);
  int code = 0;
  std::string out = run_to_exit([&] { store.reserve(); }, &code);
  EXPECT_EQ(panic_text("Module 1 'empty' empty, modules must not have zero size."), out);
}

// ------------------------------------------------------------------------------- -verify --

TEST_F(Boot_modules, Verify_names_the_first_module_whose_bytes_differ_from_its_digest)
{
  // Two kinds of damage are told apart. When the contents and a well-formed digest disagree, the
  // message gives the computed digest. When the recorded digest is not exactly 32 digits from 0-9
  // and a-f, the message says so instead.
  struct Case
  {
    const char *what;
    std::string (*damage)(Test_image &img);   // the expected panic; "" when the check passes
  } const cases[] = {
    {"all intact", [](Test_image &) { return std::string(); }},
    {"one byte of module 2 changed",
     [](Test_image &img) {
       // Index 4999 is the last byte of the 5000, so the damage is only noticed when the digest
       // covers the module to its very end.
       reinterpret_cast<uint8_t *>(img.module_start(2))[4999] ^= 1;
       // Computed after the change, because the message shows the digest of the bytes as they are
       // now.
       std::string const d = bootimage::md5_hex(reinterpret_cast<const uint8_t *>(img.module_start(2)), 5000);
       return "Module 2 'odd' is damaged: its contents have the MD5 digest " + d +
              ", its record says ";
     }},
    {"module 1 cut short: its last page zeros",
     [](Test_image &img) {
       // The module is exactly one page long, so all of it becomes zero. The digest in the
       // expected text is that of 4096 zero bytes.
       memset(reinterpret_cast<uint8_t *>(img.module_start(1)), 0, 4096);
       return std::string("Module 1 'page' is damaged: its contents have the MD5 digest "
                          "620f0b67a91f7f74151bc5be745b7110, its record says ");
     }},
    {"recorded digest off in its last digit only",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(2) + img.get_field(2, offsetof(Mod_info, md5_offset), 8));
       // A copy, taken before the next line changes the digest in place. The contents are
       // untouched, so the computed digest is still the old one.
       std::string const real = d;
       // Swaps the last digit for another valid one, whatever it was. The digest stays well
       // formed, so the mismatch has to be reported and not the format.
       d[31] = d[31] == '0' ? '1' : '0';
       return "Module 2 'odd' is damaged: its contents have the MD5 digest " + real +
              ", its record says " + d;
     }},
    {"digest in capitals",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(0) + img.get_field(0, offsetof(Mod_info, md5_offset), 8));
       for (; *d; ++d)
         *d = char(toupper(*d));
       return std::string("Module 0 'k': its record holds no MD5 digest of 32 lower-case "
                          "hexadecimal digits");
     }},
    // The characters next to both digit ranges in ASCII.
    {"digest with a 'g'",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(2) + img.get_field(2, offsetof(Mod_info, md5_offset), 8));
       d[5] = 'g';
       return std::string("Module 2 'odd': its record holds no MD5 digest of 32 lower-case "
                          "hexadecimal digits");
     }},
    {"digest with a '/'",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(1) + img.get_field(1, offsetof(Mod_info, md5_offset), 8));
       d[0] = '/';
       return std::string("Module 1 'page': its record holds no MD5 digest of 32 lower-case "
                          "hexadecimal digits");
     }},
    {"digest with a ':'",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(1) + img.get_field(1, offsetof(Mod_info, md5_offset), 8));
       d[9] = ':';
       return std::string("Module 1 'page': its record holds no MD5 digest of 32 lower-case "
                          "hexadecimal digits");
     }},
    {"digest with a '`'",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(0) + img.get_field(0, offsetof(Mod_info, md5_offset), 8));
       d[30] = '`';
       return std::string("Module 0 'k': its record holds no MD5 digest of 32 lower-case "
                          "hexadecimal digits");
     }},
    {"digest one digit short",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(1) + img.get_field(1, offsetof(Mod_info, md5_offset), 8));
       // The NUL at index 31 leaves 31 digits, one fewer than required.
       d[31] = 0;
       return std::string("Module 1 'page': its record holds no MD5 digest of 32 lower-case "
                          "hexadecimal digits");
     }},
    {"digest one digit long (its NUL overwritten; the strings behind it end it)",
     [](Test_image &img) {
       char *d = reinterpret_cast<char *>(img.record_addr(0) + img.get_field(0, offsetof(Mod_info, md5_offset), 8));
       d[32] = '0';
       return std::string("Module 0 'k': its record holds no MD5 digest of 32 lower-case "
                          "hexadecimal digits");
     }},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Test_image img({mod(1, "k", {}, contents(100, 1)), mod(0, "page", {}, contents(4096, 2)),
                    mod(0, "odd", {}, contents(5000, 3))});
    img.init();
    // Has to come before the damage: the records must hold the digests of the intact contents, or
    // changing a byte would prove nothing.
    img.put_real_digests();
    std::string const expected = c.damage(img);
    if (expected.empty()) {
      EXPECT_EQ("  Verifying 3 modules\n", capture_stdout([&] { store.verify_digests(); }));
      continue;
    }
    std::string const out = run_to_exit([&] { store.verify_digests(); });
    // Only the beginning of the output is compared, because the recorded digest and the exit text
    // may follow. find must give 0, which also rules out a complaint about an earlier module in
    // front of the expected one.
    EXPECT_EQ(0u, out.find("  Verifying 3 modules\n" + expected)) << out;
  }
}

// --------------------------------------------------------------------------------- packing --

constexpr uint64_t ram_base = 0x3f0040000000ull;
// 1 MiB, or 256 pages. ram_base + ram_size is the first address behind RAM and serves as the bad
// target in the tests below.
constexpr uint64_t ram_size = 0x100000;

// Adds real memory at a fixed address, entered in the RAM list, so that packing copies actual
// bytes and the addresses in the printed lines are known beforehand. Tests place their image
// inside this memory.
class Module_packing : public Boot_modules
{
protected:
  Mapped_ram ram{ram_base, ram_size};
  void SetUp() override
  {
    // The base class empties the lists, so it has to run before the RAM region is added.
    Boot_modules::SetUp();
    ram_list.add(Region::start_size(ram_base, ram_size, ".ram", Region::Ram));
  }
  // Empty lists with the RAM again, for the next case of a table.
  void fresh_lists() { SetUp(); }
};

TEST_F(Module_packing, Packed_modules_are_not_copied)
{
  // The image's modules begin at ram_base + 0x2000, one page each, the first free page above
  // mod_addr once the module regions are gone.
  Test_image img({mod(1, "k", {}, contents(4096, 1)), mod(0, "f", {}, contents(100, 2))}, "b",
                 ram.ptr());
  img.init();
  store.reserve();
  // Kept from before the move, since move_modules would write new places into the records.
  uint64_t const s0 = store.module(0).start, s1 = store.module(1).start;
  ASSERT_EQ(ram_base + 0x2000, s0);

  // The output is compared whole, so the absence of "moving module" lines shows that nothing was
  // copied.
  std::string out = capture_stdout([&] { store.move_modules(ram_base + 0x1000); });
  // The first free page at or above the module address is where they already lie.
  EXPECT_EQ("  Moving up to 2 modules to " + hex(ram_base + 0x2000) + " (the first free RAM behind " +
                hex(ram_base + 0x1000) + ")\n",
            out);
  EXPECT_EQ(s0, store.module(0).start);
  EXPECT_EQ(s1, store.module(1).start);
  auto regions = module_regions();
  ASSERT_EQ(2u, regions.size());
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(Region::Root, regions[i].type());
    EXPECT_EQ(0, regions[i].sub_type());
  }
  EXPECT_EQ(s0, regions[0].begin());
  // The region ends with the module's last byte, 99 behind its start for 100 bytes, and not with
  // its page.
  EXPECT_EQ(s1 + 99, regions[1].end());
}

TEST_F(Module_packing, Modules_moving_up_do_not_overwrite_each_other)
{
  // Modules at +0x2000 (one page), +0x3000 (1.5 pages) and +0x5000 (a few bytes); packing them
  // from +0x3000 moves each onto the place of the next one.
  auto const c0 = contents(4096, 1), c1 = contents(0x1800, 2), c2 = contents(0x10, 3);
  Test_image img({mod(0, "a", {}, c0), mod(0, "b", {}, c1), mod(0, "c", {}, c2)}, "b", ram.ptr());
  img.init();
  store.reserve();
  // The overlaps this test is about exist only when the image builder puts the first module here,
  // so a change in its layout stops the test instead of emptying it.
  ASSERT_EQ(ram_base + 0x2000, store.module(0).start);
  // Garbage behind the sources: the tails of the targets must be zeroed.
  memset(ram.ptr(store.module(1).end), 0xee, 0x800);
  memset(ram.ptr(store.module(2).end), 0xee, 0x1000 - 0x10);
  memset(ram.ptr(ram_base + 0x6010), 0xee, 0x1000 - 0x10);  // behind c's target

  std::string out = capture_stdout([&] { store.move_modules(ram_base + 0x3000); });
  // Builds the loader's line for one move. The addresses are hexadecimal with the last byte as the
  // end, the size in brackets is decimal: 0x1800 bytes show as [6144].
  auto line = [](int i, uint64_t src, uint64_t size, uint64_t dst) {
    char b[200];
    snprintf(b, sizeof b, "  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", i,
             (unsigned long)src, (unsigned long)(src + size - 1), (unsigned long)dst,
             (unsigned long)(dst + size - 1), (long)size);
    return std::string(b);
  };
  // The order of the lines is the order of the copies, last module first. b goes to +0x4000 and
  // ends at +0x57ff, over c's old place at +0x5000, so c must have left before. In the same way a
  // lands on b's old place at +0x3000.
  EXPECT_EQ("  Moving up to 3 modules to " + hex(ram_base + 0x3000) + " (the first free RAM behind " +
                hex(ram_base + 0x3000) + ")\n" +
                line(2, ram_base + 0x5000, 0x10, ram_base + 0x6000) +
                line(1, ram_base + 0x3000, 0x1800, ram_base + 0x4000) +
                line(0, ram_base + 0x2000, 0x1000, ram_base + 0x3000),
            out);

  std::vector<uint8_t> const *expect[] = {&c0, &c1, &c2};
  // b has 0x1800 bytes and takes two pages, so c follows at +0x4000 + 0x2000 = +0x6000.
  uint64_t const targets[] = {ram_base + 0x3000, ram_base + 0x4000, ram_base + 0x6000};
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Module const m = store.module(i);
    EXPECT_EQ(targets[i], m.start);
    EXPECT_EQ(0, memcmp(expect[i]->data(), ram.ptr(m.start), expect[i]->size()));
    // The bytes from the module's end to the end of its page: 0x800 for b, 0xff0 for c and none
    // for a, which fills its page.
    uint64_t const tail = Test_image::round_page(m.end) - m.end;
    EXPECT_EQ(std::vector<uint8_t>(tail, 0), std::vector<uint8_t>(ram.ptr(m.end), ram.ptr(m.end) + tail));
  }
}

TEST_F(Module_packing, Modules_moving_down_or_off_page_boundaries_survive_packing)
{
  // Three modules a, b, c (contents 1, 2, 3), placed at offsets from ram_base (0: where the
  // image puts them, a at +0x2000) and packed from +0x2000.
  struct Case
  {
    const char *what;
    size_t size[3];
    uint64_t place[3];
    uint64_t target[3];
  } const cases[] = {
      // a stays; b at +0x4000 moves down to +0x3000 and c at +0x7000 to +0x5000, onto b's
      // second page: the lowest goes first.
      {"moving down, lowest first", {4096, 0x2000, 0x100}, {0, 0x4000, 0x7000},
       {0x2000, 0x3000, 0x5000}},
      // The format does not make module contents start on a page: a (+0x2800) moves down to
      // +0x2000, but b (+0x2900 -> +0x3000) and c (+0x3008 -> +0x4000) move up behind it.
      // a's tail zeroing covers b's place and b's copy covers c's, so b and c have to move
      // before a.
      {"off page boundaries", {0x10, 0x10, 0x10}, {0x2800, 0x2900, 0x3008},
       {0x2000, 0x3000, 0x4000}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole test, so every case has to drop the regions the previous one
    // left behind.
    fresh_lists();
    memset(ram.ptr(), 0, ram_size);
    std::vector<uint8_t> const contents_of[] = {contents(c.size[0], 1), contents(c.size[1], 2),
                                                contents(c.size[2], 3)};
    Test_image img({mod(0, "a", {}, contents_of[0]), mod(0, "b", {}, contents_of[1]),
                    mod(0, "c", {}, contents_of[2])},
                   "b", ram.ptr());
    for (size_t i = 3; i-- > 0;)
      if (c.place[i]) {
        memmove(ram.ptr(ram_base + c.place[i]), contents_of[i].data(), contents_of[i].size());
        // The record has to follow the moved contents. Its start is an offset from the record
        // itself, so the record's address is subtracted.
        img.put_field(i, offsetof(Mod_info, start_offset), 8,
                      ram_base + c.place[i] - img.record_addr(i));
      }
    // The end is given explicitly because contents placed as high as +0x7000 may lie behind the
    // end of the image as built, and init stops on a module outside the image.
    img.init(ram_base + 0x8000);
    store.reserve();

    capture_stdout([&] { store.move_modules(ram_base + 0x2000); });
    for (unsigned i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(ram_base + c.target[i], store.module(i).start);
      EXPECT_EQ(0, memcmp(contents_of[i].data(), ram.ptr(ram_base + c.target[i]),
                          contents_of[i].size()));
    }
  }
}

TEST_F(Module_packing, No_room_above_mod_addr_ends_with_status_5)
{
  Test_image img({mod(1, "k", {}, contents(10, 1))}, "b", ram.ptr());
  img.init();
  store.reserve();
  // One page behind the end of RAM, so no free place can exist at or above it.
  uint64_t const mod_addr = ram_base + ram_size + 0x1000;
  int code = 0;
  std::string out = run_to_exit([&] { store.move_modules(mod_addr); }, &code);
  EXPECT_EQ(5, code);
  // The stop dumps both lists, RAM first. They keep the state they had at the stop, so dumping
  // them again here gives the text to expect.
  std::string dumps = capture_stdout([] {
    ram_list.dump();
    regions_list.dump();
  });
  // Makes sure the capture holds the dump; two empty strings would agree as well.
  EXPECT_NE(std::string::npos, dumps.find("Regions of list 'RAM'"));
  // The module has 10 bytes but needs a whole page, and the size is printed in hexadecimal: "1000"
  // is 4096.
  EXPECT_EQ(std::string("fatal: could not find free RAM region for modules\n       need 1000 bytes above ") +
                hex(mod_addr) + "\n" + dumps + exit_text,
            out);
}

TEST_F(Module_packing, Move_targets_outside_ram_or_taken_stop_the_boot)
{
  Test_image img({mod(1, "k", {}, contents(10, 1))}, "b", ram.ptr());
  img.init();
  // reserve is not called in this test, so this is the only region in the list and begin()[0]
  // below is the one the target collides with.
  regions_list.add(Region::start_size(ram_base + 0x8000, 0x1000, ".taken", Region::Arch));
  uint64_t const src = store.module(0).start;
  char moving[200];

  // The first byte behind RAM. The line about the move is printed before the target is checked, so
  // it stands in front of the panic.
  uint64_t const outside = ram_base + ram_size;
  snprintf(moving, sizeof moving, "  moving module 00 { %lx-%lx } -> { %lx-%lx } [10]\n",
           (unsigned long)src, (unsigned long)(src + 9), (unsigned long)outside,
           (unsigned long)(outside + 9));
  EXPECT_EQ(moving + panic_text("Panic: Would move outside of RAM"),
            run_to_exit([&] { store.move_module(0, outside); }));

  // The middle of the taken page, +0x8000 to +0x8fff. An overlap has to be noticed even when the
  // target does not begin where the region does.
  uint64_t const taken = ram_base + 0x8800;
  snprintf(moving, sizeof moving, "  moving module 00 { %lx-%lx } -> { %lx-%lx } [10]\n",
           (unsigned long)src, (unsigned long)(src + 9), (unsigned long)taken,
           (unsigned long)(taken + 9));
  std::string const region_print = capture_stdout([] { regions_list.begin()[0].print(); });
  std::string const dump = capture_stdout([] { regions_list.dump(); });
  EXPECT_EQ(std::string(moving) + "ERROR: module target [0x" + hex(taken) + "-0x" +
                hex(taken + 9) + ") overlaps\n" + region_print + dump +
                panic_text("cannot move module"),
            run_to_exit([&] { store.move_module(0, taken); }));
  // The record still names the old place, so the refusal came before the record was changed.
  EXPECT_EQ(src, store.module(0).start);
}

TEST_F(Module_packing, Sorter_holds_256_modules)
{
  // One module more than the sorter holds, which is the smallest number that must be refused.
  std::vector<Test_module> mods(257, mod(0, "m", {}, {1}));
  // Each module takes a page, and 257 pages are 0x101000 bytes, more than the fixture's 0x100000.
  // With too little RAM the boot would end for lack of room before it reached the sorter.
  Mapped_ram big(0x3f0060000000ull, 0x200000);
  ram_list.add(Region::start_size(0x3f0060000000ull, 0x200000, ".ram", Region::Ram));
  Test_image img(mods, "b", big.ptr());
  img.init();
  std::string out = run_to_exit([&] { store.move_modules(0x3f0060000000ull); });
  EXPECT_EQ("  Moving up to 257 modules to 3f0060000000 (the first free RAM behind 3f0060000000)\n" +
                panic_text("too much modules for module sorter"),
            out);
}

// ----------------------------------------------------------------------- module info block --

struct Fdt_module : Internal_module
{
  uint64_t start, end;
  Fdt_module(uint64_t s, uint64_t e) : Internal_module(".fdt"), start(s), end(e) {}
  // Stands for a module that does not come from the image. It fills in its range only; the block
  // is expected to show its name, ".fdt", as the command line.
  void fill_entry(Module_entry *e) override
  {
    e->mod_start = start;
    e->mod_end = end;
    e->flags = 0xdead;  // construct_mbi decides the flags
  }
};

TEST_F(Module_packing, Module_info_block_lists_boot_binaries_first)
{
  auto modw = [](uint64_t kind, std::string name, std::string cmdline, size_t size) {
    // The seed is the kind + 1, so the check further down can compute each module's bytes again
    // from the flags in its entry. This works because no two modules in this image share a kind.
    Test_module m = mod(kind, name, {}, contents(size, uint8_t(kind + 1)));
    m.cmdline = cmdline;
    return m;
  };
  // The image lies high in RAM; the modules move down to mod_addr.
  Test_image img({modw(0, "lib", "abcdefg", 0x1200),          // 7 characters: 8 bytes
                  modw(3, "roottask", "roottask", 0x100),     // 8 characters: 16 bytes
                  modw(5, "odd", "odd kind", 0x10),
                  modw(1, "kernel", "kernel -x", 0x2000),
                  modw(2, "pager", "pager", 0x10)},
                 "b", ram.ptr(ram_base + 0x80000));
  img.init();
  store.reserve();

  Fdt_module fdt(0x1234000, 0x1234100);
  Internal_module_list internal;
  internal.push_front(&fdt);
  uint64_t const mod_addr = ram_base + 0x10000;
  wzutil_wzmod_info *mbi = nullptr;
  capture_stdout([&] { mbi = store.construct_mbi(mod_addr, internal); });
  ASSERT_NE(nullptr, mbi);

  uint64_t const addr = reinterpret_cast<uint64_t>(mbi);
  EXPECT_EQ(ram_base, addr);  // lowest free page
  // The entries start directly behind the block's 48-byte header.
  EXPECT_EQ(addr + 48, mbi->mods_addr);
  ASSERT_EQ(6u, mbi->mods_count);
  EXPECT_EQ(0u, mbi->flags);
  EXPECT_EQ(0u, mbi->vbe_ctrl_info);

  auto *e = reinterpret_cast<Module_entry *>(mbi->mods_addr);
  struct Want
  {
    // The expected order is kernel, roottask and pager (kinds 1, 3, 2), then the other image
    // modules as they stand in the image, then the internal one. record is the index in the image,
    // which the reordering does not change.
    uint64_t flags;
    int record;  // -1: the internal module
    const char *cmdline;
    uint64_t slot;  // bytes the copied command line takes
  } const want[] = {
    {1, 3, "kernel -x", 16}, {3, 1, "roottask", 16}, {2, 4, "pager", 8},
    {0, 0, "abcdefg", 8}, {5, 2, "odd kind", 16}, {0, -1, ".fdt", 8},
  };
  // Command lines follow the last entry without gaps. Each takes its length plus the NUL, rounded
  // up to 8 bytes: "kernel -x" needs 10 and gets 16, "abcdefg" needs 8 and gets 8. With 32 bytes
  // an entry the first one lies 48 + 6 * 32 = 240 bytes into the block.
  uint64_t cursor = mbi->mods_addr + 6 * sizeof(Module_entry);
  for (unsigned i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].flags, e[i].flags);
    EXPECT_EQ(cursor, e[i].cmdline);
    EXPECT_STREQ(want[i].cmdline, reinterpret_cast<const char *>(e[i].cmdline));
    cursor += want[i].slot;
    if (want[i].record >= 0) {
      // Read only after construct_mbi, because packing has changed the start in the records; the
      // entries must name the new places.
      Module const m = store.module(want[i].record);
      EXPECT_EQ(m.start, e[i].mod_start);
      EXPECT_EQ(m.end, e[i].mod_end);
      EXPECT_GE(m.start, mod_addr);
      EXPECT_EQ(0u, m.start % 4096);
      EXPECT_EQ(0, memcmp(contents(m.end - m.start, uint8_t(want[i].flags + 1)).data(),
                          ram.ptr(m.start), m.end - m.start));
    } else {
      EXPECT_EQ(0x1234000u, e[i].mod_start);
      EXPECT_EQ(0x1234100u, e[i].mod_end);
    }
  }
  EXPECT_LE(cursor, addr + 4096);

  // The block and the packed modules: Root regions with sub-type 7, the modules merged.
  Region *block = regions_list.find(Region::probe(addr, addr));
  ASSERT_NE(nullptr, block);
  EXPECT_STREQ(".mbi_rt", block->name());
  EXPECT_EQ(Region::Root, block->type());
  EXPECT_EQ(7, block->sub_type());
  EXPECT_EQ(addr + 4095, block->end());
  auto regions = module_regions();
  ASSERT_EQ(1u, regions.size());
  EXPECT_EQ(Region::Root, regions[0].type());
  EXPECT_EQ(7, regions[0].sub_type());
  EXPECT_EQ(mod_addr, regions[0].begin());
  // Pages of lib, roottask, odd and kernel, then the last module's 0x10 bytes.
  EXPECT_EQ(mod_addr + 0x2000 + 0x1000 + 0x1000 + 0x2000 + 0x10 - 1, regions[0].end());
}

TEST_F(Module_packing, Module_info_block_size_is_rounded_to_pages)
{
  // 48 header bytes, one 32-byte entry, and the command line's slot.
  struct Case
  {
    size_t cmdline_len;
    // The two lengths sit on either side of a page end. 4015 characters and the NUL make 4016, a
    // multiple of 8, and fill the page exactly. One character more needs 4017, takes 4024 and
    // brings the total to 4104, so a second page is due.
    uint64_t block_size;
  } const cases[] = {
    {4015, 4096},  // 48 + 32 + 4016 = 4096 exactly
    {4016, 8192},  // 48 + 32 + 4024
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.cmdline_len);
    // Removes the block and the module regions of the previous case but keeps the RAM, so that the
    // block comes to lie at ram_base again, where it is looked up below.
    Fresh_region_lists::reset_regions();
    Test_module m = mod(1, "k");
    m.cmdline = std::string(c.cmdline_len, 'c');
    Test_image img({m}, "b", ram.ptr(ram_base + 0x80000));
    img.init();
    store.reserve();
    wzutil_wzmod_info *mbi = nullptr;
    capture_stdout([&] { mbi = store.construct_mbi(ram_base + 0x10000, Internal_module_list()); });
    Region *block = regions_list.find(Region::probe(ram_base, ram_base));
    ASSERT_NE(nullptr, block);
    EXPECT_STREQ(".mbi_rt", block->name());
    EXPECT_EQ(c.block_size, block->size());
    // The longest case runs across a page boundary; the full length shows that the line was copied
    // whole and still ends with its NUL.
    EXPECT_EQ(c.cmdline_len, strlen(reinterpret_cast<const char *>(
                                 reinterpret_cast<Module_entry *>(mbi->mods_addr)->cmdline)));
  }
}

TEST_F(Module_packing, Module_info_block_needs_free_ram)
{
  Test_image img({mod(1, "k")}, "b", ram.ptr(ram_base + 0x80000));
  img.init();
  // Covers all of RAM, so there is RAM but no free page in it for the block.
  regions_list.add(Region::start_size(ram_base, ram_size, ".all", Region::Arch));
  EXPECT_EQ(panic_text("fatal: could not allocate MBI memory: 4096 bytes\n"),
            run_to_exit([&] { store.construct_mbi(ram_base, Internal_module_list()); }));
}

// Neither the image nor the list of internal modules has an entry, so the count is 0 and the
// assertion in construct_mbi must end the boot.
TEST_F(Module_packing, Module_info_block_needs_a_module)
{
  Test_image img({}, "b", ram.ptr(ram_base + 0x80000));
  img.init();
  std::string out = run_to_exit([&] { store.construct_mbi(ram_base, Internal_module_list()); });
  // Only the fixed parts of the assertion's output are compared, its beginning and the failed
  // condition. What stands between them may change with the source.
  EXPECT_NE(std::string::npos, out.find("Assertion `mod_count >= 1' failed.\nAssertion\n")) << out;
  EXPECT_EQ(0u, out.find("boot_modules:")) << out;
}

} // namespace
