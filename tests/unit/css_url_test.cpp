/*
 * Checks CSS tokenising and link extraction by turning results into compact strings and comparing
 * them with literal tables. The token tests drive the scanner directly: text goes into
 * yy_scan_bytes, then yylex is called until it returns CSS_END. The link tests work one level up,
 * feeding in a text, a range inside a document or a file, and flatten the resulting list into URL,
 * offset, length and flags. They share the global options, which the fixture resets before a test
 * and puts back afterwards.
 */
#include "css-url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_log.h"
#include "css-tokens.h"
#include "init.h"
#include "scratch_dir.h"

namespace {

using namespace std::literals;

// The array is indexed by the enumerator's numeric value, so its order has to follow css_token. A
// kind added to the enum needs its name at the same position, or the later names in the expected
// strings shift.
const char *kind_name(css_token kind) {
  static const char *const names[] = {
      "END",       "S",         "CDO",    "CDC",     "INCLUDES", "DASHMATCH", "LBRACE",  "PLUS",
      "GREATER",   "COMMA",     "STRING", "INVALID", "IDENT",    "HASH",      "IMPORT",  "PAGE",
      "MEDIA",     "CHARSET",   "IMPORTANT", "EMS",  "EXS",      "LENGTH",    "ANGLE",   "TIME",
      "FREQ",      "DIMENSION", "PERCENTAGE", "NUMBER", "URI",    "FUNCTION",  "OTHER"};
  return names[kind];
}

/// The tokens as "KIND:text" separated by spaces; blanks in texts shown as "_".
std::string tokens(std::string_view css) {
  css_scanner s = yy_scan_bytes(css.data(), css.size());
  std::string out;
  size_t covered = 0;
  // Each token before CSS_END must use up at least one byte; one with empty text would leave the
  // scan standing still.
  for (css_token kind = yylex(s); kind != CSS_END; kind = yylex(s)) {
    EXPECT_FALSE(s.text.empty());
    covered += s.text.size();
    std::string text(s.text);
    // Blanks separate tokens in the output, so those inside a token are replaced to keep the two
    // apart: the input "a  {" prints as IDENT:a LBRACE:__{.
    for (char &c : text) {
      if (c == ' ') c = '_';
      if (c == '\n') c = '~';
      if (c == '\0') c = '0';
    }
    out += (out.empty() ? "" : " ") + std::string(kind_name(kind)) + ":" + text;
  }
  // The token lengths must add up to the input size, so a scanner that skips bytes fails even
  // where the printed kinds look right.
  EXPECT_EQ(covered, css.size()) << css;
  return out;
}

TEST(CssTokens, Kinds) {
  // Blanks before a brace, plus or comma belong to that token, while a blank after one of the
  // tokens is a separate S, as after the > in the second case. The case with a NUL byte needs the
  // sv suffix, because a view built from a plain literal would stop at the NUL.
  const std::pair<std::string_view, const char *> cases[] = {
      {"a{b:c}", "IDENT:a LBRACE:{ IDENT:b OTHER:: IDENT:c OTHER:}"},
      {"a  {x ,y +z> w", "IDENT:a LBRACE:__{ IDENT:x COMMA:_, IDENT:y PLUS:_+ IDENT:z GREATER:> S:_ IDENT:w"},
      {"/* c */x/**/", "S:/*_c_*/ IDENT:x S:/**/"},
      {"/* x", "OTHER:/ OTHER:* S:_ IDENT:x"},
      {"<!-- --> <!", "CDO:<!-- S:_ CDC:--> S:_ OTHER:< OTHER:!"},
      {"~=|=~|", "INCLUDES:~= DASHMATCH:|= OTHER:~ OTHER:|"},
      {"'a\\'b' \"c\"", "STRING:'a\\'b' S:_ STRING:\"c\""},
      {"\"a\nb\"", "INVALID:\"a S:~ IDENT:b INVALID:\""},
      {"\"a\\\nb\"", "STRING:\"a\\~b\""},
      {"\"ab", "INVALID:\"ab"},
      {"-x -1 --x _y", "IDENT:-x S:_ OTHER:- NUMBER:1 S:_ OTHER:- IDENT:-x S:_ IDENT:_y"},
      {"#f00 # ", "HASH:#f00 S:_ OTHER:# S:_"},
      {"@import @IMPORT @page @Media @charset x @charsetx @foo",
       "IMPORT:@import S:_ IMPORT:@IMPORT S:_ PAGE:@page S:_ MEDIA:@Media S:_ CHARSET:@charset_ IDENT:x S:_ "
       "OTHER:@ IDENT:charsetx S:_ OTHER:@ IDENT:foo"},
      {"! Important !x", "IMPORTANT:!_Important S:_ OTHER:! IDENT:x"},
      {"1em 2EX 3px 4deg 5grad 6ms 7s 8hz 9KHZ", "EMS:1em S:_ EXS:2EX S:_ LENGTH:3px S:_ ANGLE:4deg S:_ "
                                                 "ANGLE:5grad S:_ TIME:6ms S:_ TIME:7s S:_ FREQ:8hz S:_ FREQ:9KHZ"},
      {"1emx 1.5% .5 1. 10q", "DIMENSION:1emx S:_ PERCENTAGE:1.5% S:_ NUMBER:.5 S:_ NUMBER:1 OTHER:. S:_ "
                              "DIMENSION:10q"},
      {"url(a.png) URL( 'b' ) url()", "URI:url(a.png) S:_ URI:URL(_'b'_) S:_ URI:url()"},
      {"url(a b) myurl(x)", "FUNCTION:url( IDENT:a S:_ IDENT:b OTHER:) S:_ FUNCTION:myurl( IDENT:x OTHER:)"},
      {"url(\"x)", "FUNCTION:url( INVALID:\"x)"},
      // The longest reading wins: the escape, unless only the plain
      // backslash lets the reference close.
      {"url(a\\)b)", "URI:url(a\\)b)"},
      {"url(a\\)b c)", "URI:url(a\\) IDENT:b S:_ IDENT:c OTHER:)"},
      {"url(\\41 )", "URI:url(\\41_)"},
      {"\\41 b \\\n", "IDENT:\\41_b S:_ OTHER:\\ S:~"},
      {"a\0b"sv, "IDENT:a OTHER:0 IDENT:b"},
      {"\xc3\xa9t\xc3\xa9", "IDENT:\xc3\xa9t\xc3\xa9"},
  };
  for (const auto &[css, expected] : cases) EXPECT_EQ(tokens(css), expected) << css;
}

TEST(CssTokens, LongRunsScanInLinearTime) {
  // Blanks that lead nowhere and comments that never close are examined once.
  const std::string blanks(200000, ' ');
  css_scanner s = yy_scan_bytes(blanks.data(), blanks.size());
  // Each blank comes back as its own S token, so the count equals the input size. Looking ahead
  // over the rest of the run again for each token would take about 200000 * 200000 / 2, or 20
  // billion, steps.
  size_t count = 0;
  while (yylex(s) == CSS_S) ++count;
  EXPECT_EQ(count, blanks.size());
  std::string opens;
  for (int k = 0; k < 50000; ++k) opens += "/*x";
  EXPECT_EQ(tokens(opens).size(), std::string("OTHER:/ OTHER:* IDENT:x ").size() * 50000 - 1);
}

class CssUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy must come before the reset, or TearDown would put back the defaults instead of the
    // values found here.
    saved_ = opt;
    opt = options{};
  }
  void TearDown() override { opt = saved_; }

  /// The links of `css` (the bytes at `offset`, `length`; all of it by
  /// default) as "url@offset+length flags".
  static std::vector<std::string> links(std::string_view css, const char *base, int64_t offset = 0,
                                        int64_t length = -1) {
    link_scan_context ctx;
    ctx.text = css.data();
    if (base) ctx.document_url = base;
    ctx.file_name = "site.css";
    // A negative length stands for the full size of css, not for the part after offset, so a call
    // with a nonzero offset has to give its own length.
    get_urls_css(ctx, offset, length < 0 ? static_cast<int64_t>(css.size()) : length);
    return describe(take_links(ctx));
  }

  // The parameter keeps the list alive while raw pointers walk it. Flags appear only when set and
  // in a fixed order, so an exact match also proves that the unlisted ones are off.
  static std::vector<std::string> describe(urlpos_ptr list) {
    std::vector<std::string> out;
    for (const urlpos *p = list.get(); p; p = p->next.get()) {
      std::string s = p->parsed_url->text + "@" + std::to_string(p->offset) + "+" + std::to_string(p->length);
      if (p->is_inline) s += " inline";
      if (p->in_css) s += " css";
      if (p->css_expected) s += " expect-css";
      if (p->html_expected) s += " expect-html";
      out.push_back(s);
    }
    return out;
  }

  options saved_;
};

