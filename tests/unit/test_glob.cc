/*
 * Checks compiled glob patterns against whole paths through tables of stars, recursive '**'
 * components, character classes, brace groups and escapes, and checks the exact error text for
 * malformed patterns. Each row is compiled with GlobPattern::compile, which must succeed before
 * matches() is asked, so a compile failure shows its message instead of a wrong match. The depth
 * tests nest braces hundreds of thousands deep to show that neither compiling nor matching is
 * bounded by stack. GlobSet is checked as an any-of union over compiled patterns, where an empty
 * set matches nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "runner/glob.h"

namespace vellorand {
namespace {

// One row: the pattern, the path it is tried on and whether the whole path must match.
struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

class GlobMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatch, MatchesWholePath) {
  const MatchCase& c = GetParam();
  auto glob = GlobPattern::compile(c.pattern);
  // Stops the row on a compile failure, since glob is dereferenced below.
  ASSERT_TRUE(glob.ok()) << glob.error().message;
  EXPECT_EQ(glob->matches(c.path), c.matches)
      << "pattern " << c.pattern << " path " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Stars, GlobMatch,
    ::testing::Values(
        // * and ? cross "/"; the whole path must match.
        MatchCase{"*.py", "./tests/test_a.py", true},
        MatchCase{"*.py", "test_a.pyc", false},
        MatchCase{"tests/*.py", "./tests/test_a.py", false},
        MatchCase{"tests/*.py", "tests/sub/test_a.py", true},
        MatchCase{"test_*.py", "./test_a.py", false},
        MatchCase{"./test_?.py", "./test_a.py", true},
        MatchCase{"a?b", "a/b", true}, MatchCase{"a?b", "ab", false},
        MatchCase{"*", "", true}, MatchCase{"", "", true},
        MatchCase{"", "a", false}, MatchCase{"x", "X", false},
        MatchCase{"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                  false}));

INSTANTIATE_TEST_SUITE_P(
    Recursive, GlobMatch,
    ::testing::Values(
        MatchCase{"**/test_a.py", "test_a.py", true},
        MatchCase{"**/test_a.py", "./tests/test_a.py", true},
        MatchCase{"**/test_a.py", "./tests/xtest_a.py", false},
        MatchCase{"**/test_*.py", "./test_dir/helper.py", true},
        MatchCase{"**/test_*.py", "./tests/helper.py", false},
        MatchCase{"tests/**", "tests/a/b.py", true},
        MatchCase{"tests/**", "tests", false},
        MatchCase{"tests/**", "testsuite/a.py", false},
        MatchCase{"a/**/b.py", "a/b.py", true},
        MatchCase{"a/**/b.py", "a/x/y/b.py", true},
        MatchCase{"a/**/b.py", "ab.py", false},
        MatchCase{"**", "./any/thing.py", true},
        // Not a whole component: an ordinary star, which needs its "/".
        MatchCase{"x**/b.py", "xb.py", false},
        MatchCase{"x**/b.py", "x/y/b.py", true},
        MatchCase{"***/b.py", "b.py", false},
        MatchCase{"**\\/b.py", "b.py", false}));

// A class matches one character: a leading '!' or '^' negates it, a ']' right after the opening
// bracket or the negation is literal, a '-' at either end is literal, and '/', '{', '}' and '*'
// are ordinary members. Ranges and '?' work on whole characters, not bytes, so a non-ASCII range
// and '?' each match one multi-byte character.
INSTANTIATE_TEST_SUITE_P(
    Classes, GlobMatch,
    ::testing::Values(
        MatchCase{"[abc].py", "b.py", true},
        MatchCase{"[abc].py", "d.py", false},
        MatchCase{"[a-c].py", "c.py", true},
        MatchCase{"[a-c].py", "C.py", false},
        MatchCase{"[!a-c].py", "d.py", true},
        MatchCase{"[!a-c].py", "a.py", false},
        MatchCase{"[^a].py", "b.py", true}, MatchCase{"x[/]y", "x/y", true},
        MatchCase{"[]]", "]", true}, MatchCase{"[!]]", "a", true},
        MatchCase{"[!]]", "]", false}, MatchCase{"[a-]", "-", true},
        MatchCase{"[-a]", "-", true}, MatchCase{"[{}]", "}", true},
        MatchCase{"[*]", "a", false}, MatchCase{"[é-ë]", "ê", true},
        MatchCase{"?", "é", true}));

