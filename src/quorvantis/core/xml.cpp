#include "quorvantis/core/xml.hpp"

#include <limits>

namespace quorvantis::core {

namespace {

// The entity that stands for `c`, empty when it stands for itself.
std::string_view xml_entity(char c, bool attribute) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return attribute ? "&quot;" : "";
    case '\'': return attribute ? "&apos;" : "";
    default: return {};
  }
}

// One pass over the text, so the cost stays linear however many characters need an entity.
std::string escape_xml(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (const auto entity = xml_entity(c, attribute); !entity.empty()) {
      out += entity;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape_xml_text(std::string_view text) { return escape_xml(text, false); }

std::string escape_xml_attribute(std::string_view text) { return escape_xml(text, true); }

void XmlWriter::write_indent() { buffer_.append(depth_ * 2, ' '); }

void XmlWriter::start_tag(std::string_view name) {
  write_indent();
  buffer_ += '<';
  buffer_ += name;
}

void XmlWriter::end_tag(std::string_view name) {
  buffer_ += "</";
  buffer_ += name;
  buffer_ += ">\n";
}

void XmlWriter::write_attr(std::string_view key, std::string_view value) {
  buffer_ += ' ';
  buffer_ += key;
  buffer_ += "=\"";
  buffer_ += escape_xml_attribute(value);
  buffer_ += '"';
}

void XmlWriter::deepen() {
  if (depth_ != std::numeric_limits<std::size_t>::max()) ++depth_;
}

void XmlWriter::open(std::string_view name) {
  start_tag(name);
  buffer_ += ">\n";
  deepen();
}

void XmlWriter::close(std::string_view name) {
  if (depth_ > 0) --depth_;
  write_indent();
  end_tag(name);
}

std::string XmlWriter::finish() && {
  if (!buffer_.empty() && buffer_.back() == '\n') buffer_.pop_back();
  return std::move(buffer_);
}

}  // namespace quorvantis::core
