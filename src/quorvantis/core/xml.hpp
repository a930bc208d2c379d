#pragma once
// A line-oriented builder of indented XML text for the prompt sections sent to models. It writes
// text only: it never parses, validates names or checks that elements are closed.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quorvantis::core {

// `&`, `<` and `>` as entities; an entity already in the text is escaped again (`&lt;` gives `&amp;lt;`).
std::string escape_xml_text(std::string_view text);
// escape_xml_text, and `"` and `'` as well.
std::string escape_xml_attribute(std::string_view text);

using XmlAttribute = std::pair<std::string_view, std::string_view>;

class XmlWriter {
 public:
  // Appends two spaces per open element.
  void write_indent();
  void open(std::string_view name);
  template <class Attributes>
  void open_attrs(std::string_view name, const Attributes& attributes) {
    start_tag(name);
    write_attrs(attributes);
    buffer_ += ">\n";
    deepen();
  }
  void open_attrs(std::string_view name, std::initializer_list<XmlAttribute> attributes) {
    open_attrs<std::initializer_list<XmlAttribute>>(name, attributes);
  }
  void close(std::string_view name);

  template <class Attributes>
  void text_element_attrs(std::string_view name, const Attributes& attributes, std::string_view text) {
    start_tag(name);
    write_attrs(attributes);
    buffer_ += '>';
    buffer_ += escape_xml_text(text);
    end_tag(name);
  }
  void text_element_attrs(std::string_view name, std::initializer_list<XmlAttribute> attributes,
                          std::string_view text) {
    text_element_attrs<std::initializer_list<XmlAttribute>>(name, attributes, text);
  }

  // The text on its own lines, as it is (not indented).
  template <class Attributes>
  void text_block_element_attrs(std::string_view name, const Attributes& attributes, std::string_view text) {
    start_tag(name);
    write_attrs(attributes);
    buffer_ += ">\n";
    buffer_ += escape_xml_text(text);
    if (buffer_.back() != '\n') buffer_ += '\n';
    write_indent();
    end_tag(name);
  }
  void text_block_element_attrs(std::string_view name, std::initializer_list<XmlAttribute> attributes,
                                std::string_view text) {
    text_block_element_attrs<std::initializer_list<XmlAttribute>>(name, attributes, text);
  }

  template <class Attributes>
  void empty_element_attrs(std::string_view name, const Attributes& attributes) {
    start_tag(name);
    write_attrs(attributes);
    buffer_ += " />\n";
  }
  void empty_element_attrs(std::string_view name, std::initializer_list<XmlAttribute> attributes) {
    empty_element_attrs<std::initializer_list<XmlAttribute>>(name, attributes);
  }

  // Each attribute as ` key="escaped value"`, in the given order, without indentation. Any
  // sequence of pairs of texts.
  template <class Attributes>
  void write_attrs(const Attributes& attributes) {
    for (const auto& [key, value] : attributes) write_attr(key, value);
  }
  void write_attrs(std::initializer_list<XmlAttribute> attributes) {
    write_attrs<std::initializer_list<XmlAttribute>>(attributes);
  }

  // The text with one trailing newline removed.
  std::string finish() &&;

  std::size_t depth() const { return depth_; }
  const std::string& buffer() const { return buffer_; }

 private:
  void start_tag(std::string_view name);
  // `</name>` and a newline.
  void end_tag(std::string_view name);
  void write_attr(std::string_view key, std::string_view value);
  void deepen();

  std::string buffer_;
  std::size_t depth_ = 0;
};

}  // namespace quorvantis::core
