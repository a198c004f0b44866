#pragma once
// The widget's injection into HTML pages. Appends HTML to the end of a page's `body` element,
// the way a streaming rewriter matching the selector "body" does: a tokenizer that follows the
// HTML parsing states (comments, raw text, script data, CDATA in SVG/MathML, templates) finds the
// first explicit `<body>` start tag and the end tag that closes it; every other byte passes
// through unchanged. One linear pass, no allocation other than the page's growth. Beside it, the
// widget's script tag and the nonce a page's Content-Security-Policy wants that tag to carry.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kolvi::gateway {

struct BodyScan {
  enum class Outcome {
    no_body,      // no `body` start tag in the markup
    no_end_tag,   // a body element was opened but its end tag never comes, and the input ends
                  // inside a tag, comment, raw text or foreign element
    end_tag,      // `end_tag_offset` is the offset of the "<" of the end tag that closes it
    open_to_end,  // the body's end tag is left out (it is optional) and the input ends in plain
                  // text of the body: `end_tag_offset` is the input's size, where a browser
                  // would still put what comes next into the body
    too_deep,     // nesting beyond what the scanner tracks; treat as a rewriter error
  };
  Outcome outcome = Outcome::no_body;
  std::size_t end_tag_offset = 0;
};

// Where the body element ends, without changing anything.
BodyScan scan_body(std::string_view html) noexcept;

// Inserts `fragment` into `page` right before the end tag of its body element, or at the end of
// a page that leaves that end tag out: true. When the body has no end tag and the page ends
// inside markup, the page stays as it is, and that is true too (the element still matched).
// False, the page unchanged, when it has no `body` start tag or the scanner gave up.
bool append_to_body(std::string& page, std::string_view fragment);

// The widget's script tag:
// <script defer src="/__kolvi/widget.js" data-review="REVIEW_URL"></script>
std::string widget_script_tag(std::string_view review_url);

// The nonce that a content-security-policy header value lets script elements run by (its
// script-src-elem, else script-src, else default-src directive), or none. A page that allows
// scripts only by nonce would block a tag without it.
std::optional<std::string_view> policy_script_nonce(std::string_view policy) noexcept;

// The nonce that the page's own policy (a `<meta http-equiv="Content-Security-Policy">` in its
// head) lets script elements run by, or none. Looks only at the head's markup: a browser ignores
// such a meta element anywhere else.
std::optional<std::string_view> meta_policy_nonce(std::string_view page) noexcept;

// `tag` (as made by widget_script_tag) carrying `nonce`, which must be a nonce that
// policy_script_nonce returned.
std::string tag_with_nonce(std::string_view tag, std::string_view nonce);

// What injecting into a page needs to know of it: whether it is valid UTF-8, where its body ends
// (scanned only when it is), and where the nonce of its own meta policy lies, if it has one.
struct PageReading {
  bool valid_utf8 = false;
  BodyScan body;
  std::optional<std::pair<std::size_t, std::size_t>> meta_nonce;  // offset and size in the page
};

// Reads `page`. Each thread recalls its last reading of a page of up to 32 KiB, and gives it
// again for the very same bytes: a dev server serves one page again and again (each reload, each
// tab), and the reading is most of the work of serving a small page.
PageReading read_page(std::string_view page);

// Injects the widget's tag (`widget_script_tag`, with a nonce where the page's policy wants one)
// into an HTML page, in place: as append_to_body does, but only into valid UTF-8. True when
// injected; false leaves `page` as it was. `reading` is read_page's of `page` as it is now.
bool inject_tag_in_place(std::string& page, std::string_view tag, const PageReading& reading);
inline bool inject_tag_in_place(std::string& page, std::string_view tag) {
  return inject_tag_in_place(page, tag, read_page(page));
}

}  // namespace kolvi::gateway