using links_t = std::vector<std::string>;

TEST_F(CssUrlTest, References) {
  const char *base = "http://h/css/site.css";
  // Offset and length cover the bare reference, without quotes or padding. In the first case "p {
  // background: " takes 16 bytes and "url(" 4 more, hence 20+9. An empty reference still counts as
  // a link and resolves to the base itself, but one holding only blanks gives none.
  const std::pair<std::string_view, links_t> cases[] = {
      {"p { background: url(img/a.png) }", {"http://h/css/img/a.png@20+9 inline css"}},
      {"p{background:url( \"b.png\" )}", {"http://h/css/b.png@19+5 inline css"}},
      {"a{b:URL(\t'/x.gif'\n)}", {"http://h/x.gif@10+6 inline css"}},
      {"/* url(a.png) */ p{content:'url(b.png)'} q{x:myurl(c.png)} r{x:url(a b)}", {}},
      {"a{b:url(\"\")}", {"http://h/css/site.css@9+0 inline css"}},
      {"a{b:url()}", {"http://h/css/site.css@8+0 inline css"}},
      {"a{b:url(  )}", {}},
      // A NUL byte is an ordinary byte, not the end of the text.
      {"a\0{b:url(x.png)}"sv, {"http://h/css/x.png@9+5 inline css"}},
      {"@import\x01'a.css';", {}},
      {"a{b:url(x.png)} c{d:url(http://o/y.png)}",
       {"http://h/css/x.png@8+5 inline css", "http://o/y.png@24+14 inline css"}},
  };
  for (const auto &[css, expected] : cases) EXPECT_EQ(links(css, base), expected) << css;
}

