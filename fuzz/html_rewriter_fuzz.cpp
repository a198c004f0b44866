// Fuzzes the body end-tag scanner and the widget injection, checking what must hold for any input:
// the page comes back unchanged or with the fragment at exactly one place, that place is a real
// "</body" end tag that no shorter prefix already yields or the end of a page whose body runs to it, and the inserted script leaves the
// scanner's view of the rest of the page alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "gateway/html_rewriter.hpp"

using namespace kolvi::gateway;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool is_body_end_tag_at(std::string_view html, std::size_t at) {
  if (html.size() < at + 7 || html[at] != '<' || html[at + 1] != '/') return false;
  for (std::size_t k = 0; k < 4; ++k) {
    char c = html[at + 2 + k];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != "body"[k]) return false;
  }
  char t = html[at + 6];
  return t == ' ' || t == '\t' || t == '\n' || t == '\f' || t == '\r' || t == '/' || t == '>';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string tag = widget_script_tag("https://app.example/review/00000000-0000-0000-0000-000000000000");

  BodyScan scan = scan_body(html);
  std::optional<std::string> out(std::in_place, html);
  if (!append_to_body(*out, tag)) out.reset();
  switch (scan.outcome) {
    case BodyScan::Outcome::no_body:
    case BodyScan::Outcome::too_deep:
      check(!out.has_value(), "nothing matched but a page came back");
      break;
    case BodyScan::Outcome::no_end_tag:
      check(out.has_value() && *out == html, "matched without end tag must leave the page as it is");
      break;
    case BodyScan::Outcome::end_tag: {
      std::size_t at = scan.end_tag_offset;
      check(at < html.size(), "offset inside the page");
      check(is_body_end_tag_at(html, at), "offset points at a </body> end tag");
      check(out.has_value() && out->size() == html.size() + tag.size(), "one insertion");
      check(out->compare(0, at, html, 0, at) == 0, "prefix unchanged");
      check(out->compare(at, tag.size(), tag) == 0, "fragment in place");
      check(out->compare(at + tag.size(), std::string::npos, html, at) == 0, "suffix unchanged");
      // The scan looks at nothing past the tag it reports: a prefix that stops before it has
      // opened the body but not ended it.
      const auto before = scan_body(html.substr(0, at)).outcome;
      check(before == BodyScan::Outcome::no_end_tag || before == BodyScan::Outcome::open_to_end, "no earlier end");
      // The inserted script is a complete element in the data state.
      BodyScan again = scan_body(*out);
      check(again.outcome == BodyScan::Outcome::end_tag && again.end_tag_offset == at + tag.size(),
            "rescan finds the same end tag after the script");
      break;
    }
    case BodyScan::Outcome::open_to_end: {
      check(scan.end_tag_offset == html.size(), "offset at the end");
      check(out.has_value() && *out == std::string(html) + tag, "fragment appended");
      // The script is a complete element, after which the page still ends in the body's text.
      BodyScan again = scan_body(*out);
      check(again.outcome == BodyScan::Outcome::open_to_end && again.end_tag_offset == out->size(),
            "rescan still ends in the body");
      break;
    }
  }

  // The same bytes as a policy header: a nonce found is a piece of it that cannot leave an attribute.
  if (auto nonce = policy_script_nonce(html)) {
    check(!nonce->empty() && nonce->data() >= html.data() && nonce->data() + nonce->size() <= html.data() + html.size(),
          "nonce inside the policy");
    for (char c : *nonce) check(c != '"' && c != '&' && c != '<' && c != '>' && c > ' ', "nonce is base64");
  }

  // And as a page with a policy of its own in its head: likewise.
  if (auto nonce = meta_policy_nonce(html)) {
    check(!nonce->empty() && nonce->data() >= html.data() && nonce->data() + nonce->size() <= html.data() + html.size(),
          "meta nonce inside the page");
    for (char c : *nonce) check(c != '"' && c != '&' && c != '<' && c != '>' && c > ' ', "meta nonce is base64");
  }

  // The widget goes in exactly as append_to_body puts it, and only into valid UTF-8.
  const bool valid = kolvi::is_valid_utf8(html);
  std::string page(html);
  const bool injected = inject_tag_in_place(page, tag);
  check(injected == (valid && out.has_value()), "injects where the body matched, into valid UTF-8 only");
  check(page == (injected ? *out : std::string(html)), "the injected page is the appended one");
  return 0;
}
