#include "localization/html_tokenizer.hpp"

#include "localization/html_entities.hpp"

namespace fragtide::localization {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_end_tag_name_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  return ascii_lower(s.substr(at, prefix.size())) == prefix;
}

// A text run at the very end whose last "&" is followed by neither white space nor ";" may be
// a reference cut off by the end of the document: it counts as unfinished.
bool ends_inside_reference(std::string_view tail) {
  const std::size_t amp = tail.rfind('&');
  if (amp == npos) return false;
  for (std::size_t k = amp; k < tail.size(); ++k) {
    if (is_space(tail[k]) || tail[k] == ';') return false;
  }
  return true;
}

// One pass over one document. Every parse_* member takes the position of the "<" that opens its
// construct and returns the position after it, or npos when the document ends inside it.
class Tokenizer {
 public:
  Tokenizer(std::string_view document, HtmlTokenSink& sink) : doc_(document), sink_(sink) {}

  void run() {
    std::size_t i = 0;
    const std::size_t n = doc_.size();
    while (i < n) {
      if (!raw_text_element_.empty()) {
        i = parse_raw_text(i);
        if (i == npos) return;
        continue;
      }
      const std::size_t lt = doc_.find('<', i);
      if (lt == npos) {
        const std::string_view tail = doc_.substr(i);
        if (!ends_inside_reference(tail)) sink_.on_text(decode_references(tail));
        return;
      }
      if (lt > i) sink_.on_text(decode_references(doc_.substr(i, lt - i)));
      i = lt;
      std::size_t next;
      if (i + 1 < n && is_alpha(doc_[i + 1])) {
        next = parse_start_tag(i);
      } else if (doc_.compare(i, 2, "</") == 0) {
        next = parse_end_tag(i);
      } else if (doc_.compare(i, 4, "<!--") == 0) {
        next = parse_comment(i);
      } else if (doc_.compare(i, 2, "<?") == 0) {
        next = parse_processing_instruction(i);
      } else if (doc_.compare(i, 3, "<![") == 0) {
        next = parse_marked_section(i);
      } else if (doc_.compare(i, 2, "<!") == 0) {
        next = parse_declaration(i);
      } else if (i + 1 < n) {
        // A "<" that starts no tag is text of its own.
        sink_.on_text("<");
        next = i + 1;
      } else {
        return;  // a lone "<" as the last character
      }
      if (next == npos) return;
      i = next;
    }
  }

 private:
  void skip_spaces(std::size_t& p) const {
    while (p < doc_.size() && is_space(doc_[p])) ++p;
  }

  std::size_t parse_start_tag(std::size_t i) {
    const std::size_t n = doc_.size();
    HtmlStartTag tag;
    std::size_t p = i + 1;
    while (p < n && !is_space(doc_[p]) && doc_[p] != '/' && doc_[p] != '>' && doc_[p] != '\0') {
      ++p;
    }
    tag.name = ascii_lower(doc_.substr(i + 1, p - i - 1));
    for (;;) {
      // White space and stray slashes separate attributes.
      while (p < n && (is_space(doc_[p]) || (doc_[p] == '/' && (p + 1 >= n || doc_[p + 1] != '>')))) {
        ++p;
      }
      if (p >= n) return npos;
      if (doc_[p] == '>') {
        ++p;
        break;
      }
      if (doc_.compare(p, 2, "/>") == 0) {
        tag.self_closing = true;
        p += 2;
        break;
      }
      const std::size_t name_start = p++;
      while (p < n && !is_space(doc_[p]) && doc_[p] != '/' && doc_[p] != '=' && doc_[p] != '>') {
        ++p;
      }
      HtmlAttribute attribute;
      attribute.name = ascii_lower(doc_.substr(name_start, p - name_start));
      std::size_t q = p;
      skip_spaces(q);
      if (q < n && doc_[q] == '=') {
        while (q < n && doc_[q] == '=') ++q;
        skip_spaces(q);
        if (q >= n) return npos;
        if (doc_[q] == '"' || doc_[q] == '\'') {
          const std::size_t close = doc_.find(doc_[q], q + 1);
          if (close == npos) return npos;
          attribute.value = decode_references(doc_.substr(q + 1, close - q - 1));
          attribute.value_begin = q + 1 - i;
          attribute.value_end = close - i;
          p = close + 1;
        } else {
          const std::size_t value_start = q;
          while (q < n && !is_space(doc_[q]) && doc_[q] != '>') ++q;
          attribute.value = decode_references(doc_.substr(value_start, q - value_start));
          attribute.value_begin = value_start - i;
          attribute.value_end = q - i;
          p = q;
        }
      }
      tag.attributes.push_back(std::move(attribute));
    }
    tag.raw = doc_.substr(i, p - i);
    sink_.on_start_tag(tag);
    // Browsers ignore the slash of "<script/>": its content is raw text up to the end tag all the
    // same, and the translator skips it as such.
    if (tag.name == "script" || tag.name == "style") raw_text_element_ = tag.name;
    return p;
  }

