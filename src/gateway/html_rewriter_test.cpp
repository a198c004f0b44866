/*
 * Tests the body scanner, append_to_body and the widget injection against one table of small
 * documents, each paired with where a marker must land or with none. The table goes through
 * append_to_body directly, through scan_body with leading text that shifts each page across block
 * boundaries, and through inject_tag_in_place, which must agree with append_to_body on valid UTF-8
 * and refuse every other page. Further tests pin down the scan outcomes and their offsets, the
 * nesting limit, a page close to 1 MiB, the script tag and its escaping, nonces from header and
 * meta policies, and read_page's recall of its last reading.
 */
#include "gateway/html_rewriter.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace kolvi::gateway {
namespace {

// A short marker, so that each expected output in the table shows plainly where the insertion
// landed.
constexpr std::string_view frag = "<X>";

// What append_to_body makes of `page`, or none when it matched nothing.
std::optional<std::string> appended(std::string_view page, std::string_view fragment = frag) {
  // append_to_body works in place, so a copy is changed. On false the copy is dropped and none
  // comes back, which keeps a page that matched nothing apart from one that matched and stayed the
  // same (a row whose out equals its in).
  std::string out(page);
  if (!append_to_body(out, fragment)) return std::nullopt;
  return out;
}

// The page with the widget injected as the gateway does it, or none when nothing was injected.
std::optional<std::string> injected(std::string_view page, std::string_view review_url) {
  // Goes through the one-argument overload, which calls read_page itself, so the per-thread recall
  // of readings is exercised here as well.
  std::string out(page);
  if (!inject_tag_in_place(out, widget_script_tag(review_url))) return std::nullopt;
  return out;
}

// One table row: a label printed with any failure, the page to scan, and what append_to_body must
// make of it with the frag marker.
struct Case {
  const char* what;
  std::string_view in;
  std::optional<std::string_view> out;  // none: not injected
};

// `out` marks where the fragment lands with "<X>"; `out == in` means matched without an end tag.
const Case cases[] = {
    {"plain page", "<html><body><p>x</p></body></html>", "<html><body><p>x</p><X></body></html>"},
    {"first of several end tags", "<body>a</body>b</body>", "<body>a<X></body>b</body>"},
    {"nested body start tags: one insertion", "<body><body>a</body></body>", "<body><body>a<X></body></body>"},
    {"upper case and space", "<BODY class=a>x</BODY >", "<BODY class=a>x<X></BODY >"},
    {"end tag with attributes holding '>'", "<body></body x=\">\">", "<body><X></body x=\">\">"},
    {"end tag with slash", "<body>x</body/>", "<body>x<X></body/>"},
    {"self-closing body start", "<body/>x</body>", "<body/>x<X></body>"},
    {"body end before body start is ignored", "</body><body></body>", "</body><body><X></body>"},
    {"comment", "<body><!-- </body> --></body>", "<body><!-- </body> --><X></body>"},
    {"abrupt comments", "<body><!--></body><!---></body>", "<body><!--><X></body><!---></body>"},
    {"comment ends at --!>", "<body><!-- a --!></body>", "<body><!-- a --!><X></body>"},
    {"comment does not end at -- >", "<body><!-- -- ></body> --></body>", "<body><!-- -- ></body> --><X></body>"},
    {"comment with extra dashes", "<body><!----x--->a</body>", "<body><!----x--->a<X></body>"},
    {"nested comment opener", "<body><!--<!-- </body> --></body>", "<body><!--<!-- </body> --><X></body>"},
    {"bogus comment ends at first '>'", "<body><? </body>\"?></body>", "<body><? </body>\"?><X></body>"},
    {"</ body> is a bogus comment", "<body></ body></body>", "<body></ body><X></body>"},
    {"</> is dropped", "<body></></body>", "<body></><X></body>"},
    {"lone less-than", "<body>a < b <= c</body>", "<body>a < b <= c<X></body>"},
    {"doctype", "<!DOCTYPE html><body></body>", "<!DOCTYPE html><body><X></body>"},
    {"script", "<body><script>x=\"</body>\"</script></body>", "<body><script>x=\"</body>\"</script><X></body>"},
    {"script end tag case and space", "<body><script></body></SCRIPT ></body>", "<body><script></body></SCRIPT ><X></body>"},
    {"script not ended by </scripts>", "<body><script></scripts></body></script></body>",
     "<body><script></scripts></body></script><X></body>"},
    {"escaped script", "<body><script><!--</body>--></script></body>", "<body><script><!--</body>--></script><X></body>"},
    {"escaped script still ends at </script>", "<body><script><!--</script></body>",
     "<body><script><!--</script><X></body>"},
    {"double-escaped script", "<body><script><!--<script></script></body>--></script></body>",
     "<body><script><!--<script></script></body>--></script><X></body>"},
    {"script body in a string is not the body", "<head><script>w('<body></body>')</script></head><body>x</body>",
     "<head><script>w('<body></body>')</script></head><body>x<X></body>"},
    {"textarea", "<body><textarea></body></textarea></body>", "<body><textarea></body></textarea><X></body>"},
    {"title", "<title><body></body></title><body></body>", "<title><body></body></title><body><X></body>"},
    {"style", "<body><style></body></style></body>", "<body><style></body></style><X></body>"},
    {"xmp", "<body><xmp></body></xmp></body>", "<body><xmp></body></xmp><X></body>"},
    {"iframe", "<body><iframe></body></iframe></body>", "<body><iframe></body></iframe><X></body>"},
    {"noembed", "<body><noembed></body></noembed></body>", "<body><noembed></body></noembed><X></body>"},
    {"noframes", "<body><noframes></body></noframes></body>", "<body><noframes></body></noframes><X></body>"},
    {"noscript", "<body><noscript></body></noscript></body>", "<body><noscript></body></noscript><X></body>"},
    {"raw text ends only at its own end tag", "<body><style></textarea></body></style></body>",
     "<body><style></textarea></body></style><X></body>"},
    {"attribute values", "<body><a t=\"</body>\" u='</body>' v=</body>></a></body>",
     "<body><a t=\"</body>\" u='</body>' v=</body>></a><X></body>"},
    {"CDATA in svg", "<body><svg><![CDATA[</body>]]></svg></body>", "<body><svg><![CDATA[</body>]]></svg><X></body>"},
    {"CDATA in HTML is a bogus comment", "<body><![CDATA[x</body>]]></body>", "<body><![CDATA[x</body>]]><X></body>"},
    {"</body> inside svg is not the end", "<body><svg></body></svg></body>", "<body><svg></body></svg><X></body>"},
    {"svg raw-text names are plain elements", "<body><svg><style><!--</style></body>--></style></svg></body>",
     "<body><svg><style><!--</style></body>--></style></svg><X></body>"},
    {"breakout tag leaves svg", "<body><svg><p></body>", "<body><svg><p><X></body>"},
    {"font with color leaves svg", "<body><svg><font color=red></body>", "<body><svg><font color=red><X></body>"},
    {"font without attributes stays in svg", "<body><svg><font></body></svg></body>",
     "<body><svg><font></body></svg><X></body>"},
    {"unknown end tag leaves svg", "<div><body><svg><g></div></body>", "<div><body><svg><g></div><X></body>"},
    // Text-only and void elements, html and head never enclose an SVG or MathML element, so their end tags
    // leave it open: the end tag of the body inside it is not the place for an HTML script.
    {"end tag of a text element stays in svg", "<body><svg></noembed></body></svg></body>",
     "<body><svg></noembed></body></svg><X></body>"},
    {"end tag of a text element stays in math", "<body><math></TITLE></body>", "<body><math></TITLE></body>"},
    {"end tag of a void element stays in svg", "<body><svg><g></img></body>", "<body><svg><g></img></body>"},
    {"end tag of html stays in math", "<body><math></html></body></math></body>", "<body><math></html></body></math><X></body>"},
    {"CDATA after a text element's end tag in svg", "<body><svg></style><![CDATA[x>]]></body>",
     "<body><svg></style><![CDATA[x>]]></body>"},
    {"long foreign names match in any case", "<body><svg><Element-Name-Longer-Than-Thirty-Two-Bytes></ELEMENT-NAME-LONGER-THAN-THIRTY-TWO-BYTES></body></svg></body>",
     "<body><svg><Element-Name-Longer-Than-Thirty-Two-Bytes></ELEMENT-NAME-LONGER-THAN-THIRTY-TWO-BYTES></body></svg><X></body>"},
    {"self-closing svg opens nothing", "<body><svg/></body>", "<body><svg/><X></body>"},
    {"math text integration point is HTML", "<body><math><mi><style></math></body></style></mi></math></body>",
     "<body><math><mi><style></math></body></style></mi></math><X></body>"},
    {"svg foreignObject holds HTML", "<body><svg><foreignObject><textarea></svg></body></textarea></foreignObject></svg></body>",
     "<body><svg><foreignObject><textarea></svg></body></textarea></foreignObject></svg><X></body>"},
    {"template", "<body><template></body></template></body>", "<body><template></body></template><X></body>"},
    {"body inside template is not the body", "<template><body></body></template>", std::nullopt},
    {"nested templates", "<template><template></template><body></template><body></body>",
     "<template><template></template><body></template><body><X></body>"},
    {"template end closes svg left open inside it", "<template><svg></template><body></body>",
     "<template><svg></template><body><X></body>"},
    {"<bodyx> is not body", "<bodyx></body>", std::nullopt},
    {"</bodyx> is not its end", "<body></bodyx></body>", "<body></bodyx><X></body>"},
    {"no body start tag", "<html><p>x</p></body></html>", std::nullopt},
    {"body only in a comment", "<!--<body>--></body>", std::nullopt},
    {"empty document", "", std::nullopt},
    // The body's end tag is optional: a page that leaves it out and ends in the body's text gets
    // the fragment at its end, which a browser puts into the body.
    {"no end tag", "<body><p>x", "<body><p>x<X>"},
    {"no end tag, html end tag and a comment", "<body><p>x</p></html>\n<!-- c -->\n", "<body><p>x</p></html>\n<!-- c -->\n<X>"},
    {"no end tag after a closed script", "<body><script>a('</body>')</script>", "<body><script>a('</body>')</script><X>"},
    {"no end tag, page ends in a script", "<body><script>x", "<body><script>x"},
    {"no end tag, page ends in a style", "<body><style>x", "<body><style>x"},
    {"no end tag, page ends in svg", "<body><svg><g>", "<body><svg><g>"},
    {"no end tag, page ends in a template", "<body><template><p>", "<body><template><p>"},
    {"no end tag, page ends in a tag", "<body><p class=x", "<body><p class=x"},
    {"no end tag, page ends with a lone less-than", "<body>a <", "<body>a <"},
    {"end tag cut by the end of input", "<body>x</body", "<body>x</body"},
    {"end tag in an unterminated attribute", "<body><a title=\"</body>", "<body><a title=\"</body>"},
    {"unterminated comment", "<body><!-- </body>", "<body><!-- </body>"},
    {"plaintext swallows the rest", "<body><plaintext></body>", "<body><plaintext></body>"},
    {"bytes that are not UTF-8 pass through", "<body>\xff\xfe</body>\x80", "<body>\xff\xfe<X></body>\x80"},
    {"quoted '>' inside a plain tag", "<body><div title=\"></body>\">x</body>", "<body><div title=\"></body>\">x<X></body>"},
    {"single-quoted '>' inside a plain tag", "<body><p a=1 b='></body>'></body>", "<body><p a=1 b='></body>'><X></body>"},
    {"quote in an attribute name is no quote", "<body><a b\"c></body>\"></body>", "<body><a b\"c><X></body>\"></body>"},
    {"quote in an unquoted value is no quote", "<body><a b=c\"d></body>\"></body>", "<body><a b=c\"d><X></body>\"></body>"},
    {"quoted '>' inside an end tag", "<body></p x=\"></body>\"></body>", "<body></p x=\"></body>\"><X></body>"},
    {"names that only begin like ones that matter", "<body><strong><scripts><svgx><textareax><Table></body>",
     "<body><strong><scripts><svgx><textareax><Table><X></body>"},
    {"upper-case text element", "<body><STYLE></body></StYlE></body>", "<body><STYLE></body></StYlE><X></body>"},
    {"plain tag cut by the end of input", "<body><div class=\"x>", "<body><div class=\"x>"},
};

TEST(AppendToBody, Documents) {
  for (const auto& c : cases) {
    // Each row is judged by its own result. A none row must match nothing, and any other row must
    // equal the expected text exactly, which checks both the insertion point and every untouched
    // byte around it.
    auto got = appended(c.in);
    if (!c.out) {
      EXPECT_EQ(got, std::nullopt) << c.what;
    } else {
      // ASSERT_TRUE ends the whole test at the first row that unexpectedly matched nothing,
      // because dereferencing got would be invalid after that.
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(*got, *c.out) << c.what;
    }
  }
}

// Text in front of a page changes nothing but the offset, wherever the page's markup then falls
// in the scanner's 64-byte blocks and in the short block at the end.
TEST(AppendToBody, SameResultAtEveryAlignment) {
  for (const auto& c : cases) {
    // The unshifted scan is the reference. Only the outcome and, for end_tag, the offset are
    // compared, never the page's bytes.
    const BodyScan base = scan_body(c.in);
    // Shifts from 1 to 130 move each case across two full 64-byte boundaries and through every
    // position in a block. For example, a shift of 60 puts the six bytes of "<body>" at 60–65, so
    // the start tag is split by the boundary at 64.
    for (std::size_t shift = 1; shift <= 130; ++shift) {
      const std::string page = std::string(shift, 'a') + std::string(c.in);
      const BodyScan got = scan_body(page);
      ASSERT_EQ(got.outcome, base.outcome) << c.what << " shifted by " << shift;
      if (base.outcome == BodyScan::Outcome::end_tag) {
        // The end tag keeps its place relative to the markup, so its offset grows by exactly the
        // number of bytes put in front. For "<body>a</body>" at shift 10 that is 7 + 10 = 17.
        ASSERT_EQ(got.end_tag_offset, base.end_tag_offset + shift) << c.what << " shifted by " << shift;
      }
    }
  }
}

TEST(AppendToBody, ScanReportsTheOutcome) {
  using O = BodyScan::Outcome;
  EXPECT_EQ(scan_body("<p>").outcome, O::no_body);
  // The body is opened, and then the input ends inside an unterminated comment. That makes the
  // outcome no_end_tag rather than open_to_end.
  EXPECT_EQ(scan_body("<body><!--").outcome, O::no_end_tag);
  // "<body>ab" is 8 bytes, so open_to_end reports 8, the input's size. In the next scan the "<" of
  // "</body>" also sits at 8: six bytes of start tag and two of text.
  EXPECT_EQ(scan_body("<body>ab").outcome, O::open_to_end);
  EXPECT_EQ(scan_body("<body>ab").end_tag_offset, 8u);
  auto scan = scan_body("<body>ab</body>");
  EXPECT_EQ(scan.outcome, O::end_tag);
  EXPECT_EQ(scan.end_tag_offset, 8u);
}

TEST(AppendToBody, GivesUpOnAbsurdNesting) {
  std::string deep = "<body><svg>";
  // Five thousand nested <g> elements inside svg go past the depth the scanner tracks. The outcome
  // is then too_deep, whatever the trailing "</body>" would have meant.
  for (int i = 0; i < 5000; ++i) deep += "<g>";
  deep += "</body>";
  EXPECT_EQ(scan_body(deep).outcome, BodyScan::Outcome::too_deep);
  // A too_deep scan makes append_to_body return false, so the page counts as unmatched, not as
  // matched and left alone.
  EXPECT_EQ(appended(deep), std::nullopt);
}

// Rows are added until the page is close to 1 MiB, each hiding a "</body>" inside a comment, and
// then the real end tag comes. The insertion must land before that last end tag.
TEST(AppendToBody, LargePageInsertsBeforeTheRealEnd) {
  std::string page = "<!doctype html><html><body>";
  while (page.size() < (1u << 20) - 100) page += "<div class=\"row\"><!-- </body> --><span>text</span></div>\n";
  page += "</body></html>";
  auto got = appended(page);
  ASSERT_TRUE(got.has_value());
  // Exactly one insertion: the page grows by the marker's three bytes and nothing else.
  EXPECT_EQ(got->size(), page.size() + frag.size());
  // 17 is the three bytes of "<X>" plus seven for "</body>" and seven for "</html>".
  EXPECT_EQ(got->substr(got->size() - 17), "<X></body></html>");
}

TEST(InjectWidget, TagAndRefusals) {
  const std::string tag =
      "<script defer src=\"/__kolvi/widget.js\" data-review=\"https://app.example/review/p1\"></script>";
  // The review address goes into data-review unchanged when it holds no character that needs
  // escaping.
  EXPECT_EQ(widget_script_tag("https://app.example/review/p1"), tag);
  EXPECT_EQ(injected("<html><body><p>x</p></body></html>", "https://app.example/review/p1"),
            "<html><body><p>x</p>" + tag + "</body></html>");
  // A lone "\xe9" starts a three-byte UTF-8 sequence and is followed by "<", so the page is not
  // valid UTF-8. Nothing is injected, even though it has a body.
  EXPECT_EQ(injected("<body>caf\xe9</body>", "https://a/review/p"), std::nullopt);
  EXPECT_EQ(injected("<p>no body</p>", "https://a/review/p"), std::nullopt);
  // With the body's end tag left out and the page ending in text, the tag goes at the very end of
  // the page.
  EXPECT_EQ(injected("<body>open", "https://a/review/p"), "<body>open" + widget_script_tag("https://a/review/p"));
  // A body that ends inside a comment still counts as matched. inject_tag_in_place reports
  // success, and the page comes back unchanged rather than as none.
  EXPECT_EQ(injected("<body>open<!--", "https://a/review/p"), "<body>open<!--");
}

TEST(InjectWidget, AppendsToTheBodyOfValidUtf8Only) {
  const std::string tag = widget_script_tag("https://a/review/p");
  for (const auto& c : cases) {
    // The expectation is built from append_to_body with the real tag, but only for valid UTF-8.
    // Every other row, such as the one with "\xff\xfe", must end up not injected.
    const auto expected = is_valid_utf8(c.in) ? appended(c.in, tag) : std::nullopt;
    std::string page(c.in);
    const bool injected = inject_tag_in_place(page, tag);
    EXPECT_EQ(injected, expected.has_value()) << c.what;
    // When nothing is injected the page must be byte for byte what it was, even for rows where
    // append_to_body would have changed it.
    EXPECT_EQ(page, expected ? *expected : std::string(c.in)) << c.what;
  }
}

TEST(InjectWidget, NonceOfThePagesPolicy) {
  struct NonceCase {
    const char* policy;
    std::optional<std::string_view> nonce;
  };
  // These rows cover how the directive is chosen: script-src-elem over script-src over
  // default-src, a repeated directive ignored, and a comma starting a second policy. They also
  // cover case and blanks in names and keywords. Several malformed sources give none: an empty
  // nonce, a quote inside it, a missing closing quote, or no quotes at all.
  const NonceCase nonce_cases[] = {
      {"script-src 'nonce-r4nd0m+/=' 'strict-dynamic'; object-src 'none'", "r4nd0m+/="},
      {"default-src 'self'; script-src 'self' 'NONCE-abc_-=='", "abc_-=="},
      {"default-src 'nonce-d'", "d"},
      {"default-src 'nonce-d'; script-src 'self'", std::nullopt},             // script-src decides
      {"script-src 'nonce-s'; script-src-elem 'nonce-e'", "e"},                // the element's own first
      {"script-src-elem 'self'; script-src 'nonce-s'", std::nullopt},
      {"style-src 'nonce-st'; script-src 'self'", std::nullopt},
      {"script-src 'self'; script-src 'nonce-again'", std::nullopt},           // a repeated directive is ignored
      {"script-src 'self', script-src 'nonce-second'", "second"},              // two policies in one header
      {"  SCRIPT-SRC\t'nonce-tab'  ;", "tab"},
      {"script-src 'nonce-'", std::nullopt},
      {"script-src 'nonce-a\"b'", std::nullopt},
      {"script-src 'nonce-a===", std::nullopt},
      {"script-src nonce-bare", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : nonce_cases) EXPECT_EQ(policy_script_nonce(c.policy), c.nonce) << c.policy;
  // The nonce goes in as a last attribute, after data-review and before the start tag's ">", with
  // "+/=" written as given.
  EXPECT_EQ(tag_with_nonce(widget_script_tag("https://a/review/p"), "r4nd0m+/="),
            "<script defer src=\"/__kolvi/widget.js\" data-review=\"https://a/review/p\" nonce=\"r4nd0m+/=\"></script>");
}

TEST(InjectWidget, NonceOfThePagesOwnPolicy) {
  struct Case {
    const char* page;
    std::optional<std::string_view> nonce;
  };
  // These rows find the meta element with its attributes in either order, in any case, with
  // unquoted values, after a byte order mark and doctype, and after a title that holds markup-like
  // text. When the first policy meta gives no script nonce, a later one does.
  const Case cases[] = {
      {"<!doctype html><head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'nonce-abc'\"></head>", "abc"},
      {"\xEF\xBB\xBF<!DOCTYPE HTML>\n<HTML><HEAD><TITLE>a</b></TITLE><META CONTENT=\"script-src 'NONCE-q1'\" "
       "HTTP-EQUIV=Content-Security-Policy>", "q1"},
      {"<html><head><meta charset=utf-8><meta http-equiv=content-security-policy content=\"script-src 'nonce-u'\">", "u"},
      {"<head><meta content=\"script-src 'nonce-m'\" http-equiv=CoNtEnT-sEcUrItY-pOlIcY>", "m"},
      {"<head><meta http-equiv=\"content-security-policy\" content=\"style-src 'self'\">"
       "<meta http-equiv=\"content-security-policy\" content=\"script-src 'nonce-second'\">", "second"},
      // Text that only looks like the element: in a comment, a script, a title.
      {"<head><!-- <meta http-equiv=content-security-policy content=\"script-src 'nonce-c'\"> -->", std::nullopt},
      {"<head><script>s = '<meta http-equiv=content-security-policy content=\"script-src \\'nonce-s\\'\">'</script>",
       std::nullopt},
      {"<head><title><meta http-equiv=content-security-policy content=\"script-src 'nonce-t'\"></title>", std::nullopt},
      // Past the head a browser ignores it.
      {"<head></head><body><meta http-equiv=content-security-policy content=\"script-src 'nonce-b'\">", std::nullopt},
      {"<p>text<meta http-equiv=content-security-policy content=\"script-src 'nonce-p'\">", std::nullopt},
      {"<head><meta http-equiv=refresh content=\"script-src 'nonce-r'\">", std::nullopt},
      {"<head><meta http-equiv=content-security-policy content=\"script-src 'nonce-x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meta_policy_nonce(c.page), c.nonce) << c.page;
}

TEST(InjectWidget, ARecalledReadingIsForTheVeryPageOnly) {
  // Pairs of pages of one length that read differently, each read right after the other, and
  // the same bytes again from another buffer.
  const std::string big = "<body>" + std::string(40 * 1024, 'x') + "</body>";
  // Neighbours in this list have the same length but read differently. The first two are both 17
  // bytes: one closes its body at offset 8, the other ends inside a comment. big, at over 40 KiB,
  // is past the 32 KiB a thread recalls.
  const std::string_view pages[] = {
      "<body>xx</body>zz", "<body><!--</body>",
      "<body>caf\xc3\xa9</body>", "<body>caf\xe9\xe9</body>",
      "<body>x</body>", "<body>x</bodx>",
      "<head><meta http-equiv=content-security-policy content=\"script-src 'nonce-ab'\"><body></body>",
      "<head><meta http-equiv=content-security-policy content=\"script-src  'nonce-a'\"><body></body>",
      big, "<body>x</body>",
  };
  // Two rounds, so that each page is also read right after the last page of the list, and the
  // recalled reading at that point belongs to different bytes.
  for (int round = 0; round < 2; ++round) {
    for (const std::string_view page : pages) {
      const std::string copy(page);
      // The same bytes at two addresses: a reading recalled for one must also hold, and be given,
      // for the other.
      for (const std::string_view bytes : {page, std::string_view(copy)}) {
        const PageReading r = read_page(bytes);
        ASSERT_EQ(r.valid_utf8, is_valid_utf8(page)) << page;
        // PageReading scans the body only for valid UTF-8, so its body field is compared only
        // then.
        if (r.valid_utf8) {
          const BodyScan scan = scan_body(page);
          EXPECT_EQ(r.body.outcome, scan.outcome) << page;
          EXPECT_EQ(r.body.end_tag_offset, scan.end_tag_offset) << page;
        }
        const auto nonce = meta_policy_nonce(page);
        ASSERT_EQ(r.meta_nonce.has_value(), nonce.has_value()) << page;
        // meta_nonce is an offset and size into the page, and that slice must be the very text
        // meta_policy_nonce returns.
        if (nonce) EXPECT_EQ(page.substr(r.meta_nonce->first, r.meta_nonce->second), *nonce) << page;
      }
    }
  }
}

TEST(InjectWidget, AddressCannotLeaveTheAttribute) {
  // The double quote becomes &quot; and the ampersand &amp;, so the address cannot end the
  // data-review attribute or start an entity of its own.
  EXPECT_EQ(widget_script_tag("http://a\"b&c/review/p"),
            "<script defer src=\"/__kolvi/widget.js\" data-review=\"http://a&quot;b&amp;c/review/p\"></script>");
}

}  // namespace
}  // namespace kolvi::gateway
