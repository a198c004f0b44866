#pragma once
// Appends HTML to the end of a page's `body` element, the way a streaming rewriter matching the
// selector "body" does: a tokenizer that follows the HTML parsing states (comments, raw text,
// script data, CDATA in SVG/MathML, templates) finds the first explicit `<body>` start tag and
// the end tag that closes it; every other byte passes through unchanged. One linear pass, no
// allocation other than the output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kolvi::gateway {

struct BodyScan {
  enum class Outcome {
    no_body,      // no `body` start tag in the markup
    no_end_tag,   // a body element was opened but its end tag never comes
    end_tag,      // `end_tag_offset` is the offset of the "<" of the end tag that closes it
    too_deep,     // nesting beyond what the scanner tracks; treat as a rewriter error
  };
  Outcome outcome = Outcome::no_body;
  std::size_t end_tag_offset = 0;
};

// Where the body element ends, without changing anything.
BodyScan scan_body(std::string_view html) noexcept;

// The page with `fragment` inserted right before the end tag of its body element. When the body
// has no end tag the page comes back unchanged (the element still matched). None when the page
// has no `body` start tag or the scanner gave up.
std::optional<std::string> append_to_body(std::string_view html, std::string_view fragment);

// The widget's script tag:
// <script defer src="/__kolvi/widget.js" data-review="REVIEW_URL"></script>
std::string widget_script_tag(std::string_view review_url);

// The page with the widget's script tag appended to its body, or none when nothing was injected
// (not valid UTF-8, no `body` element, scanner gave up).
std::optional<std::string> inject_widget(std::string_view page, std::string_view review_url);

// The same, rewriting `page` in place (no second copy of the page): true when injected, and
// `page` is then the injected page; false leaves `page` as it was.
bool inject_widget_in_place(std::string& page, std::string_view review_url);
// The same with the tag already made (`widget_script_tag`): for a caller that injects often.
bool inject_tag_in_place(std::string& page, std::string_view tag);

}  // namespace kolvi::gateway