INSTANTIATE_TEST_SUITE_P(
    BracesAndEscapes, GlobMatch,
    ::testing::Values(MatchCase{"*.{py,txt}", "a.txt", true},
                      MatchCase{"*.{py,txt}", "a.md", false},
                      MatchCase{"{a,b{c,d}}.py", "bd.py", true},
                      MatchCase{"{a,b{c,d}}.py", "b.py", false},
                      MatchCase{"x{,y}", "x", true}, MatchCase{"{}", "", true},
                      MatchCase{"a,b", "a,b", true},
                      MatchCase{"{**/a.py,b}", "./x/a.py", true},
                      MatchCase{"{**/a.py,b}", "a.py", true},
                      MatchCase{"{{**/a.py}}", "a.py", true},
                      MatchCase{"x/{{**/a.py},c}", "x/y/z/a.py", true},
                      MatchCase{"x{{**/a.py}}", "xa.py", false},
                      MatchCase{"{a,{b,{c,d}e}f}", "cef", true},
                      MatchCase{"{a,{b,{c,d}e}f}", "cf", false},
                      MatchCase{"\\*.py", "*.py", true},
                      MatchCase{"\\*.py", "a.py", false},
                      MatchCase{"\\{a\\}", "{a}", true},
                      MatchCase{"\\a", "a", true}));

// Pairs a malformed pattern with the exact message compile must give, which quotes the pattern as
// written.
struct ErrorCase {
  const char* pattern;
  const char* message;
};

class GlobError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GlobError, IsRefusedWithReason) {
  const ErrorCase& c = GetParam();
  auto glob = GlobPattern::compile(c.pattern);
  ASSERT_FALSE(glob.ok()) << c.pattern;
  EXPECT_EQ(glob.error().message, c.message);
}

// '[]' is unclosed because a ']' right after '[' is a member, not the end. Ranges compare whole
// characters, so a non-ASCII range written high to low is refused. A trailing backslash is
// reported as dangling even inside an open class, ahead of the missing ']'.
INSTANTIATE_TEST_SUITE_P(
    Errors, GlobError,
    ::testing::Values(
        ErrorCase{"[a",
                  "error parsing glob '[a': unclosed character class; "
                  "missing ']'"},
        ErrorCase{"[]",
                  "error parsing glob '[]': unclosed character class; "
                  "missing ']'"},
        ErrorCase{"a[!",
                  "error parsing glob 'a[!': unclosed character "
                  "class; missing ']'"},
        ErrorCase{"[z-a]",
                  "error parsing glob '[z-a]': invalid range; 'z' > "
                  "'a'"},
        ErrorCase{"[ë-é]",
                  "error parsing glob '[ë-é]': invalid range; 'ë' > "
                  "'é'"},
        ErrorCase{"a}",
                  "error parsing glob 'a}': unopened alternate group; "
                  "missing '{' (maybe escape '}' with '[}]'?)"},
        ErrorCase{"{a,b}}",
                  "error parsing glob '{a,b}}': unopened alternate "
                  "group; missing '{' (maybe escape '}' with "
                  "'[}]'?)"},
        ErrorCase{"{a,b",
                  "error parsing glob '{a,b': unclosed alternate "
                  "group; missing '}' (maybe escape '{' with '[{]'?)"},
        ErrorCase{"{a,{b}",
                  "error parsing glob '{a,{b}': unclosed alternate "
                  "group; missing '}' (maybe escape '{' with "
                  "'[{]'?)"},
        ErrorCase{"a\\", "error parsing glob 'a\\': dangling '\\'"},
        ErrorCase{"[a\\", "error parsing glob '[a\\': dangling '\\'"}));