  std::size_t parse_end_tag(std::size_t i) {
    const std::size_t n = doc_.size();
    const std::size_t gt = doc_.find('>', i + 2);
    if (gt == npos) return npos;
    // The regular form: "</", optional space, name, optional space, ">".
    std::size_t p = i + 2;
    skip_spaces(p);
    if (p < n && is_alpha(doc_[p])) {
      const std::size_t name_start = p;
      while (p < n && is_end_tag_name_char(doc_[p])) ++p;
      const std::size_t name_end = p;
      skip_spaces(p);
      if (p == gt) {
        sink_.on_end_tag(ascii_lower(doc_.substr(name_start, name_end - name_start)));
        return gt + 1;
      }
    }
    // Anything else after a name (attributes, odd characters) is ignored up to the ">".
    if (is_alpha(doc_[i + 2])) {
      std::size_t q = i + 2;
      // The name ends at the same white space as everywhere else in a tag, so that the normalised
      // end tag reads back as the same name.
      while (q < n && !is_space(doc_[q]) && doc_[q] != '/' && doc_[q] != '>' && doc_[q] != '\0') ++q;
      sink_.on_end_tag(ascii_lower(doc_.substr(i + 2, q - i - 2)));
      return gt + 1;
    }
    if (gt == i + 2) return gt + 1;  // "</>" is dropped
    // "</" followed by no name is a bogus comment.
    sink_.on_comment(doc_.substr(i + 2, gt - i - 2));
    return gt + 1;
  }

  // Content of script or style up to the matching end tag, reported raw.
  std::size_t parse_raw_text(std::size_t i) {
    const std::size_t n = doc_.size();
    for (std::size_t from = i;;) {
      const std::size_t lt = doc_.find("</", from);
      if (lt == npos) return npos;
      std::size_t p = lt + 2;
      skip_spaces(p);
      if (starts_with_ci(doc_, p, raw_text_element_)) {
        p += raw_text_element_.size();
        skip_spaces(p);
        if (p < n && doc_[p] == '>') {
          if (lt > i) sink_.on_text(doc_.substr(i, lt - i));
          sink_.on_end_tag(raw_text_element_);
          raw_text_element_.clear();
          return p + 1;
        }
      }
      from = lt + 2;
    }
  }

  std::size_t parse_comment(std::size_t i) {
    const std::size_t n = doc_.size();
    for (std::size_t from = i + 4;;) {
      const std::size_t dashes = doc_.find("--", from);
      if (dashes == npos) return npos;
      std::size_t p = dashes + 2;
      skip_spaces(p);
      if (p < n && doc_[p] == '>') {
        sink_.on_comment(doc_.substr(i + 4, dashes - i - 4));
        return p + 1;
      }
      from = dashes + 1;
    }
  }

  std::size_t parse_processing_instruction(std::size_t i) {
    const std::size_t gt = doc_.find('>', i + 2);
    if (gt == npos) return npos;
    sink_.on_processing_instruction(doc_.substr(i + 2, gt - i - 2));
    return gt + 1;
  }

  // "<![CDATA[...]]>" and the other standard sections end at "]]>"; conditional sections of
  // the "<![if ...]>" kind end at "]>".
  std::size_t parse_marked_section(std::size_t i) {
    std::size_t p = i + 3;
    while (p < doc_.size() && is_alpha(doc_[p])) ++p;
    const std::string name = ascii_lower(doc_.substr(i + 3, p - i - 3));
    const bool standard = name == "cdata" || name == "temp" || name == "ignore" ||
                          name == "include" || name == "rcdata";
    const std::string_view close = standard ? "]]>" : "]>";
    const std::size_t end = doc_.find(close, i + 3);
    if (end == npos) return npos;
    sink_.on_marked_section(doc_.substr(i + 3, end - i - 3));
    return end + close.size();
  }

  std::size_t parse_declaration(std::size_t i) {
    const std::size_t gt = doc_.find('>', i + 2);
    if (gt == npos) return npos;
    sink_.on_declaration(doc_.substr(i + 2, gt - i - 2));
    return gt + 1;
  }

  std::string_view doc_;
  HtmlTokenSink& sink_;
  std::string raw_text_element_;  // "script" or "style" while inside one, else empty
};

}  // namespace

void tokenize_html(std::string_view document, HtmlTokenSink& sink) {
  Tokenizer(document, sink).run();
}

}  // namespace fragtide::localization
