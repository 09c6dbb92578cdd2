/*
 * Pins down the exact text that tab alignment produces and the moment it reaches the stream. A
 * table of inputs goes through AlignTabs, one call per row, while the other tests drive a
 * TabWriter by hand to watch its buffering, its reuse after a flush and its error result.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zemko::base {
namespace {

TEST(TabWriter, AlignsLikeGoTabwriter) {
  struct Case {
    const char* name;
    TabWriterOptions options;
    std::string in, want;
  };
  const TabWriterOptions two{.minwidth = 0, .tabwidth = 8, .padding = 2, .padchar = ' '};
  // The expected widths can be worked out by hand. "→ ✓" counts as 3 and "abcd" as 4, so with
  // padding 2 the column is 6 wide and three spaces follow the first cell. With tab padding, the 9
  // characters of "123456789" need a column of 16, so "d" takes two tabs.
  const Case cases[] = {
      {"key value rows", two, "project\tdemo\nplatform\thttps://x\n",
       "project   demo\nplatform  https://x\n"},
      {"empty line ends the run", two, "a\tx\n\nlonger\ty\n", "a  x\n\nlonger  y\n"},
      {"line without tabs ends the run", two, "a\tx\nplain\nbbb\ty\n", "a  x\nplain\nbbb  y\n"},
      {"last cell is unpadded", two, "k\tvalue that is long\nkey\tv\n",
       "k    value that is long\nkey  v\n"},
      {"columns are elastic per block", two, "a\tb\tc\naaaa\tbbbb\nx\tyyy\tz\n",
       "a     b  c\naaaa  bbbb\nx     yyy  z\n"},
      {"empty cells still take the column", two, "\tx\nab\ty\n", "    x\nab  y\n"},
      {"continuation key aligns under the first", two, "  message\tfirst\n\tsecond\n",
       "  message  first\n           second\n"},
      {"width counts code points", two, "→ ✓\tx\nabcd\ty\n", "→ ✓   x\nabcd  y\n"},
      {"unterminated last line", two, "a\tb\ncc\td", "a   b\ncc  d"},
      {"trailing tab of an unterminated last line ends no cell", two, "abc\tq\nx\t", "abc  q\nx"},
      {"tab-terminated empty last cell pads", two, "a\t\nbbb\tc\n", "a    \nbbb  c\n"},
      {"minwidth",
       {.minwidth = 6, .tabwidth = 8, .padding = 1, .padchar = ' '},
       "a\tb\n",
       "a     b\n"},
      {"padchar",
       {.minwidth = 0, .tabwidth = 8, .padding = 1, .padchar = '.'},
       "a\tb\nccc\td\n",
       "a...b\nccc.d\n"},
      {"tab padding rounds to tab stops",
       {.minwidth = 0, .tabwidth = 8, .padding = 0, .padchar = '\t'},
       "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n",
       "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n"},
      {"nothing", two, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignTabs(c.in, c.options), c.want) << c.name;
  }
}

TEST(TabWriter, BuffersUntilFlushAndAcrossWrites) {
  std::ostringstream out;
  TabWriter w(out, {.padding = 2});
  w.Write("ab\t");
  // The row begun by the first write is finished here. The widest cell, "abcdef", gives 6 + 2 = 8,
  // so "ab" gets six spaces.
  w.Write("x\nabcdef\ty\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(out.str(), "ab      x\nabcdef  y\n");
  // The earlier rows have left the buffer, so "z" is padded to 1 + 2 = 3 and not to 8.
  w.Write("z\tw\n");
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(out.str(), "ab      x\nabcdef  y\nz  w\n");
}

TEST(TabWriter, FlushReportsAFailedStream) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  TabWriter w(out, {.padding = 2});
  w.Write("a\tb\n");
  EXPECT_FALSE(w.Flush().has_value());
}

}  // namespace
}  // namespace zemko::base