// Writes depth '{' characters, then inner, then closing depth times: nested(2, "a") is '{{a}}' and
// nested(2, "a", ",b}") is '{{a,b},b}'.
std::string nested(std::size_t depth, std::string_view inner,
                   std::string_view closing = "}") {
  std::string pattern(depth, '{');
  pattern += inner;
  for (std::size_t i = 0; i < depth; ++i) pattern += closing;
  return pattern;
}

// Nesting is bounded by nothing but memory: neither compiling nor matching
// may run out of stack, however deep the braces go.
TEST(GlobDepth, DeeplyNestedGroupsCompileAndMatch) {
  for (std::size_t depth : {32000u, 200000u}) {
    // The '*' after the groups crosses '/', so 'a/x.py' matches, while 'b.py' fails at its first
    // character.
    auto glob = GlobPattern::compile(nested(depth, "a") + "*.py");
    ASSERT_TRUE(glob.ok()) << depth;
    EXPECT_TRUE(glob->matches("a/x.py"));
    EXPECT_FALSE(glob->matches("b.py"));

    // Every level offers 'b' as its other choice, so 'a' and 'b' match at any depth and 'c' at
    // none.
    auto alternatives = GlobPattern::compile(nested(depth, "a", ",b}"));
    ASSERT_TRUE(alternatives.ok()) << depth;
    EXPECT_TRUE(alternatives->matches("a"));
    EXPECT_TRUE(alternatives->matches("b"));
    EXPECT_FALSE(alternatives->matches("c"));
  }
}

TEST(GlobDepth, DeeplyNestedFaultsAreReported) {
  // 50000 + 1 + 49999 keeps every opening brace and the 'a' but cuts the last '}', leaving exactly
  // the outermost group unclosed.
  const std::string unclosed = nested(50000, "a").substr(0, 50000 + 1 + 49999);
  auto glob = GlobPattern::compile(unclosed);
  ASSERT_FALSE(glob.ok());
  EXPECT_EQ(glob.error().message,
            "error parsing glob '" + unclosed +
                "': unclosed alternate group; missing '}' (maybe escape '{' "
                "with '[{]'?)");

  // One '}' after a balanced pattern must be reported as unopened, not taken as closing an outer
  // group.
  const std::string unopened = nested(50000, "a") + "}";
  glob = GlobPattern::compile(unopened);
  ASSERT_FALSE(glob.ok());
  EXPECT_EQ(glob.error().message,
            "error parsing glob '" + unopened +
                "': unopened alternate group; missing '{' (maybe escape '}' "
                "with '[}]'?)");

  // Opening braces only; the message is checked by substring, since it quotes the whole
  // 50000-character pattern.
  glob = GlobPattern::compile(std::string(50000, '{'));
  ASSERT_FALSE(glob.ok());
  EXPECT_NE(glob.error().message.find("unclosed alternate group"),
            std::string::npos);
}

// A default set holds no patterns and matches nothing, not even the empty path that '*' would
// match.
TEST(GlobSetTest, EmptySetMatchesNothing) {
  GlobSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.matches(""));
  EXPECT_FALSE(set.matches("./a.py"));
}

TEST(GlobSetTest, MatchesWhenAnyPatternDoes) {
  std::vector<GlobPattern> patterns;
  for (const char* text : {"*/slow/*", "**/conftest.py"}) {
    auto glob = GlobPattern::compile(text);
    ASSERT_TRUE(glob.ok());
    patterns.push_back(std::move(glob).value());
  }
  GlobSet set(std::move(patterns));
  EXPECT_TRUE(set.matches("./slow/test_a.py"));
  EXPECT_TRUE(set.matches("conftest.py"));
  EXPECT_FALSE(set.matches("./fast/test_a.py"));
}

}  // namespace
}  // namespace vellorand