TEST_F(CssUrlTest, Imports) {
  const char *base = "http://h/css/site.css";
  // Blanks and comments after @import are passed over, and the next token must be a string or a
  // URI to earn expect-css.
  const std::pair<std::string_view, links_t> cases[] = {
      {"@import \"print.css\" print;", {"http://h/css/print.css@9+9 inline css expect-css"}},
      {"@import url(print.css);", {"http://h/css/print.css@12+9 inline css expect-css"}},
      {"@IMPORT/* c */ 'p.css';", {"http://h/css/p.css@16+5 inline css expect-css"}},
      // After anything else the rule names nothing; later references are ordinary.
      {"@import foo url(x.css);", {"http://h/css/x.css@16+5 inline css"}},
      // The token right after @import is consumed even when it names nothing.
      {"@import @import 'a.css';", {}},
      {"@import", {}},
  };
  for (const auto &[css, expected] : cases) EXPECT_EQ(links(css, base), expected) << css;
}

TEST_F(CssUrlTest, RangeInsideADocumentKeepsDocumentOffsets) {
  const std::string doc = "<p style='a:url(x.png)'>";
  // The range starts after the 10 bytes before the style text, and "a:url(" adds 6, so the link is
  // reported at 16, not at 6.
  EXPECT_EQ(links(doc, "http://h/d/", 10, 12), links_t{"http://h/d/x.png@16+5 inline css"});
}

TEST_F(CssUrlTest, NoBase) {
  captured_log log;
  // The relative link is dropped with a message, and the scan goes on to the absolute one, which
  // needs no base.
  EXPECT_EQ(links("a{b:url(x.png)} c{d:url(http://o/y.png)}", nullptr),
            links_t{"http://o/y.png@24+14 inline css"});
  EXPECT_NE(log.text().find("site.css: Cannot resolve incomplete link x.png.\n"), std::string::npos);
}

TEST_F(CssUrlTest, UriString) {
  const struct {
    std::string_view text;
    // An empty string and nullopt differ: "url()" is a valid reference to nothing, while "url(  )"
    // is not accepted as a reference.
    std::optional<std::string> uri;
    int64_t offset, length;
  } cases[] = {
      {"url(a.png)", "a.png", 4, 5},
      {"URL( \"a b\" )", "a b", 6, 3},
      {"url('')", "", 5, 0},
      {"url()", "", 4, 0},
      {"url(  )", std::nullopt, 0, 0},
      {"uri(a)", std::nullopt, 0, 0},
  };
  for (const auto &c : cases) {
    // Both variables go in as the range of the whole token and, on success, come back narrowed to
    // the bare URL.
    int64_t offset = 0, length = static_cast<int64_t>(c.text.size());
    EXPECT_EQ(get_uri_string(c.text.data(), &offset, &length), c.uri) << c.text;
    if (c.uri) {
      EXPECT_EQ(std::pair(offset, length), std::pair(c.offset, c.length)) << c.text;
    }
  }
}

TEST_F(CssUrlTest, StyleSheetFile) {
  scratch_dir dir;
  write_whole_file("s.css", "@import 'a.css';\nb { background: url(b.png) }\n");
  opt.base = "http://base/dir/";
  // The URL passed in takes precedence over opt.base, which serves as the base only in the second
  // call, where the URL is null.
  EXPECT_EQ(describe(get_urls_css_file("s.css", "http://h/s.css")),
            (links_t{"http://h/a.css@9+5 inline css expect-css", "http://h/b.png@37+5 inline css"}));
  EXPECT_EQ(describe(get_urls_css_file("s.css", nullptr)),
            (links_t{"http://base/dir/a.css@9+5 inline css expect-css", "http://base/dir/b.png@37+5 inline css"}));
  // Created only now, so that the exact comparison below sees just the message for the missing
  // file.
  captured_log log;
  EXPECT_EQ(get_urls_css_file("missing.css", nullptr), nullptr);
  EXPECT_EQ(log.text(), "missing.css: No such file or directory\n");
}

}  // namespace
