// The log kept for the kernel: every byte as written, and a log too long for its bound cut at a
// line end with the marker behind the last whole line.
#include <gtest/gtest.h>
#include <string>

#include "boot_log.h"

namespace {

std::string kept(Boot_log const &log) { return std::string(log.text(), log.size()); }

const std::string marker = "[the rest of the loader's log did not fit]\n";
// The bound the contract gives the kernel: 12 KiB, the marker included.
constexpr size_t bound = 12288;

TEST(Boot_log, Keeps_every_byte_as_written)
{
  static Boot_log log;
  log.reset();
  std::string const parts[] = {"\nWz Bootstrapper\n", "  Build: #1", " ...\n", "\e[1mKey\e[m", "\r\n"};
  std::string all;
  for (std::string const &p : parts) {
    log.put(p.data(), p.size());
    all += p;
  }
  EXPECT_EQ(all, kept(log));
  EXPECT_FALSE(log.cut());
  log.freeze();
  log.put("more\n", 5);
  EXPECT_EQ(all, kept(log));
}

// Lines of 100 bytes in pieces of a few bytes, or whole, or all in one write: the log ends with
// the marker right behind a whole line, within the bound, and holds every line before it.
TEST(Boot_log, Too_long_a_log_is_cut_at_a_line_end_with_the_marker)
{
  std::string text;
  for (unsigned n = 0; text.size() < 3 * bound; ++n) {
    std::string line = "  line " + std::to_string(n) + " ";
    line.resize(99, '.');
    text += line + "\n";
  }
  for (size_t piece : {size_t(7), size_t(100), size_t(150), text.size()}) {
    SCOPED_TRACE(piece);
    static Boot_log log;
    log.reset();
    for (size_t at = 0; at < text.size(); at += piece)
      log.put(text.data() + at, std::min(piece, text.size() - at));
    std::string const k = kept(log);
    ASSERT_TRUE(log.cut());
    ASSERT_LE(k.size(), bound);
    ASSERT_GE(k.size(), marker.size());
    std::string const body = k.substr(0, k.size() - marker.size());
    EXPECT_EQ(marker, k.substr(body.size()));
    EXPECT_EQ(text.substr(0, body.size()), body);
    EXPECT_EQ(0u, body.size() % 100) << "not cut at a line end";
    // As many whole lines as fit beside the marker.
    EXPECT_EQ((bound - marker.size()) / 100 * 100, body.size());
  }
}

} // namespace
